// Shared file-system helpers: the permission modes of the PKI tree, directory
// set-up, reading and the crash-safe writing of whole files, and clean paths.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pkg/errors/errors.h"
#include "lib/pkg/file/filesystem.h"

namespace kestrune::lib::file {

// Mode of certificate files.
inline constexpr mode_t CertsPerm = 0644;
// Mode of private-key files.
inline constexpr mode_t KeysPerm = 0600;
// Mode of the directories of the PKI tree.
inline constexpr mode_t DirsPerm = 0755;

// Makes sure `dir` exists, creating it with any missing parents (each with
// `filemode` less the umask), then sets its permission bits to exactly
// `filemode`. Fails with "unable to create directory <dir>: <cause>" or
// "unable to set <-rwxr-xr-x> permissions on <dir>: <cause>". The kind of an
// existing path is not examined: a plain file at `dir` gets its mode set; a
// symbolic link does not (chmod fails with "operation not supported"), nor
// does what it leads to.
errors::Status CheckOrCreateDir(const std::string& dir, mode_t filemode);

// Writes `contents` as the whole file at `path` so that, at every instant, the
// path holds either the complete old file or the complete new one: the bytes
// go to a new temporary file in the same directory, whose write-back to the
// device is waited for before it is renamed over `path`; the flush of the
// directory that follows commits the journal and puts both on stable storage
// before the call returns (a WriteBatch of one file). Where the
// file system has unnamed files (O_TMPFILE) the temporary file is named only
// just before the rename, so a process killed while writing leaves nothing
// behind; one killed between naming and renaming leaves its temporary file,
// which the next write of the same path removes (RemoveLeftTemporaries).
// That removal is only correct because writes of one path never overlap: a
// write running beside another would delete the other's named temporary file
// before its rename, so the caller must serialize its writes of a path. A
// new file gets
// `mode` less the umask; an existing file keeps its mode, owner and group. An
// existing symbolic link is replaced as it is, by a new file, and what it led
// to is left alone; an existing directory is refused. The directory of `path`
// is not reached through a final symbolic link ("open <path>: not a
// directory"). Errors read "<op> <path>: <reason>" (op is
// open, write, sync, link, close or rename) and name `path`, never the
// temporary file, which is removed on every failure. Its calls go through
// `fs`.
errors::Status WriteFile(const std::string& path, std::string_view contents, mode_t mode,
                         FileSystem& fs = RealFileSystem());

// One file of a WriteBatch.
struct FileWrite {
  std::string path;
  std::string_view contents;  // read only while the file is added
  mode_t mode;                // for a new file, less the umask
  std::string context;        // when not empty, prefixed to this file's errors: "<context>: "
};

// Where checked files go to be written, in groups: a WriteBatch, or a sink
// that only checks (which takes the files and writes nothing).
class FileSink {
 public:
  virtual ~FileSink() = default;

  // Takes the files of `group`, to be installed together or not at all. Their
  // contents are read before the call returns and need not outlive it. Fails
  // as the sink's writes fail (a WriteBatch: as WriteBatch::Add).
  virtual errors::Status Add(std::span<const FileWrite> group) = 0;
};

// Whole-file writes, each with the guarantees of WriteFile, made durable
// together so that they share the file system's journal commits: Add writes
// each new file beside its target and starts its write-back; Commit waits for
// the write-back of each in order, renames them over their targets in order,
// then flushes each directory once, which commits the journal for all of
// them (batch.cpp explains why that suffices, and what is done instead on a
// file system where it does not). The files replaced are always a prefix of
// the files added, and a group added together is never split by a failure of
// one of its files (only a failed rename between two of them could split
// it), nor, for a group in one directory, by a crash: its files are all
// named before the first is renamed, and CompleteInterruptedGroups renames
// the rest. The temporary files of a batch that is not committed are removed
// when it is destroyed.
class WriteBatch final : public FileSink {
 public:
  // A batch whose files are made through `fs`: the system itself unless a
  // test injects failures. With `compare`, each file added is compared with
  // the file it replaces, for Changes.
  explicit WriteBatch(FileSystem& fs = RealFileSystem(), bool compare = false);
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Writes each file of `group` into a temporary file of its own. Fails with
  // WriteFile's errors for the first file that cannot be written; the batch
  // then holds none of the group.
  errors::Status Add(std::span<const FileWrite> group) override;

  // The status of the file that each file added replaces, in the order the
  // files were added, as Add found it; nullopt where the file is created
  // (there was nothing, or a symbolic link, which the file replaces as it is).
  std::vector<std::optional<struct stat>> Replaced() const;

  // Whether installing the files added would change anything: a file is
  // created, or its bytes differ from those of the file it replaces (whose
  // owner and mode it takes). Each file is compared as it is added, and only
  // while every earlier one matched: a batch that differs early reads
  // nothing more. Always true for a batch made without `compare`.
  bool Changes() const { return changes_; }

