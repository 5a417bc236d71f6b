#include "lib/pkg/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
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

// The file that a write of `path` replaces: `path` itself, or the file an
// existing symbolic link at `path` resolves to, with its status when it exists.
struct Target {
  std::string path;
  std::optional<struct stat> existing;
};

errors::Result<Target> ResolveTarget(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Target{path, std::nullopt};
    return std::unexpected(Error::FromErrno("open", path, errno));
  }
  Target target{path, st};
  if (S_ISLNK(st.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (resolved == nullptr || stat(resolved.get(), &st) != 0) {
      return std::unexpected(Error::FromErrno("open", path, errno));
    }
    target = Target{resolved.get(), st};
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error::FromErrno("open", path, EISDIR));
  return target;
}

// A temporary file beside the target; removed on destruction unless renamed.
//
// Where the file system allows it the file is created unnamed (O_TMPFILE) and
// gets its name only right before it is renamed over the target, so a process
// killed while writing leaves nothing behind; elsewhere it is named from the
// start.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  // Creates a fresh file in `dir`, to be named ".<base>.tmp-XXXXXX", with
  // `mode` less the umask. Returns the errno of the failure, 0 on success.
  int Create(std::string_view dir, std::string_view base, mode_t mode) {
    dir_ = dir;
    base_ = base;
    fd_ = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd_ >= 0) return 0;
    // Kernels and file systems without unnamed files refuse them thus.
    if (errno != EOPNOTSUPP && errno != EISDIR) return errno;
    return NewName([&](const std::string& name) {
      fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
      return fd_ >= 0 ? 0 : errno;
    });
  }

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  // Gives an unnamed file its name. Returns the errno of the failure, 0 on
  // success.
  int Link() {
    if (!name_.empty()) return 0;
    return NewName([&](const std::string& name) {
      if (::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
      if (errno != EPERM && errno != ENOENT) return errno;
      // Without CAP_DAC_READ_SEARCH the descriptor is linked through /proc.
      const std::string self = fmt::format("/proc/self/fd/{}", fd_);
      return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0
                 ? 0
                 : errno;
    });
  }

  // Closes the descriptor. Returns the errno of the failure, 0 on success.
  int Close() {
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

  // Called once the file has been renamed into place: nothing to remove.
  void Release() { name_.clear(); }

 private:
  // Calls `create` with fresh random names until it succeeds or fails other
  // than with EEXIST, keeping the name that succeeded.
  template <class Create>
  int NewName(Create&& create) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::array<unsigned char, 6> random{};
      if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        return errno != 0 ? errno : EIO;
      }
      std::string name = fmt::format("{}/.{}.tmp-", dir_, base_);
      for (unsigned char byte : random) name.push_back(kAlphabet[byte % kAlphabet.size()]);
      const int err = create(name);
      if (err == 0) {
        name_ = std::move(name);
        return 0;
      }
      if (err != EEXIST) return err;
    }
    return EEXIST;
  }

  std::string dir_;
  std::string base_;
  int fd_ = -1;
  std::string name_;
};

// Gives the temporary file the owner, group and mode of the file it replaces.
// Returns the errno of the failure and the failed operation.
std::pair<int, std::string_view> CopyOwnerAndMode(int fd, const struct stat& existing) {
  struct stat current {};
  if (fstat(fd, &current) != 0) return {errno, "stat"};
  if ((current.st_uid != existing.st_uid || current.st_gid != existing.st_gid) &&
      fchown(fd, existing.st_uid, existing.st_gid) != 0) {
    return {errno, "chown"};
  }
  // After the owner change, which can clear the set-id bits.
  if (fchmod(fd, existing.st_mode & 07777) != 0) return {errno, "chmod"};
  return {0, {}};
}

// Removes the temporary files ".<base>.tmp-XXXXXX" in `dir` that an earlier
// write of the same file left behind when its process was killed between
// naming its file and renaming it. Best effort: failures are ignored. Only
// correct while no other write of the same file runs (it would remove that
// write's named file): the writes of the tree are serialized by the tree
// writer's lock (WriteFile's comment says how).
void RemoveLeftTemporaries(const std::string& dir, std::string_view base) {
  DIR* entries = ::opendir(dir.c_str());
  if (entries == nullptr) return;
  const std::string prefix = fmt::format(".{}.tmp-", base);
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
      ::unlinkat(::dirfd(entries), entry->d_name, 0);
    }
  }
  ::closedir(entries);
}

int SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return result;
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

// Reads `fd` to its end into `contents`, failing beyond `maxSize` bytes.
errors::Status ReadAll(int fd, const std::string& path, size_t maxSize, std::string& contents) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("read", path, errno));
    }
    if (n == 0) return {};
    contents.append(buf, static_cast<size_t>(n));
    if (contents.size() > maxSize) {
      return std::unexpected(errors::Errorf("read {}: larger than {} bytes", path, maxSize));
    }
  }
}

}  // namespace

errors::Status CheckOrCreateDir(const std::string& dir, mode_t filemode) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto created = MkdirAll(dir, filemode); !created) {
      return std::unexpected(errors::Wrapf(created.error(), "unable to create directory {}", dir));
    }
  }
  if (chmod(dir.c_str(), filemode & 07777) != 0) {
    return std::unexpected(errors::Wrapf(Error::FromErrno("chmod", dir, errno),
                                         "unable to set {} permissions on {}",
                                         SymbolicMode(filemode), dir));
  }
  return {};
}

struct WriteBatch::Pending {
  std::string path;       // as the caller named it, for errors
  std::string real_path;  // the file replaced
  std::string dir;
  std::string context;
  size_t group = 0;
  TempFile temp;

  // `error` with the caller's context.
  errors::Error wrap(errors::Error error) const {
    return context.empty() ? error : errors::Wrapf(std::move(error), "{}", context);
  }
  errors::Error fail(std::string_view op, int errnum) const {
    return wrap(Error::FromErrno(op, path, errnum));
  }
};

WriteBatch::WriteBatch() = default;
WriteBatch::~WriteBatch() = default;

namespace {

// Where the temporary file of a write of `path` goes and what it replaces.
struct Placement {
  std::string real_path;
  std::string dir;
  std::string base;
};

Placement placementOf(const std::string& real_path) {
  const size_t slash = real_path.rfind('/');
  if (slash == std::string::npos) return {real_path, ".", real_path};
  return {real_path, real_path.substr(0, std::max<size_t>(slash, 1)), real_path.substr(slash + 1)};
}

}  // namespace

