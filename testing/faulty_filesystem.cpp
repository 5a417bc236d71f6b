/*
 * Sends each file-system call through Run, which counts it by kind, answers EIO for a chosen one
 * and logs it when it succeeds. The real call sits in a lambda that Run skips for a chosen fault,
 * so such a call leaves the disk untouched; Close alone does its work beforehand. Waits and syncs
 * share one counter: after one wait, the first sync is number 1 of kFlushData.
 */
#include "testing/faulty_filesystem.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>

namespace kestrune::testing {
namespace {

using Call = FileSystemCall;

// The path of the file open at `fd`.
std::string pathOf(int fd) {
  // Asks the kernel for the descriptor's path through its link in /proc; read_symlink throws when
  // `fd` isn't open.
  return std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd)).string();
}

}  // namespace

std::string_view NameOf(FileSystemCall call) {
  // Indexed by the enum's value, so the order must match the enum: kFlushData is 3 and finds
  // "flush data". A new kind needs its name at the same place and a larger array.
  static constexpr std::array<std::string_view, 11> kNames = {
      "open",     "write",    "start write-back", "flush data", "link", "close",
      "rename",   "sync dir", "link name",        "unlink",     "mkdir"};
  return kNames[static_cast<size_t>(call)];
}

int FaultyFileSystem::OpenAt(int dirfd, const char* path, int flags, mode_t mode, int& fd) {
  return Run(Call::kOpen, {}, [&] { return real_.OpenAt(dirfd, path, flags, mode, fd); });
}

int FaultyFileSystem::Write(int fd, const char* data, size_t size, size_t& written) {
  return Run(Call::kWrite, {}, [&] { return real_.Write(fd, data, size, written); });
}

int FaultyFileSystem::StartWriteBack(int fd) {
  return Run(Call::kStartWriteBack, {}, [&] { return real_.StartWriteBack(fd); });
}

int FaultyFileSystem::WaitForWriteBack(int fd) {
  return Run(Call::kFlushData, "wait", [&] { return real_.WaitForWriteBack(fd); });
}

int FaultyFileSystem::SyncData(int fd) {
  return Run(Call::kFlushData, "sync", [&] { return real_.SyncData(fd); });
}

int FaultyFileSystem::LinkAt(int fd, int dirfd, const char* name) {
  return Run(Call::kLink, {}, [&] { return real_.LinkAt(fd, dirfd, name); });
}

int FaultyFileSystem::Close(int fd) {
  // Closes before Run decides on a fault; inside the lambda, a chosen failure would leak the
  // descriptor.
  const int err = real_.Close(fd);
  return Run(Call::kClose, {}, [&] { return err; });
}

int FaultyFileSystem::RenameAt(int dirfd, const char* from, const char* to) {
  return Run(Call::kRename, to, [&] { return real_.RenameAt(dirfd, from, to); });
}

int FaultyFileSystem::Sync(int fd) {
  return Run(Call::kSyncDir, pathOf(fd), [&] { return real_.Sync(fd); });
}

int FaultyFileSystem::LinkNamed(int fromdir, const char* from, int todir, const char* to) {
  return Run(Call::kLinkName, to, [&] { return real_.LinkNamed(fromdir, from, todir, to); });
}

int FaultyFileSystem::UnlinkAt(int dirfd, const char* name) {
  return Run(Call::kUnlink, name, [&] { return real_.UnlinkAt(dirfd, name); });
}

int FaultyFileSystem::MkdirAt(int dirfd, const char* name, mode_t mode) {
  return Run(Call::kMkdir, name, [&] { return real_.MkdirAt(dirfd, name, mode); });
}

}  // namespace kestrune::testing
