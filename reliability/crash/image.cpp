/*
 * Moves file trees between the disk and an in-memory Image, and reduces an image to a string by
 * which equal trees are recognised. ReadImage numbers inodes afresh and binds hard links to one
 * id; WriteImage goes the other way and recreates those links. Key, WriteImage and FilesUnder walk
 * the names in sorted order and look up each id with at(), so a name bound to an id that inodes
 * lacks makes them throw, where Find returns nullptr.
 */
#include "reliability/crash/image.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace kestrune::reliability::crash {

namespace fs = std::filesystem;
using errors::Error;

const Inode* Image::Find(const std::string& path) const {
  const auto name = names.find(path);
  if (name == names.end()) return nullptr;
  const auto inode = inodes.find(name->second);
  return inode == inodes.end() ? nullptr : &inode->second;
}

Inode* Image::Find(const std::string& path) {
  // The cast only takes off the const that as_const put on; the object itself is not const in this
  // overload.
  return const_cast<Inode*>(std::as_const(*this).Find(path));
}

int64_t Image::NewInode(Inode inode) {
  // Ids count up from next_inode and are not reused here. The caller still has to bind a name to
  // the id.
  const int64_t id = next_inode++;
  inodes[id] = std::move(inode);
  return id;
}

std::string Image::Key() const {
  std::string key;
  // Inode ids stay out of the key, so images that differ only in numbering compare equal. A second
  // name refers to the first path in sorted order instead: with /t/a and /t/b on one inode, the
  // entry of /t/b ends in "= /t/a" and carries no bytes. Modification times are left out too.
  std::map<int64_t, std::string> first_name;
  for (const auto& [path, id] : names) {
    const Inode& inode = inodes.at(id);
    const auto [linked, fresh] = first_name.emplace(id, path);
    key += fmt::format("{}\n{} {:o} {}\n", path, inode.directory ? 'd' : 'f', inode.mode,
                       fresh ? "" : "= " + linked->second);
    // The size before the bytes keeps file contents that look like another entry from being taken
    // for one.
    if (fresh) key += fmt::format("{}\n{}\n", inode.data.size(), inode.data);
  }
  return key;
}

std::expected<Image, errors::Error> ReadImage(const std::string& root) {
  Image image;
  // Maps the disk's inode numbers to image ids, so a later name of a known file is bound to the
  // same id and its bytes are not read again.
  std::map<ino_t, int64_t> ids;
  const auto add = [&](const fs::path& path) -> errors::Status {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(Error::FromErrno("stat", path.string(), errno));
    if (const auto known = ids.find(st.st_ino); known != ids.end()) {
      image.names[path] = known->second;
      return {};
    }
    Inode inode{.directory = S_ISDIR(st.st_mode), .data = {}, .mode = st.st_mode & 07777,
                .mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      // An empty file sets the fail bit on bytes, not on in, so it passes here with empty data.
      if (!in) return std::unexpected(Error(fmt::format("read {}", path.string())));
      inode.data = bytes.str();
    } else if (!S_ISDIR(st.st_mode)) {
      return {};  // nothing the writers make
    }
    const int64_t id = image.NewInode(std::move(inode));
    ids[st.st_ino] = id;
    image.names[path] = id;
    return {};
  };
  // The iterator below does not yield root itself, so it is added first and gets id 1.
  if (auto added = add(root); !added) return std::unexpected(added.error());
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (auto added = add(it->path()); !added) return std::unexpected(added.error());
  }
  if (error) return std::unexpected(Error(fmt::format("list {}: {}", root, error.message())));
  return image;
}

errors::Status WriteImage(const Image& image, const std::string& root) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root, error)) fs::remove_all(entry.path(), error);
  if (error) return std::unexpected(Error(fmt::format("empty {}: {}", root, error.message())));
  std::map<int64_t, std::string> written;
  // Names in path order: a directory comes before what it holds.
  for (const auto& [path, id] : image.names) {
    if (path == root || !path.starts_with(root + "/")) continue;
    const Inode& inode = image.inodes.at(id);
    if (inode.directory) {
      // mkdir's mode is cut by the umask; the chmod sets it in full.
      if (::mkdir(path.c_str(), inode.mode) != 0 || ::chmod(path.c_str(), inode.mode) != 0) {
        return std::unexpected(Error::FromErrno("mkdir", path, errno));
      }
      continue;
    }
    if (const auto linked = written.find(id); linked != written.end()) {
      if (::link(linked->second.c_str(), path.c_str()) != 0) {
        return std::unexpected(Error::FromErrno("link", path, errno));
      }
      continue;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Error::FromErrno("create", path, errno));
    const bool whole = ::write(fd, inode.data.data(), inode.data.size()) ==
                       static_cast<ssize_t>(inode.data.size());
    // The mode is set through the open descriptor after the write, so a read-only file can still
    // be filled, and the umask has no say.
    bool moded = ::fchmod(fd, inode.mode) == 0;
    if (inode.mtime_ns != 0) {
      // Set after the write, which would otherwise move the time to now. The access time is left
      // alone; 1'500'000'000 ns becomes 1 s and 500'000'000 ns.
      const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                 {.tv_sec = inode.mtime_ns / 1'000'000'000,
                                  .tv_nsec = inode.mtime_ns % 1'000'000'000}};
      moded = moded && ::futimens(fd, times) == 0;
    }
    ::close(fd);
    if (!whole || !moded) return std::unexpected(Error::FromErrno("write", path, errno));
    written[id] = path;
  }
  return {};
}

std::map<std::string, std::string> FilesUnder(const Image& image, const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& [path, id] : image.names) {
    const Inode& inode = image.inodes.at(id);
    // The added slash keeps a sibling such as /t2 out when dir is /t. A file with two names under
    // dir appears twice.
    if (!inode.directory && path.starts_with(dir + "/")) files[path] = inode.data;
  }
  return files;
}

}  // namespace kestrune::reliability::crash
