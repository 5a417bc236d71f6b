#include "lib/pkg/file/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kestrune::lib::file {
namespace {

using errors::Error;

// Opens `path` for locking, created when `create`. Returns the descriptor.
errors::Result<int> openLockFile(const std::string& path, bool create) {
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return std::unexpected(Error::FromErrno("open", path, errno));
  return fd;
}

// Takes the lock on `fd`, exclusive unless `shared`, waiting unless `wait`
// is false. Returns false when it is held elsewhere and not waited for.
errors::Result<bool> lock(int fd, const std::string& path, bool wait, bool shared = false) {
  while (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && !wait) return false;
    return std::unexpected(Error::FromErrno("lock", path, errno));
  }
  return true;
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

errors::Result<FileLock> FileLock::Acquire(const std::string& path) {
  auto fd = openLockFile(path, true);
  if (!fd) return std::unexpected(fd.error());
  FileLock held(*fd);
  if (auto locked = lock(*fd, path, true); !locked) return std::unexpected(locked.error());
  return held;
}

errors::Result<std::optional<FileLock>> FileLock::TryAcquire(const std::string& path) {
  auto fd = openLockFile(path, true);
  if (!fd) return std::unexpected(fd.error());
  FileLock held(*fd);
  auto locked = lock(*fd, path, false);
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return std::nullopt;
  return std::optional<FileLock>(std::move(held));
}

errors::Result<std::optional<FileLock>> FileLock::AcquireExisting(const std::string& path,
                                                                 bool shared) {
  // flock(2) needs no access to the file: a directory can be locked too.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(Error::FromErrno("open", path, errno));
  }
  FileLock held(fd);
  if (auto locked = lock(fd, path, true, shared); !locked) return std::unexpected(locked.error());
  return std::optional<FileLock>(std::move(held));
}

}  // namespace kestrune::lib::file
