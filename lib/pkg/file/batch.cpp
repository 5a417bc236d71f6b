// Crash-safe whole-file writes: WriteFile and WriteBatch.
//
// What a batch promises: at every instant each target path holds either its
// complete old file or its complete new one, and once Commit returns success
// every new file is on stable storage under its path, its old contents gone
// for good. Files are installed in the order added, so that after a crash or
// a failure the files replaced are a prefix of those added, and a group added
// together is installed whole or not at all (a link or rename failing between
// two files of one group is the one way to split it).
//
// How it holds:
// 1. Each file is written to a temporary file of its own in the directory of
//    its target, unnamed (O_TMPFILE) where the file system allows it, and its
//    write-back to the device is started at once, so that the writes of a
//    batch overlap. It gets the owner and mode of the file it replaces, each
//    set only where the new file's differ.
// 2. Commit waits until every file's data is on the device, then names each
//    temporary file and renames it over its target, in order. A rename is
//    atomic: a reader, or the system after a crash, sees one file or the
//    other.
//    The files of a group that share a directory are all named before the
//    first of them is renamed, ".<name>.tmp-TTTTin": a tag T of the group,
//    the file's place i in it and the group's size n (single digits; a
//    file alone ends its name with a letter instead). A crash or a kill
//    between two renames of a group thus leaves the rest of the group named
//    beside the files already renamed, and CompleteInterruptedGroups, which
//    the next write and the daemon's start run, renames the rest: a group
//    found with its first files gone and every later one named was being
//    renamed, as the names were all made before the first rename (in the
//    journal's order, or flushed in between, below).
// 3. One flush of each directory then makes the renames durable. On a file
//    system that journals its metadata and writes a file's data before the
//    metadata that makes it reachable (ext3/ext4 with a journal in
//    data=ordered or data=journal mode, XFS), the flush commits the journal,
//    which by then holds every file's allocation and size (recorded when its
//    write-back ended, before the renames), and sends the device's cache to
//    stable storage: one journal commit serves the whole batch. A crash before
//    it loses the renames with the rest, and the old files stay. tmpfs has no
//    stable storage at all: there is no write-back to start or wait for and
//    no directory to flush, and the batch makes none of those calls there;
//    its promise is then the renames' atomicity alone, which is all tmpfs
//    keeps until it is unmounted. On any other file system (ext2, ext4 without a
//    journal, vfat; btrfs, whose directory flush goes through its log tree
//    and is not documented to carry the data of the files renamed into it;
//    overlayfs, which is as good as the file system under it, unknown here)
//    each file's data and size are flushed to stable storage (fdatasync)
//    before its rename instead, and its directory after each rename (and
//    after each name of a group), since without a journal the changes of a
//    directory reach the disk in no set order: two device flushes per file. The
//    file system is asked for each directory of each batch: one fstatfs and
//    one fstat, and for ext2/3/4 one read of its options under /proc/fs/ext4
//    for the first directory of the batch on that device (the options are the
//    device's, so its other directories share the answer).
// 4. Every error path flushes the directories of the files it did install, so
//    that what a failed Commit reports as installed is durable as well.
//
// reliability/crash explores every state a power cut may leave of these
// calls, under a model of each kind of file system, and checks them.
//
// Symbolic links: every call is made relative to the target's directory,
// opened once without following a final link, and never follows a link in
// it. A link at a target path is replaced by the new file, a regular file
// with the mode of a new file; what it led to is left alone.
//
// Leftovers: where the temporary file is named from the start, or a process
// is killed between naming and renaming, a ".<name>.tmp-XXXXXX" file stays
// behind; the next write of the same path removes it (each directory is
// listed once per batch, when the batch opens it). That is only correct
// while writes of one path never overlap (file.h says who guarantees it).
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <fstream>
#include <memory>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <utility>
#include <vector>

#include "lib/pkg/file/file.h"
#include "lib/pkg/file/filesystem.h"

