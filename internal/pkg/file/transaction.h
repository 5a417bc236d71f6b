// One write of the tree, a delivery's or a rollback's: its files go into one
// batch, and committing it keeps what it replaces as a generation, installs
// the files, removes those it is to remove and settles the generation. A
// delivery and a rollback differ only in where their files come from and in
// what a generation that cannot be kept does to the write.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/pkg/file/generations.h"
#include "lib/pkg/errors/errors.h"
#include "lib/pkg/file/file.h"
#include "lib/pkg/file/filesystem.h"

namespace kestrune::file {

// What became of the generation of one write.
struct KeptGeneration {
  int64_t Number = 0;      // the generation made; 0 when none was
  bool Unchanged = false;  // none was made: the write changes no byte of any file
  // None could be made, for this reason, and the write went ahead without.
  std::optional<errors::Error> Failure{};
};

// What a write does when its generation cannot be kept.
enum class GenerationNeed {
  kBestEffort,  // a delivery: it is written as without generations
  kRequired,    // a rollback: it fails before installing anything
};

// A write of the tree under the tree lock the caller holds (TreeLock).
class TreeWrite final : public lib::file::FileSink {
 public:
  // A write whose generation is kept in `store` (none when it is null or
  // keeps none), made by `origin`.
  // Its files, its generation and its removals are made through `fs`: the
  // system itself unless a test injects failures.
  TreeWrite(GenerationStore* store, GenerationOrigin origin, GenerationNeed need,
            lib::file::FileSystem& fs = lib::file::RealFileSystem());

  // Adds the files of `group` to the write's batch (WriteBatch::Add).
  errors::Status Add(std::span<const lib::file::FileWrite> group) override;

  // Whether a group could not be added: the write is then a failed one.
  bool AddFailed() const { return addFailed_; }

  // Sets the result that the generation records (GenerationOrigin::Result).
  void SetResult(std::string result) { origin_.Result = std::move(result); }

  // Also removes the file at `path` (absolute), once the files added are
  // installed.
  void Remove(std::string path);

  // Keeps the generation of the write unless it changes nothing (into
  // `kept`), installs every group added, in order, removes the files to
  // remove, flushing their directories, and settles the generation
  // (GenerationStore::Finish). Returns the first failure: with
  // GenerationNeed::kRequired "unable to keep generation <N>: <cause>"
  // before anything is installed; WriteBatch::Commit's, the groups before
  // the failing one installed; "remove <path>: <reason>" or "sync <dir>:
  // <reason>".
  errors::Status Commit(KeptGeneration& kept);

 private:
  // Whether a file to remove is there now.
  bool removesAny() const;
  // Removes the files to remove, then flushes their directories.
  errors::Status removeFiles();

  GenerationStore* store_;
  GenerationOrigin origin_;
  GenerationNeed need_;
  lib::file::FileSystem& fs_;  // every call of the write, its generation's too
  lib::file::WriteBatch batch_;
  std::vector<std::string> paths_;    // of every file added, in write order
  std::vector<std::string> removed_;  // of every file to remove
  bool addFailed_ = false;
};

}  // namespace kestrune::file
