/*
 * Gathers the files and removals of one write and carries them out in Commit. Add fills the batch
 * and paths_, Remove only notes a path, and nothing is installed or removed until Commit runs.
 * Commit needs the generation complete before the batch replaces a file, removes files only after
 * a successful installation, and settles the generation last with the outcome.
 */
#include "internal/pkg/file/transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <utility>

namespace kestrune::file {

// A store that keeps none becomes null here, so later code tests only store_. The batch compares
// by that member, not the parameter, so store_ must stay declared before batch_.
TreeWrite::TreeWrite(GenerationStore* store, GenerationOrigin origin, GenerationNeed need,
                     lib::file::FileSystem& fs)
    : store_(store != nullptr && store->Keep() > 0 ? store : nullptr),
      origin_(std::move(origin)),
      need_(need),
      fs_(fs),
      batch_(fs, /*compare=*/store_ != nullptr) {}

errors::Status TreeWrite::Add(std::span<const lib::file::FileWrite> group) {
  if (auto added = batch_.Add(group); !added) {
    addFailed_ = true;
    return added;
  }
  for (const lib::file::FileWrite& file : group) paths_.push_back(file.path);
  return {};
}

void TreeWrite::Remove(std::string path) { removed_.push_back(std::move(path)); }

bool TreeWrite::removesAny() const {
  return std::ranges::any_of(removed_, [](const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
  });
}

errors::Status TreeWrite::removeFiles() {
  std::vector<std::string> dirs;
  errors::Status removed;
  for (const std::string& path : removed_) {
    // A file already gone counts as removed; any other error leaves the later paths in place.
    if (const int err = fs_.UnlinkAt(AT_FDCWD, path.c_str()); err != 0 && err != ENOENT) {
      removed = std::unexpected(errors::Error::FromErrno("remove", path, err));
      break;
    }
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (std::ranges::find(dirs, dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  for (const std::string& dir : dirs) {
    // Flushed even after a failed removal, since earlier ones took effect; the first error is the
    // one returned.
    if (auto synced = lib::file::SyncDirectory(dir, fs_); !synced && removed) removed = synced;
  }
  return removed;
}

errors::Status TreeWrite::Commit(KeptGeneration& kept) {
  kept = {};
  std::optional<PendingGeneration> generation;
  if (store_ != nullptr && (!paths_.empty() || !removed_.empty())) {
    // Identical files plus a removal whose path is absent change nothing; if that path exists, a
    // generation is made.
    if (!batch_.Changes() && !removesAny()) {
      kept.Unchanged = true;
      // The replaced files are freed after the answer, as when a generation
      // keeps them and rotates out: never on the write's own path.
      store_->SetAside(paths_, batch_.Replaced());
    } else {
      // The batch has just looked at every file it replaces.
      auto begun = store_->Begin(origin_, paths_, removed_, batch_.Replaced(),
                                 std::chrono::system_clock::now(), fs_);
      errors::Status completed;
      if (begun) completed = store_->Complete(*begun);
      if (!begun || !completed) {
        errors::Error failure = begun ? completed.error() : begun.error();
        if (need_ == GenerationNeed::kRequired) return std::unexpected(std::move(failure));
        kept.Failure = std::move(failure);
      } else {
        generation.emplace(std::move(*begun));
        kept.Number = generation->Number();
      }
    }
  }
  errors::Status written = batch_.Commit();
  // A group that failed to add does not fail Commit: the other groups are installed, but the
  // removals are skipped and the generation is settled as failed.
  if (written && !addFailed_) written = removeFiles();
  if (generation) store_->Finish(*generation, written && !addFailed_);
  return written;
}

}  // namespace kestrune::file