namespace kestrune::lib::file {
namespace {

using errors::Error;

class SystemFileSystem final : public FileSystem {
 public:
  int OpenAt(int dirfd, const char* path, int flags, mode_t mode, int& fd) override {
    fd = ::openat(dirfd, path, flags, mode);
    return fd >= 0 ? 0 : errno;
  }
  int Write(int fd, const char* data, size_t size, size_t& written) override {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) return errno;
    written = static_cast<size_t>(n);
    return 0;
  }
  int StartWriteBack(int fd) override {
    if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0) return 0;
    // Where write-back cannot be started by range, the wait does the work.
    return errno == ESPIPE || errno == EINVAL ? 0 : errno;
  }
  int WaitForWriteBack(int fd) override {
    constexpr unsigned kWriteAndWait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (::sync_file_range(fd, 0, 0, kWriteAndWait) == 0) return 0;
    // Where write-back cannot be waited for by range, a flush does it.
    if (errno == ESPIPE || errno == EINVAL) return SyncData(fd);
    return errno;
  }
  int SyncData(int fd) override { return ::fdatasync(fd) == 0 ? 0 : errno; }
  int LinkAt(int fd, int dirfd, const char* name) override {
    if (::linkat(fd, "", dirfd, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != EPERM && errno != ENOENT) return errno;
    // Without CAP_DAC_READ_SEARCH the descriptor is linked through /proc.
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    return ::linkat(AT_FDCWD, self.c_str(), dirfd, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
  int Close(int fd) override { return ::close(fd) == 0 ? 0 : errno; }
  int RenameAt(int dirfd, const char* from, const char* to) override {
    return ::renameat(dirfd, from, dirfd, to) == 0 ? 0 : errno;
  }
  int Sync(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }
  int LinkNamed(int fromdir, const char* from, int todir, const char* to) override {
    return ::linkat(fromdir, from, todir, to, 0) == 0 ? 0 : errno;
  }
  int UnlinkAt(int dirfd, const char* name) override {
    return ::unlinkat(dirfd, name, 0) == 0 ? 0 : errno;
  }
  int MkdirAt(int dirfd, const char* name, mode_t mode) override {
    return ::mkdirat(dirfd, name, mode) == 0 ? 0 : errno;
  }
};

// True when the ext3/ext4 file system on device `dev` runs with a journal
// that writes data before metadata (data=ordered or data=journal). Its
// mount options, defaults included, are in /proc/fs/ext4/<device name>.
bool ExtJournalOrdersData(dev_t dev) {
  std::array<char, 256> target{};
  const std::string device = fmt::format("/sys/dev/block/{}:{}", major(dev), minor(dev));
  const ssize_t n = ::readlink(device.c_str(), target.data(), target.size() - 1);
  if (n <= 0) return false;
  const std::string_view link(target.data(), static_cast<size_t>(n));
  const std::string name(link.substr(link.rfind('/') + 1));
  std::ifstream options(fmt::format("/proc/fs/ext4/{}/options", name));
  for (std::string option; std::getline(options, option);) {
    if (option == "data=ordered" || option == "data=journal") return true;
  }
  return false;
}

}  // namespace

FileSystem& RealFileSystem() {
  static SystemFileSystem system;
  return system;
}

namespace {

// What makes the files of a directory durable (see the top of this file).
enum class Durability {
  kNone,      // no stable storage (tmpfs): nothing to wait for or flush
  kOrdered,   // one flush of the directory carries every file's written-back data
  kEachFile,  // each file's data flushed on its own before its rename
};

// A directory of the batch's targets, open for as long as a file of the
// batch lives in it.
struct Directory {
  std::string path;
  int fd = -1;
  dev_t device = 0;
  Durability durability = Durability::kEachFile;
  // The names of temporary files, ".<name>.tmp-XXXXXX", that the directory
  // held when the batch opened it: what killed writers left behind.
  std::vector<std::string> leftovers;
  ~Directory() {
    if (fd >= 0) ::close(fd);
  }
};

// The durability of the files of the directory open at `dirfd`, on the
// device `device`, whose file system is of type `type`. `known` is a
// directory of the same batch on the same device, if any: its answer holds.
Durability DurabilityOf(unsigned long type, dev_t device, const Directory* known) {
  switch (type) {
    case TMPFS_MAGIC:
      return Durability::kNone;
    case XFS_SUPER_MAGIC:
      return Durability::kOrdered;
    case EXT4_SUPER_MAGIC:  // also ext2's and ext3's
      if (known != nullptr) return known->durability;
      return ExtJournalOrdersData(device) ? Durability::kOrdered : Durability::kEachFile;
    default:
      return Durability::kEachFile;
  }
}

// Whether `name` has the form of a temporary file, ".<name>.tmp-XXXXXX".
bool IsTemporaryName(std::string_view name) {
  constexpr std::string_view kInfix = ".tmp-";
  constexpr size_t kRandom = 6;
  return name.size() > 1 + kInfix.size() + kRandom && name.front() == '.' &&
         name.substr(name.size() - kRandom - kInfix.size(), kInfix.size()) == kInfix;
}

// The names of the temporary files in the directory open at `dirfd`, read
// through that descriptor (whose offset nothing else uses). Best effort: a
// directory that cannot be listed has none.
std::vector<std::string> ListTemporaries(int dirfd) {
  std::vector<std::string> names = ListDirectory(dirfd);
  std::erase_if(names, [](const std::string& name) { return !IsTemporaryName(name); });
  return names;
}

// What a group's tag is made of.
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// A temporary file's name as a member of a group: ".<base>.tmp-TTTTin".
struct GroupMember {
  std::string name;
  std::string base;
  std::string tag;
  int place = 0;  // from 1
  int size = 0;
};

std::optional<GroupMember> GroupMemberOf(const std::string& name) {
  if (!IsTemporaryName(name)) return std::nullopt;
  const std::string_view suffix = std::string_view(name).substr(name.size() - 6);
  const char place = suffix[4];
  const char size = suffix[5];
  if (place < '1' || place > '9' || size < '2' || size > '9' || place > size) return std::nullopt;
  return GroupMember{.name = name,
                     .base = name.substr(1, name.size() - 1 - 5 - 6),
                     .tag = std::string(suffix.substr(0, 4)),
                     .place = place - '0',
                     .size = size - '0'};
}

// Renames the rest of each group of the directory open at `dirfd` whose
// first files were renamed into place (see the top of this file), then
// flushes the directory; `temporaries` (its temporary files) loses the names
// renamed. Returns the errno of the failure, 0 on success.
int CompleteGroups(int dirfd, std::vector<std::string>& temporaries) {
  std::map<std::string, std::map<int, GroupMember>> groups;
  for (const std::string& name : temporaries) {
    if (auto member = GroupMemberOf(name)) groups[member->tag][member->place] = *member;
  }
  bool renamed = false;
  for (const auto& [tag, members] : groups) {
    const int first = members.begin()->first;
    const int size = members.begin()->second.size;
    // Cut short between renames: the first ones gone, every later one there.
    const bool interrupted =
        first > 1 && static_cast<int>(members.size()) == size - first + 1 &&
        members.rbegin()->first == size &&
        std::ranges::all_of(members, [&](const auto& member) { return member.second.size == size; });
    if (!interrupted) continue;
    for (const auto& [place, member] : members) {
      if (::renameat(dirfd, member.name.c_str(), dirfd, member.base.c_str()) != 0) return errno;
      std::erase(temporaries, member.name);
      renamed = true;
    }
  }
  if (renamed && ::fsync(dirfd) != 0) return errno;
  return 0;
}

// Splits `path` into its directory and its last element.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, std::max<size_t>(slash, 1)), path.substr(slash + 1)};
}

// Opens the directory at `path` for the files of a batch. A final symbolic
// link is not followed. `sameDevice` finds a directory the batch opened
// before on a given device, if any. Returns the errno of the failure.
template <class SameDevice>
std::expected<std::shared_ptr<const Directory>, int> OpenDirectory(const std::string& path,
                                                                   SameDevice&& sameDevice) {
  auto dir = std::make_shared<Directory>();
  dir->path = path;
  dir->fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir->fd < 0) return std::unexpected(errno);
  struct statfs fs {};
  struct stat st {};
  if (::fstatfs(dir->fd, &fs) == 0 && ::fstat(dir->fd, &st) == 0) {
    dir->device = st.st_dev;
    dir->durability =
        DurabilityOf(static_cast<unsigned long>(fs.f_type), st.st_dev, sameDevice(st.st_dev));
  }
  dir->leftovers = ListTemporaries(dir->fd);
  if (const int err = CompleteGroups(dir->fd, dir->leftovers); err != 0) {
    return std::unexpected(err);
  }
  return dir;
}

std::expected<std::shared_ptr<const Directory>, int> OpenDirectory(const std::string& path) {
  return OpenDirectory(path, [](dev_t) -> const Directory* { return nullptr; });
}

// The status of the file `base` that a write replaces in the directory open
// at `dirfd`, or nullopt when there is none to keep: nothing, or a symbolic
// link, which the new file replaces as it is. Returns the errno of the
// failure; EISDIR for a directory.
std::expected<std::optional<struct stat>, int> ReplacedFile(int dirfd, const std::string& base) {
  struct stat st {};
  if (::fstatat(dirfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno);
  }
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  return st;
}

// Whether the regular file `base` in the directory open at `dirfd`, whose
// status is `status`, holds exactly `contents`. The bytes read are wiped:
// the file may be a private key.
bool SameContents(int dirfd, const std::string& base, const struct stat& status,
                  std::string_view contents) {
  if (static_cast<size_t>(status.st_size) != contents.size()) return false;
  // Without touching its access time: a file just written would otherwise
  // have its inode made dirty by this read, only to be replaced.
  int fd = ::openat(dirfd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::openat(dirfd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // Compared a buffer at a time, then one byte more than expected is asked
  // for: it tells a file that has grown since.
  std::array<char, 8192> buffer;
  size_t compared = 0;
  bool same = true;
  while (same) {
    const size_t want = std::min(buffer.size(), contents.size() - compared + 1);
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto got = static_cast<size_t>(n);
    same = compared + got <= contents.size() &&
           std::string_view(buffer.data(), got) == contents.substr(compared, got);
    compared += got;
  }
  ::close(fd);
  ::explicit_bzero(buffer.data(), buffer.size());
  return same && compared == contents.size();
}

// Random bytes for the names of a batch's temporary files, asked of the
// system a buffer at a time rather than once per name.
class RandomBytes {
 public:
  // Fills `out`. Returns the errno of the failure, 0 on success.
  int Take(std::span<unsigned char> out) {
    if (buffer_.size() - used_ < out.size()) {
      if (getrandom(buffer_.data(), buffer_.size(), 0) != static_cast<ssize_t>(buffer_.size())) {
        return errno != 0 ? errno : EIO;
      }
      used_ = 0;
    }
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    used_ += out.size();
    return 0;
  }

 private:
  std::array<unsigned char, 240> buffer_{};
  size_t used_ = buffer_.size();
};

// A temporary file beside the target; removed on destruction unless renamed.
//
// Where the file system allows it the file is created unnamed (O_TMPFILE) and
// gets its name only right before it is renamed over the target, so a process
// killed while writing leaves nothing behind; elsewhere it is named from the
// start.
class TempFile {
 public:
  TempFile(FileSystem& fs, int dirfd, RandomBytes& random)
      : fs_(fs), dirfd_(dirfd), random_(random) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) fs_.Close(fd_);
    if (!name_.empty()) ::unlinkat(dirfd_, name_.c_str(), 0);
  }

  // Creates a fresh file, to be named ".<base>.tmp-XXXXXX", with `mode` less
  // the umask. Returns the errno of the failure, 0 on success.
  int Create(std::string_view base, mode_t mode) {
    base_ = base;
    const int err = fs_.OpenAt(dirfd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode, fd_);
    // Kernels and file systems without unnamed files refuse them thus.
    if (err != EOPNOTSUPP && err != EISDIR) return err;
    return NewName([&](const std::string& name) {
      return fs_.OpenAt(dirfd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        mode, fd_);
    });
  }

  int fd() const { return fd_; }

  // Writes all of `bytes`. Returns the errno of the failure, 0 on success.
  int WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      size_t written = 0;
      const int err = fs_.Write(fd_, bytes.data(), std::min<size_t>(bytes.size(), 1 << 30), written);
      if (err == EINTR) continue;
      if (err != 0) return err;
      bytes.remove_prefix(written);
    }
    return 0;
  }

  // Gives an unnamed file a fresh name. Returns the errno of the failure, 0
  // on success.
  int Link() {
    if (!name_.empty()) return 0;
    return NewName([&](const std::string& name) { return fs_.LinkAt(fd_, dirfd_, name.c_str()); });
  }
  // Gives an unnamed file the name of the file at `place` (from 1) of a
  // group of `size` tagged `tag`: ".<base>.tmp-<tag><place><size>". Returns
  // the errno of the failure, 0 on success.
  int LinkInGroup(std::string_view tag, size_t place, size_t size) {
    if (!name_.empty()) return 0;
    std::string name = fmt::format(".{}.tmp-{}{}{}", base_, tag, place, size);
    if (const int err = fs_.LinkAt(fd_, dirfd_, name.c_str()); err != 0) return err;
    name_ = std::move(name);
    return 0;
  }

  // Closes the descriptor. Returns the errno of the failure, 0 on success.
  int Close() { return fs_.Close(std::exchange(fd_, -1)); }

  // Renames the named file over `base`. Returns the errno of the failure, 0
  // on success, after which there is nothing left to remove.
  int RenameOver() {
    const int err = fs_.RenameAt(dirfd_, name_.c_str(), base_.c_str());
    if (err == 0) name_.clear();
    return err;
  }

 private:
  // Calls `create` with fresh random names until it succeeds or fails other
  // than with EEXIST, keeping the name that succeeded.
  template <class Create>
  int NewName(Create&& create) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::array<unsigned char, 6> random{};
      if (const int err = random_.Take(random); err != 0) return err;
      std::string name = fmt::format(".{}.tmp-", base_);
      for (unsigned char byte : random) name.push_back(kAlphabet[byte % kAlphabet.size()]);
      // A letter last: never the name of a group's member.
      name.back() = kLetters[random.back() % kLetters.size()];
      const int err = create(name);
      if (err == 0) {
        name_ = std::move(name);
        return 0;
      }
      if (err != EEXIST) return err;
    }
    return EEXIST;
  }

  FileSystem& fs_;
  int dirfd_;            // the directory's, which outlives the file
  RandomBytes& random_;  // the batch's, which outlives the file
  std::string base_;
  int fd_ = -1;
  std::string name_;
};

