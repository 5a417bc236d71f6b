// Generations: the earlier versions of the tree's files, kept by every write
// of the tree that installs at least one file, so that an operator can put
// an earlier tree back (kestrunectl rollback).
//
// Generation N holds what write N replaced: each file it replaced (a hard
// link to the replaced file, so that keeping it copies nothing), a note of
// each file it created, and a manifest (number, time, task id, client,
// result, and per file its path in the tree, mode, size and modification
// time). They live in
// GenerationsDir, on the file system of the tree, readable by root only. The
// newest Keep are kept. generations.cpp explains how a generation is made
// durable together with the write that makes it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/file/layout.h"
#include "internal/pkg/file/manifest.h"
#include "lib/pkg/errors/errors.h"
#include "lib/pkg/file/file.h"
#include "lib/pkg/file/lock.h"

namespace kestrune::file {

// The daemon's own state beside the tree, only root may enter it.
inline constexpr std::string_view StateDir = "/etc/kubernetes/.kestrune";
// Where the generations are kept: one directory per generation, named by
// its number.
inline constexpr std::string_view GenerationsDir = "/etc/kubernetes/.kestrune/generations";
// The lock every writer of the tree holds while it writes: the daemon and
// kestrunectl.
inline constexpr std::string_view TreeLockFile = "/etc/kubernetes/.kestrune/tree.lock";
// How many generations are kept unless configured otherwise.
inline constexpr int64_t DefaultKeptGenerations = 3;
// The mode of StateDir, GenerationsDir and each generation's directory.
inline constexpr mode_t GenerationDirsPerm = 0700;
// The name of a generation's manifest in its directory.
inline constexpr std::string_view ManifestName = "manifest.json";

struct GenerationStoreOpts {
  std::string Dir = std::string(GenerationsDir);
  std::string TreeDir = std::string(PKITreeDir);
  int64_t Keep = DefaultKeptGenerations;
};

class GenerationStore;

// A generation made for one write: Begin makes it, Complete makes it whole
// and durable before the write installs its first file, Finish says what
// became of the write.
class PendingGeneration {
 public:
  PendingGeneration() = default;
  PendingGeneration(PendingGeneration&& other) noexcept
      : generation_(std::move(other.generation_)),
        dir_(std::move(other.dir_)),
        manifestFd_(std::exchange(other.manifestFd_, -1)),
        fs_(other.fs_) {}
  PendingGeneration& operator=(PendingGeneration&&) = delete;
  ~PendingGeneration();

  int64_t Number() const { return generation_.Number; }
  const Generation& Record() const { return generation_; }

 private:
  friend class GenerationStore;

  Generation generation_;
  std::string dir_;       // the generation's directory
  int manifestFd_ = -1;  // the manifest being written, until Complete
  // What its calls go through, from Begin to Finish.
  lib::file::FileSystem* fs_ = &lib::file::RealFileSystem();
};

// The generations of one tree. Every method that changes the store must run
// while the caller holds the tree lock (LockTree), so that no other writer
// of the tree or of the store runs meanwhile.
class GenerationStore {
 public:
  explicit GenerationStore(GenerationStoreOpts opts = {});

  // How many generations are kept; 0 when none are.
  int64_t Keep() const { return opts_.Keep; }
  const std::string& Dir() const { return opts_.Dir; }
  const std::string& TreeDir() const { return opts_.TreeDir; }

  // Takes the tree lock (TreeLockFile beside Dir(): "<Dir>/../tree.lock"),
  // waiting for another holder, creating the store's directories (0700)
  // first. Fails with "unable to lock the PKI tree: <cause>".
  errors::Result<lib::file::FileLock> LockTree() const;

  // As LockTree, but takes the lock only when the lock file exists and
  // creates nothing: nullopt when it does not. With `shared`, beside other
  // shared holders.
  errors::Result<std::optional<lib::file::FileLock>> LockTreeIfKept(bool shared = false) const;

  // Starts generation newest+1 for a write about to replace or create the
  // files at `written` (absolute paths under TreeDir(), in write order) and
  // remove those at `removed`: settles the store first (Settle), makes the
  // generation's directory, links each existing file into it and starts
  // writing its manifest. `found`, when it has one entry per written file,
  // is what the caller has just found at each (as WriteBatch::Replaced gives
  // it), which is then not looked up again. The generation's own calls (its
  // directory, links, copies and manifest, up to Finish) go through `fs`.
  // Fails with "unable to keep generation <N>: <cause>", leaving no
  // directory behind.
  errors::Result<PendingGeneration> Begin(const GenerationOrigin& origin,
                                          std::span<const std::string> written,
                                          std::span<const std::string> removed = {},
                                          std::span<const std::optional<struct stat>> found = {},
                                          std::chrono::system_clock::time_point now =
                                              std::chrono::system_clock::now(),
                                          lib::file::FileSystem& fs = lib::file::RealFileSystem());