errors::Status WriteBatch::Add(std::span<const FileWrite> group) {
  std::vector<std::unique_ptr<Pending>> added;
  for (const FileWrite& file : group) {
    auto pending = std::make_unique<Pending>();
    pending->path = file.path;
    pending->context = file.context;
    pending->group = groups_;
    auto target = ResolveTarget(file.path);
    if (!target) return std::unexpected(pending->wrap(target.error()));
    const Placement placement = placementOf(target->path);
    if (placement.base.empty()) return std::unexpected(pending->fail("open", EISDIR));
    pending->real_path = placement.real_path;
    pending->dir = placement.dir;

    RemoveLeftTemporaries(pending->dir, placement.base);
    TempFile& temp = pending->temp;
    // A replaced file's own mode is applied before any byte is written, so the
    // new contents are never readable by more users than the old ones.
    const mode_t create_mode = target->existing ? mode_t{0600} : (file.mode & 07777);
    if (int err = temp.Create(pending->dir, placement.base, create_mode); err != 0) {
      return std::unexpected(pending->fail("open", err));
    }
    if (target->existing) {
      if (auto [err, op] = CopyOwnerAndMode(temp.fd(), *target->existing); err != 0) {
        return std::unexpected(pending->fail(op, err));
      }
    }
    if (auto written = WriteAll(temp.fd(), file.contents, pending->path); !written) {
      return std::unexpected(pending->wrap(written.error()));
    }
    // Start the write-back now; Commit waits for it.
    if (::sync_file_range(temp.fd(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != ESPIPE &&
        errno != EINVAL) {
      return std::unexpected(pending->fail("sync", errno));
    }
    added.push_back(std::move(pending));
  }
  for (auto& pending : added) pending_.push_back(std::move(pending));
  ++groups_;
  return {};
}

namespace {

// Waits until the data of the file open at `fd` has been written to the
// device. Returns the errno of a failed write-back, 0 on success.
int waitForWriteBack(int fd) {
  constexpr unsigned kWriteAndWait =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (::sync_file_range(fd, 0, 0, kWriteAndWait) == 0) return 0;
  // Where write-back cannot be waited for by range, a flush does it.
  if (errno == ESPIPE || errno == EINVAL) return ::fdatasync(fd) == 0 ? 0 : errno;
  return errno;
}

}  // namespace

errors::Status WriteBatch::Commit() {
  // Every file's data reaches the device before any rename. The renames are
  // then made durable by one flush of each directory: each commits the file
  // system's journal, which by then holds every file's allocation and size
  // (recorded when its write-back ended, before the renames) and sends the
  // device's cache to stable storage, so one journal commit serves the whole
  // batch. A crash before that commit loses the renames with the rest, and
  // the old files stay.
  size_t written = 0;
  std::optional<errors::Error> failure;
  for (; written < pending_.size(); ++written) {
    if (int err = waitForWriteBack(pending_[written]->temp.fd()); err != 0) {
      failure = pending_[written]->fail("sync", err);
      break;
    }
  }
  if (failure) {
    // Back to the start of the failed file's group: a group goes in whole.
    while (written > 0 && pending_[written - 1]->group == pending_[written]->group) --written;
  }
  if (auto renamed = renameAll(written); !renamed) return renamed;
  pending_.clear();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

errors::Status WriteBatch::renameAll(size_t count) {
  std::vector<const Pending*> first_in_dir;  // one file for each directory to flush
  for (size_t i = 0; i < count; ++i) {
    Pending& pending = *pending_[i];
    TempFile& temp = pending.temp;
    if (int err = temp.Link(); err != 0) return std::unexpected(pending.fail("link", err));
    if (int err = temp.Close(); err != 0) return std::unexpected(pending.fail("close", err));
    if (::rename(temp.name().c_str(), pending.real_path.c_str()) != 0) {
      return std::unexpected(pending.fail("rename", errno));
    }
    temp.Release();
    if (std::none_of(first_in_dir.begin(), first_in_dir.end(),
                     [&](const Pending* seen) { return seen->dir == pending.dir; })) {
      first_in_dir.push_back(&pending);
    }
  }
  for (const Pending* pending : first_in_dir) {
    if (int err = SyncDirectory(pending->dir); err != 0) {
      return std::unexpected(pending->fail("sync", err));
    }
  }
  return {};
}

errors::Status WriteFile(const std::string& path, std::string_view contents, mode_t mode) {
  WriteBatch batch;
  const FileWrite file{.path = path, .contents = contents, .mode = mode, .context = {}};
  if (auto added = batch.Add({&file, 1}); !added) return added;
  return batch.Commit();
}
errors::Status RequireDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(Error::FromErrno("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errors::Errorf("read {}: not a directory", dir));
  return {};
}

errors::Result<std::string> ReadFile(const std::string& path) {
  const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error::FromErrno("open", path, errno));
  struct stat status {};
  const size_t expected = ::fstat(fd.get(), &status) == 0 ? static_cast<size_t>(status.st_size) : 0;
  std::string contents(expected + 1, '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == contents.size()) {  // the file grew since its status was read
      std::string grown(contents.size() * 2, '\0');
      std::memcpy(grown.data(), contents.data(), filled);
      ::explicit_bzero(contents.data(), contents.size());
      contents = std::move(grown);
    }
    const ssize_t n = ::read(fd.get(), contents.data() + filled, contents.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int errnum = errno;
      ::explicit_bzero(contents.data(), contents.size());
      return std::unexpected(Error::FromErrno("read", path, errnum));
    }
    filled += static_cast<size_t>(n);
  }
  contents.resize(filled);
  return contents;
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
  if (auto read = ReadAll(fd.get(), path, maxSize, file.contents); !read) {
    return std::unexpected(read.error());
  }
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