// Gives the temporary file the owner, group and mode of the file it replaces,
// changing only what differs. Returns the errno of the failure and the failed
// operation.
std::pair<int, std::string_view> CopyOwnerAndMode(int fd, const struct stat& existing) {
  struct stat current {};
  if (fstat(fd, &current) != 0) return {errno, "stat"};
  const bool owned = current.st_uid == existing.st_uid && current.st_gid == existing.st_gid;
  if (!owned && fchown(fd, existing.st_uid, existing.st_gid) != 0) return {errno, "chown"};
  // After an owner change, which can clear the set-id bits.
  if ((!owned || (current.st_mode & 07777) != (existing.st_mode & 07777)) &&
      fchmod(fd, existing.st_mode & 07777) != 0) {
    return {errno, "chmod"};
  }
  return {0, {}};
}

// Removes the temporary files ".<base>.tmp-XXXXXX" of `dir` that an earlier
// write of the same file left behind when its process was killed between
// naming its file and renaming it. Best effort: failures are ignored. Only
// correct while no other write of the same file runs (it would remove that
// write's named file).
void RemoveLeftTemporaries(const Directory& dir, std::string_view base) {
  const std::string prefix = fmt::format(".{}.tmp-", base);
  for (const std::string& name : dir.leftovers) {
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
      ::unlinkat(dir.fd, name.c_str(), 0);
    }
  }
}