  // Makes `pending` whole, durable before any later write of the tree
  // (generations.cpp): call it after the write's files are added to its
  // batch, before the batch commits. Fails with "unable to keep generation
  // <N>: <cause>", leaving no directory behind; the write must not commit
  // then.
  errors::Status Complete(PendingGeneration& pending);

  // After the write's batch: on success drops the oldest generations beyond
  // Keep(), setting each aside for SweepDropped to remove; on failure drops
  // the generation when its write installed nothing and otherwise records
  // the result "write_failed". Best effort: failures are left for the next
  // Settle.
  void Finish(const PendingGeneration& pending, bool written);

  // For a write that keeps no generation because it changes nothing: links
  // each regular file at `written` (absolute paths under TreeDir(); `found`,
  // when it has one entry per path, is what the caller has just found at
  // each, as WriteBatch::Replaced gives it) into a directory set aside for
  // SweepDropped, so that the files the write replaces are freed after its
  // answer, as a rotated generation's are, not while it installs. Best
  // effort: a file that cannot be linked is freed by the write itself.
  void SetAside(std::span<const std::string> written,
                std::span<const std::optional<struct stat>> found = {});

  // Removes the generations that Finish set aside since the last call, if
  // any, and what SetAside set aside; Begin calls it first. Needs no tree lock and may run beside any
  // writer: nothing else looks at what was set aside. Best effort.
  void SweepDropped();

  // Drops what no write can be said to have made: directories that are not a
  // complete generation (no manifest: a write stopped before its batch
  // installed anything) and the newest generation when its write installed
  // none of its files (stopped between the manifest and its first file);
  // and removes every generation set aside and not swept.
  void Settle();

  // Every complete generation, newest first, without the newest one when its
  // write installed nothing; one whose manifest cannot be read or decoded is
  // listed with its number and the reason in Damaged. An absent directory has
  // none. Fails with "read <dir>: <reason>".
  errors::Result<std::vector<Generation>> List() const;

  // The number of the newest generation listed, damaged or not; nullopt when
  // there is none.
  std::optional<int64_t> Newest() const;

  // Generation `number`, checked whole: its manifest, and every file it
  // keeps present, a regular file with the manifest's mode, size and
  // modification time.
  // Fails with "generation <N> does not exist" or "generation <N> is
  // damaged: <reason>".
  errors::Result<Generation> Load(int64_t number) const;

  // The contents of the file kept for tree path `path` in generation
  // `number`. Fails with ReadRegularFile's errors.
  errors::Result<std::string> ReadKept(int64_t number, std::string_view path) const;

  // The absolute path in the tree of `path` ("etcd/ca.crt").
  std::string TreePath(std::string_view path) const;

 private:
  std::string generationDir(int64_t number) const;
  // Whether the write that made `generation` installed its first file.
  bool installedAny(const Generation& generation) const;
  // Removes generation directory `name`, its manifest first. Returns whether
  // the directory is gone.
  bool remove(const std::string& name) const;
  // Where Finish sets aside the generations it drops: "<Dir>/../dropped".
  std::string droppedDir() const;
  // Moves generation `number` out of the store into droppedDir(); removes it
  // in place when it cannot be moved.
  void drop(int64_t number);
  // Removes every directory in droppedDir().
  void sweep() const;
  // The numbers of the generation directories, complete or not, ascending.
  std::vector<int64_t> numbers() const;
  // Settle, returning the numbers of the generation directories it left.
  std::vector<int64_t> settle();

  GenerationStoreOpts opts_;
  // The newest generation this store saw its write install: Settle need not
  // look at it again. Written under the tree lock only.
  int64_t installed_ = 0;
  // lib::file::FlushCommitsEarlierChanges of Dir(), asked once.
  std::optional<bool> flushCommitsEarlierChanges_;
  // Whether Finish or SetAside set something aside that SweepDropped has not
  // removed.
  std::atomic<bool> dropped_ = false;
  // How many directories SetAside made: each has a name of its own.
  int64_t set_aside_ = 0;
};

}  // namespace kestrune::file
