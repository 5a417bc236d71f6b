#include "lib/pkg/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kestrune::lib::file {
namespace {

using errors::Error;

// Creates `path` and every missing parent, each with `perm` less the umask.
// An existing directory counts as success; an existing path of another kind
// fails with "mkdir <path>: not a directory".
errors::Status MkdirAll(const std::string& path, mode_t perm) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error::FromErrno("mkdir", path, ENOTDIR));
  }
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t element_start = end;
  while (element_start > 0 && path[element_start - 1] != '/') --element_start;
  if (element_start > 1) {
    if (auto parent = MkdirAll(path.substr(0, element_start - 1), perm); !parent) return parent;
  }
  if (mkdir(path.c_str(), perm) != 0) {
    const int mkdir_errno = errno;
    // Another process may have made it in the meantime; "a/." lands here too.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error::FromErrno("mkdir", path, mkdir_errno));
  }
  return {};
}

// A file descriptor, closed when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads `fd` to its end, straight into a buffer sized for `expected` bytes
// and grown as needed, failing beyond `maxSize` bytes. Every buffer given up
// (grown out of, or on failure) is wiped first, so that a private key leaves
// no copy behind in freed memory.
errors::Result<std::string> ReadAll(int fd, const std::string& path, size_t expected,
                                    size_t maxSize) {
  std::string contents(std::min(expected, maxSize) + 1, '\0');
  const auto fail = [&](Error error) {
    ::explicit_bzero(contents.data(), contents.size());
    return std::unexpected(std::move(error));
  };
  size_t filled = 0;
  for (;;) {
    if (filled == contents.size()) {  // the file is larger than its status said
      if (filled > maxSize) return fail(errors::Errorf("read {}: larger than {} bytes", path, maxSize));
      std::string grown(std::min(contents.size() * 2, maxSize + 1), '\0');
      std::memcpy(grown.data(), contents.data(), filled);
      ::explicit_bzero(contents.data(), contents.size());
      contents = std::move(grown);
    }
    const ssize_t n = ::read(fd, contents.data() + filled, contents.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::FromErrno("read", path, errno));
    }
    filled += static_cast<size_t>(n);
  }
  contents.resize(filled);  // shrinking keeps the buffer
  return contents;
}

}  // namespace

errors::Status CheckOrCreateDir(const std::string& dir, mode_t filemode) {
  struct stat st {};
  // What is there already with that very mode, not through a link, is left
  // as it is: setting a mode anew is a change to the file system.
  if (lstat(dir.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) &&
      (st.st_mode & 07777) == (filemode & 07777)) {
    return {};
  }
  if (stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto created = MkdirAll(dir, filemode); !created) {
      return std::unexpected(errors::Wrapf(created.error(), "unable to create directory {}", dir));
    }
  }
  // Not through a final symbolic link: that would set the mode of what it
  // leads to.
  if (fchmodat(AT_FDCWD, dir.c_str(), filemode & 07777, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errors::Wrapf(Error::FromErrno("chmod", dir, errno),
                                         "unable to set {} permissions on {}",
                                         SymbolicMode(filemode), dir));
  }
  return {};
}

errors::Status RequireDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(Error::FromErrno("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errors::Errorf("read {}: not a directory", dir));
  return {};
}

errors::Status SyncDirectory(const std::string& dir, FileSystem& fs) {
  int fd = -1;
  if (const int err = fs.OpenAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, fd);
      err != 0) {
    return std::unexpected(Error::FromErrno("open", dir, err));
  }
  const int err = fs.Sync(fd);
  fs.Close(fd);
  if (err != 0) return std::unexpected(Error::FromErrno("sync", dir, err));
  return {};
}

std::vector<std::string> ListDirectory(int dirfd) {
  std::vector<std::string> names;
  alignas(dirent64) std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t n = ::getdents64(dirfd, buffer.data(), buffer.size());
    if (n <= 0) return names;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      at += entry->d_reclen;
    }
  }
}

errors::Result<std::string> ReadFile(const std::string& path) {
  const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error::FromErrno("open", path, errno));
  struct stat status {};
  const size_t expected = ::fstat(fd.get(), &status) == 0 ? static_cast<size_t>(status.st_size) : 0;
  return ReadAll(fd.get(), path, expected, MaxReadFileSize);
}

errors::Result<std::optional<RegularFile>> ReadRegularFile(const std::string& path,
                                                           size_t maxSize) {
  const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(Error::FromErrno("open", path, errno));
  }
  RegularFile file{};
  if (::fstat(fd.get(), &file.status) != 0) {
    return std::unexpected(Error::FromErrno("stat", path, errno));
  }
  if (!S_ISREG(file.status.st_mode)) {
    return std::unexpected(errors::Errorf("read {}: not a regular file", path));
  }
  if (static_cast<size_t>(file.status.st_size) > maxSize) {
    return std::unexpected(errors::Errorf("read {}: larger than {} bytes", path, maxSize));
  }
  auto contents = ReadAll(fd.get(), path, static_cast<size_t>(file.status.st_size), maxSize);
  if (!contents) return std::unexpected(contents.error());
  file.contents = std::move(*contents);
  return file;
}

std::string SymbolicMode(mode_t mode) {
  std::string text = "-rwxrwxrwx";
  for (size_t bit = 0; bit < 9; ++bit) {
    if ((mode & (mode_t{0400} >> bit)) == 0) text[bit + 1] = '-';
  }
  return text;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  size_t leading_parents = 0;  // ".." elements kept at the start of a relative path
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (elements.size() > leading_parents) {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
        ++leading_parents;
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) cleaned.push_back('/');
    cleaned.append(elements[i]);
  }
  return cleaned.empty() ? "." : cleaned;
}

errors::Status WriteAll(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    const size_t chunk = std::min<size_t>(bytes.size(), size_t{1} << 30);
    const ssize_t written = ::write(fd, bytes.data(), chunk);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("write", name, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

errors::Result<int> OpenAppend(const std::string& path, mode_t mode, FinalLink link) {
  const int noFollow = link == FinalLink::kRefuse ? O_NOFOLLOW : 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | noFollow, mode);
  if (fd >= 0) return fd;
  const int errnum = errno;
  struct stat status {};
  if (errnum == ELOOP && noFollow != 0 && ::lstat(path.c_str(), &status) == 0 &&
      S_ISLNK(status.st_mode)) {
    return std::unexpected(errors::Errorf("open {}: is a symbolic link", path));
  }
  return std::unexpected(Error::FromErrno("open", path, errnum));
}

errors::Status ReopenAppend(int fd, const std::string& path, mode_t mode, FinalLink link) {
  auto fresh = OpenAppend(path, mode, link);
  if (!fresh) return std::unexpected(fresh.error());
  const bool replaced = ::dup3(*fresh, fd, O_CLOEXEC) >= 0;
  const int errnum = errno;
  ::close(*fresh);
  if (!replaced) return std::unexpected(Error::FromErrno("dup2", path, errnum));
  return {};
}

}  // namespace kestrune::lib::file