  // Installs the files added, in order, and empties the batch. On success
  // every file is on stable storage under its path. When a file fails, the
  // groups before its own are installed and on stable storage, none of its
  // group is (but after a failed rename, the files of its group before it),
  // and its error is returned: "sync", "link" or "rename" naming its
  // target, with its context. Further failures follow it, each after "; ":
  // that of a later file whose write-back failed first, "close <path>" for a
  // file installed whose descriptor failed to close, and "sync <directory>:
  // <reason>" for a directory whose flush failed (its files are then in
  // place, but not known to be on stable storage; where the directory is
  // flushed after each file, no file is installed after the group of the
  // one it was for).
  errors::Status Commit();

 private:
  struct Pending;
  struct Names;  // where the names of its temporary files come from

  FileSystem& fs_;
  std::unique_ptr<Names> names_;
  std::vector<std::unique_ptr<Pending>> pending_;
  size_t groups_ = 0;
  bool changes_ = false;
};

// Completes the installations of groups of files that a crash or a killed
// process cut short, in every directory under `root` (itself included):
// where a group's first files were renamed into place and the rest are
// still under their temporary names, renames the rest over their targets,
// in order, then flushes the directory, so that the group is whole again.
// Groups none of whose files were installed are left to the next write,
// which removes them. Must run while no writer of the tree runs (under the
// tree's lock). Fails with "complete the files of <dir>: <reason>"; a
// directory that cannot be listed is skipped.
errors::Status CompleteInterruptedGroups(const std::string& root);

// Whether, on the file system of the directory `dir`, one flush of a
// directory makes durable every change made before it, as WriteBatch counts
// on where it can (batch.cpp: a journal that writes data before metadata, or
// tmpfs). False when it cannot be told.
bool FlushCommitsEarlierChanges(const std::string& dir);

// Succeeds when `dir` is a directory (a final symbolic link followed). Fails
// with "stat <dir>: <reason>" or "read <dir>: not a directory".
errors::Status RequireDirectory(const std::string& dir);

// Flushes the directory `dir` (fsync(2)): its entries made so far are on
// stable storage. Fails with "open <dir>: <reason>" or "sync <dir>:
// <reason>".
// Its calls go through `fs`.
errors::Status SyncDirectory(const std::string& dir, FileSystem& fs = RealFileSystem());

// The names in the directory open at `dirfd`, without "." and "..", read
// from the descriptor's offset on (moving it to the end). Best effort: a
// read that fails ends the list.
std::vector<std::string> ListDirectory(int dirfd);

// No file that ReadFile reads is larger: certificates, keys and
// configuration files are a few KiB, 16 MiB is far beyond any of them.
inline constexpr size_t MaxReadFileSize = 16 << 20;

// The whole contents of the file at `path`, of any kind that reads to an end
// (a final symbolic link followed), up to MaxReadFileSize bytes. The contents
// are read into a buffer sized from the file's status, and every buffer given
// up (because the file grew, or on failure) is wiped, so that a private key
// leaves no copy behind in freed memory. Fails with "open <path>: <reason>",
// "read <path>: <reason>" or "read <path>: larger than 16777216 bytes".
errors::Result<std::string> ReadFile(const std::string& path);

// A whole regular file and its status, both taken through one descriptor.
struct RegularFile {
  std::string contents;
  struct stat status;
};

// Reads the regular file at `path` (a final symbolic link followed) whole,
// with its status, wiping every buffer it gives up as ReadFile does. Returns nullopt when nothing exists at `path`. Fails with
// "<op> <path>: <reason>" (op open, stat or read), "read <path>: not a
// regular file" or "read <path>: larger than <maxSize> bytes".
errors::Result<std::optional<RegularFile>> ReadRegularFile(const std::string& path, size_t maxSize);

// Writes all of `bytes` to `fd`, in as many writes as it takes (an
// interrupted write is retried). Fails with "write <name>: <reason>".
errors::Status WriteAll(int fd, std::string_view bytes, std::string_view name);

// Whether OpenAppend opens the file a symbolic link at `path` itself points
// to, or refuses the link.
enum class FinalLink { kFollow, kRefuse };

// Opens `path` for appending (O_APPEND, close-on-exec), creating it with
// `mode` less the umask. Returns the descriptor, or fails with
// "open <path>: <reason>"; with FinalLink::kRefuse, a symbolic link at
// `path` fails with "open <path>: is a symbolic link".
errors::Result<int> OpenAppend(const std::string& path, mode_t mode,
                               FinalLink link = FinalLink::kFollow);

// Opens `path` as OpenAppend does and puts that open file in place of the
// one behind `fd` (dup2), so that `fd` writes to the file now at `path`
// without ever being closed: a writer that serializes its writes with this
// call loses and splits no write. On failure `fd` keeps its old file; fails
// as OpenAppend or with "dup2 <path>: <reason>".
errors::Status ReopenAppend(int fd, const std::string& path, mode_t mode,
                            FinalLink link = FinalLink::kFollow);

// The ten-character symbolic form of the permission bits of `mode`, as in
// "-rwxr-xr-x" for 0755.
std::string SymbolicMode(mode_t mode);

// `path` in clean form, by purely lexical processing: repeated separators,
// "." elements and ".." elements (with the element before them) removed, no
// trailing separator; ".." at the root stays at the root; an empty result is
// ".".
std::string CleanPath(std::string_view path);

}  // namespace kestrune::lib::file
