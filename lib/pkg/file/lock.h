// An advisory lock on a file (flock(2)) that separate processes take to
// exclude each other.
#pragma once

#include <optional>
#include <string>

#include "lib/pkg/errors/errors.h"

namespace kestrune::lib::file {

// A lock on the file at a path, exclusive unless taken shared, held from
// Acquire until the object is destroyed (or moved from and the target destroyed). The lock
// belongs to the open file, so two objects of one process exclude each other
// too; threads of one process still need a lock of their own around it to
// share one object.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Opens the file at `path` (creating it with mode 0600 less the umask; a
  // symbolic link there is refused) and waits until it holds the exclusive
  // lock on it. Fails with "open <path>: <reason>" or "lock <path>: <reason>".
  static errors::Result<FileLock> Acquire(const std::string& path);

  // As Acquire, but without waiting: nullopt when another holder has it now.
  static errors::Result<std::optional<FileLock>> TryAcquire(const std::string& path);

  // As Acquire, but creates nothing: nullopt when no file exists at `path`.
  // `path` may be a directory. With `shared`, the lock is shared with other
  // shared holders and excludes only exclusive ones.
  static errors::Result<std::optional<FileLock>> AcquireExisting(const std::string& path,
                                                                 bool shared = false);

 private:
  explicit FileLock(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace kestrune::lib::file