// `first`, followed by the text of a further failure that is true as well.
Error AlsoFailed(const Error& first, const Error& further) {
  return Error(fmt::format("{}; {}", first.message(), further.message()));
}

}  // namespace

struct WriteBatch::Pending {
  std::string path;  // as the caller named it, for errors
  std::string context;
  size_t group = 0;
  std::shared_ptr<const Directory> dir;
  std::optional<struct stat> replaced;  // the file's status before, if any
  std::optional<TempFile> temp;  // after `dir`, which it needs to be removed

  // `error` with the caller's context.
  Error wrap(Error error) const {
    return context.empty() ? error : errors::Wrapf(std::move(error), "{}", context);
  }
  Error fail(std::string_view op, int errnum) const {
    return wrap(Error::FromErrno(op, path, errnum));
  }
};

struct WriteBatch::Names {
  RandomBytes random;
};

WriteBatch::WriteBatch(FileSystem& fs, bool compare)
    : fs_(fs), names_(std::make_unique<Names>()), changes_(!compare) {}
WriteBatch::~WriteBatch() = default;

errors::Status WriteBatch::Add(std::span<const FileWrite> group) {
  std::vector<std::unique_ptr<Pending>> added;
  bool changes = changes_;
  // The batch's open directory at `path`, if any.
  const auto known = [&](const std::string& path) -> std::shared_ptr<const Directory> {
    for (const auto* list : {&pending_, &added}) {
      for (const auto& pending : *list) {
        if (pending->dir->path == path) return pending->dir;
      }
    }
    return nullptr;
  };
  for (const FileWrite& file : group) {
    auto pending = std::make_unique<Pending>();
    pending->path = file.path;
    pending->context = file.context;
    pending->group = groups_;
    auto [dir_path, base] = SplitPath(file.path);
    if (base.empty()) return std::unexpected(pending->fail("open", EISDIR));
    pending->dir = known(dir_path);
    if (pending->dir == nullptr) {
      auto dir = OpenDirectory(dir_path, [&](dev_t device) -> const Directory* {
        for (const auto* list : {&pending_, &added}) {
          for (const auto& other : *list) {
            if (other->dir->device == device) return other->dir.get();
          }
        }
        return nullptr;
      });
      if (!dir) return std::unexpected(pending->fail("open", dir.error()));
      pending->dir = std::move(*dir);
    }
    const auto replaced = ReplacedFile(pending->dir->fd, base);
    if (!replaced) return std::unexpected(pending->fail("open", replaced.error()));
    pending->replaced = *replaced;
    if (!changes) {
      changes = !*replaced || !SameContents(pending->dir->fd, base, **replaced, file.contents);
    }

    RemoveLeftTemporaries(*pending->dir, base);
    TempFile& temp = pending->temp.emplace(fs_, pending->dir->fd, names_->random);
    // A replaced file's own mode is applied before any byte is written, so the
    // new contents are never readable by more users than the old ones.
    const mode_t create_mode = *replaced ? mode_t{0600} : (file.mode & 07777);
    if (int err = temp.Create(base, create_mode); err != 0) {
      return std::unexpected(pending->fail("open", err));
    }
    if (*replaced) {
      if (auto [err, op] = CopyOwnerAndMode(temp.fd(), **replaced); err != 0) {
        return std::unexpected(pending->fail(op, err));
      }
    }
    if (int err = temp.WriteAll(file.contents); err != 0) {
      return std::unexpected(pending->fail("write", err));
    }
    // Start the write-back now; Commit waits for it.
    if (pending->dir->durability != Durability::kNone) {
      if (int err = fs_.StartWriteBack(temp.fd()); err != 0) {
        return std::unexpected(pending->fail("sync", err));
      }
    }
    added.push_back(std::move(pending));
  }
  for (auto& pending : added) pending_.push_back(std::move(pending));
  ++groups_;
  changes_ = changes;
  return {};
}

