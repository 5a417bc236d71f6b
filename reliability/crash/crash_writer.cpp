// Writes the files under a directory into /etc/kubernetes/pki in one
// WriteBatch (sa.key with sa.pub as one group, every other file alone, in
// path order), through a file system that can be broken on purpose:
//
//   crash_writer sound|no-write-back-wait|no-directory-flush <directory>
//
// "no-write-back-wait" starts and waits for no write-back, so that a file
// can be renamed into place before its data is on the device;
// "no-directory-flush" flushes no directory, so that the batch returns
// before its renames are durable. Exits 0 once the batch is committed, 1 on
// a failure, 2 on a bad command line.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pkg/file/file.h"
#include "lib/pkg/file/filesystem.h"

namespace {

namespace fs = std::filesystem;
using kestrune::lib::file::FileSystem;

// The system's file system, less what `variant` leaves out.
class BrokenFileSystem final : public FileSystem {
 public:
  explicit BrokenFileSystem(std::string_view variant)
      : real_(kestrune::lib::file::RealFileSystem()),
        waits_(variant != "no-write-back-wait"),
        flushes_directories_(variant != "no-directory-flush") {}

  int OpenAt(int dirfd, const char* path, int flags, mode_t mode, int& fd) override {
    return real_.OpenAt(dirfd, path, flags, mode, fd);
  }
  int Write(int fd, const char* data, size_t size, size_t& written) override {
    return real_.Write(fd, data, size, written);
  }
  int StartWriteBack(int fd) override { return waits_ ? real_.StartWriteBack(fd) : 0; }
  int WaitForWriteBack(int fd) override { return waits_ ? real_.WaitForWriteBack(fd) : 0; }
  int SyncData(int fd) override { return waits_ ? real_.SyncData(fd) : 0; }
  int LinkAt(int fd, int dirfd, const char* name) override { return real_.LinkAt(fd, dirfd, name); }
  int Close(int fd) override { return real_.Close(fd); }
  int RenameAt(int dirfd, const char* from, const char* to) override {
    return real_.RenameAt(dirfd, from, to);
  }
  int Sync(int fd) override { return flushes_directories_ ? real_.Sync(fd) : 0; }
  int LinkNamed(int fromdir, const char* from, int todir, const char* to) override {
    return real_.LinkNamed(fromdir, from, todir, to);
  }
  int UnlinkAt(int dirfd, const char* name) override { return real_.UnlinkAt(dirfd, name); }
  int MkdirAt(int dirfd, const char* name, mode_t mode) override {
    return real_.MkdirAt(dirfd, name, mode);
  }

 private:
  FileSystem& real_;
  bool waits_;
  bool flushes_directories_;
};

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: crash_writer sound|no-write-back-wait|no-directory-flush <dir>\n");
    return 2;
  }
  const std::string_view variant = argv[1];
  if (variant != "sound" && variant != "no-write-back-wait" && variant != "no-directory-flush") {
    std::fprintf(stderr, "crash_writer: unknown variant %s\n", argv[1]);
    return 2;
  }
  std::map<std::string, std::string> files;  // relative path -> bytes, in path order
  for (const auto& entry : fs::recursive_directory_iterator(argv[2])) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), argv[2]).string()] = ReadWhole(entry.path());
    }
  }
  BrokenFileSystem broken(variant);
  kestrune::lib::file::WriteBatch batch(broken);
  std::vector<kestrune::lib::file::FileWrite> pair;
  for (const auto& [path, contents] : files) {
    const kestrune::lib::file::FileWrite file{
        .path = "/etc/kubernetes/pki/" + path, .contents = contents, .mode = 0600, .context = {}};
    if (path == "sa.key" || path == "sa.pub") {
      pair.push_back(file);
      if (pair.size() < 2) continue;
    } else {
      pair = {file};
    }
    if (auto added = batch.Add(pair); !added) {
      std::fprintf(stderr, "crash_writer: %s\n", added.error().message().c_str());
      return 1;
    }
    pair.clear();
  }
  if (auto committed = batch.Commit(); !committed) {
    std::fprintf(stderr, "crash_writer: %s\n", committed.error().message().c_str());
    return 1;
  }
  return 0;
}
