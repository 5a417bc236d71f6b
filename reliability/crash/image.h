// A file-system tree held in memory: names bound to inodes, inodes holding
// bytes and a mode. The crash explorer replays recorded operations on it and
// writes the states a power cut may leave back to disk to check them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "lib/pkg/errors/errors.h"

namespace kestrune::reliability::crash {

// One inode: a directory, or a regular file with its bytes.
struct Inode {
  bool directory = false;
  std::string data = {};
  mode_t mode = 0600;
  // The modification time to give it, in nanoseconds since the epoch; 0
  // for the time it is written (generations check the time of the files
  // they keep, which came before the run).
  int64_t mtime_ns = 0;
  bool operator==(const Inode&) const = default;
};

// Names (absolute paths, directories included) bound to inodes; two names
// of one inode are hard links.
struct Image {
  std::map<std::string, int64_t> names = {};
  std::map<int64_t, Inode> inodes = {};
  int64_t next_inode = 1;

  // The inode named `path`, or nullptr.
  const Inode* Find(const std::string& path) const;
  Inode* Find(const std::string& path);
  // A fresh inode id.
  int64_t NewInode(Inode inode);
  // What is visible: every name with its inode's type, mode and bytes, and
  // which names share an inode, as one string (equal images, equal keys).
  std::string Key() const;
};

// Reads the tree under `root` (directories, regular files, hard links kept as
// such). Fails with the path that cannot be read.
std::expected<Image, errors::Error> ReadImage(const std::string& root);

// Empties `root` and writes `image`'s names under it (those under `root`
// only), hard links as hard links. Fails with the path that cannot be made.
errors::Status WriteImage(const Image& image, const std::string& root);

// The regular files of `image` under `dir`, by path, with their bytes.
std::map<std::string, std::string> FilesUnder(const Image& image, const std::string& dir);

}  // namespace kestrune::reliability::crash