std::vector<std::optional<struct stat>> WriteBatch::Replaced() const {
  std::vector<std::optional<struct stat>> statuses;
  statuses.reserve(pending_.size());
  for (const auto& pending : pending_) statuses.push_back(pending->replaced);
  return statuses;
}

errors::Status WriteBatch::Commit() {
  // The batch is empty afterwards; what is not installed is removed on return.
  const std::vector<std::unique_ptr<Pending>> pending = std::move(pending_);
  pending_.clear();
  size_t installable = pending.size();
  std::optional<Error> failure;
  // A failure of the file at `index` stops the installation before it, or
  // before its group when `wholeGroup`. It comes before any earlier failure in
  // write order, which is kept after it.
  const auto failAt = [&](size_t index, Error error, bool wholeGroup) {
    installable = index;
    while (wholeGroup && installable > 0 &&
           pending[installable - 1]->group == pending[index]->group) {
      --installable;
    }
    failure = failure ? AlsoFailed(error, *failure) : std::move(error);
  };

  // Every file's data on the device (or, where one directory flush would not
  // carry it, on stable storage) before any rename.
  for (size_t i = 0; i < installable; ++i) {
    const Pending& file = *pending[i];
    const int fd = file.temp->fd();
    if (file.dir->durability == Durability::kNone) continue;
    const bool ordered = file.dir->durability == Durability::kOrdered;
    if (int err = ordered ? fs_.WaitForWriteBack(fd) : fs_.SyncData(fd); err != 0) {
      failAt(i, file.fail("sync", err), true);
      break;
    }
  }
  // Each file is named right before its rename, so that a process killed
  // meanwhile leaves at most one named temporary file behind, and closed
  // after it: its data is on the device by then, so a failed close is
  // reported but installs the file all the same, and cannot split a group.
  // The files of a group in one directory are all named first (see the top
  // of this file). Without a journal the directory is flushed after the
  // names of a group and after each rename, so that they reach the disk in
  // that order.
  const auto also = [&](Error error) {
    failure = failure ? AlsoFailed(*failure, error) : std::move(error);
  };
  const auto flushEach = [&](const Directory& dir) -> bool {
    if (dir.durability != Durability::kEachFile) return true;
    if (int err = fs_.Sync(dir.fd); err != 0) {
      also(Error::FromErrno("sync", dir.path, err));
      return false;
    }
    return true;
  };
  size_t renamed = 0;
  while (renamed < installable) {
    const size_t begin = renamed;
    size_t end = begin + 1;
    while (end < installable && pending[end]->group == pending[begin]->group) ++end;
    const Directory& dir = *pending[begin]->dir;
    const bool together =
        end - begin > 1 && end - begin <= 9 &&
        std::all_of(pending.begin() + static_cast<std::ptrdiff_t>(begin),
                    pending.begin() + static_cast<std::ptrdiff_t>(end),
                    [&](const auto& file) { return file->dir.get() == &dir; });
    if (together) {
      std::array<unsigned char, 4> random{};
      std::string tag;
      int err = names_->random.Take(random);
      for (unsigned char byte : random) tag.push_back(kLetters[byte % kLetters.size()]);
      // Without a journal each name is flushed before the next: a later
      // member's name is never there without the earlier ones'.
      bool flushed = true;
      for (size_t i = begin; err == 0 && flushed && i < end; ++i) {
        err = pending[i]->temp->LinkInGroup(tag, i - begin + 1, end - begin);
        if (err != 0) failAt(i, pending[i]->fail("link", err), true);
        flushed = err == 0 && flushEach(dir);
      }
      if (err != 0 || !flushed) {
        installable = std::min(installable, begin);
        break;
      }
    }
    bool stop = false;
    for (size_t i = begin; i < end; ++i) {
      Pending& file = *pending[i];
      if (int err = file.temp->Link(); err != 0) {
        failAt(i, file.fail("link", err), false);
        stop = true;
        break;
      }
      if (int err = file.temp->RenameOver(); err != 0) {
        failAt(i, file.fail("rename", err), false);
        stop = true;
        break;
      }
      ++renamed;
      // A failed flush stops the batch once its group is whole.
      if (!flushEach(*file.dir)) stop = true;
      if (int err = file.temp->Close(); err != 0) {
        Error unclosed = file.fail("close", err);
        failure = failure ? AlsoFailed(unclosed, *failure) : std::move(unclosed);
      }
    }
    if (stop) break;
  }
  // Whatever failed, the files renamed are made durable.
  std::vector<const Directory*> flushed;
  for (size_t i = 0; i < renamed; ++i) {
    const Directory* dir = pending[i]->dir.get();
    if (dir->durability != Durability::kOrdered) continue;
    if (std::ranges::find(flushed, dir) != flushed.end()) continue;
    flushed.push_back(dir);
    if (int err = fs_.Sync(dir->fd); err != 0) also(Error::FromErrno("sync", dir->path, err));
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

errors::Status CompleteInterruptedGroups(const std::string& root) {
  std::vector<std::string> dirs{root};
  for (size_t i = 0; i < dirs.size(); ++i) {
    const int fd = ::open(dirs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    std::vector<std::string> names = ListDirectory(fd);
    for (const std::string& name : names) {
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        dirs.push_back(dirs[i] + "/" + name);
      }
    }
    std::erase_if(names, [](const std::string& name) { return !IsTemporaryName(name); });
    const int err = CompleteGroups(fd, names);
    ::close(fd);
    if (err != 0) return std::unexpected(Error::FromErrno("complete the files of", dirs[i], err));
  }
  return {};
}

bool FlushCommitsEarlierChanges(const std::string& dir) {
  auto opened = OpenDirectory(dir);
  return opened && (*opened)->durability != Durability::kEachFile;
}

errors::Status WriteFile(const std::string& path, std::string_view contents, mode_t mode,
                         FileSystem& fs) {
  WriteBatch batch(fs);
  const FileWrite file{.path = path, .contents = contents, .mode = mode, .context = {}};
  if (auto added = batch.Add({&file, 1}); !added) return added;
  return batch.Commit();
}

}  // namespace kestrune::lib::file
