/*
 * Handles the files inside a generation directory: copying a file that could not be linked,
 * writing the manifest, listing, deleting, and reaching paths through cached directory
 * descriptors. The manifest is written in two halves: StartManifest fills a temporary file and
 * returns its open descriptor, which FinishManifest must receive with the same directory to sync,
 * close and rename it. Other work can run between the two while the data is on its way to disk.
 */
#include "internal/pkg/file/internal/generation_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "internal/pkg/file/layout.h"
#include "internal/pkg/file/generations.h"
#include "lib/pkg/file/file.h"
#include "lib/pkg/openssl/openssl.h"

namespace kestrune::file {
namespace {

using errors::Error;

// The temporary name of the manifest in the generation directory `dir`.
std::string temporaryManifest(const std::string& dir) {
  return fmt::format("{}/.{}.tmp", dir, ManifestName);
}

}  // namespace

errors::Status CopyFile(const std::string& from, const std::string& to, lib::file::FileSystem& fs) {
  auto read = lib::file::ReadRegularFile(from, MaxTreeFileSize);
  if (!read) return std::unexpected(read.error());
  // An empty optional means the file is absent, which a copy has to report as an error.
  if (!*read) return std::unexpected(Error::FromErrno("open", from, ENOENT));
  const mode_t mode = (*read)->status.st_mode & 07777;
  auto written = lib::file::WriteFile(to, (*read)->contents, mode, fs);
  // Wiped before the write's result is looked at, so the contents are cleared on failure too.
  lib::openssl::Wipe((*read)->contents.data(), (*read)->contents.size());
  if (!written) return written;
  // Load compares the kept file's modification time with the manifest's; without this the copy
  // would count as changed.
  const std::array<struct timespec, 2> times = {(*read)->status.st_atim, (*read)->status.st_mtim};
  if (::chmod(to.c_str(), mode) != 0 || ::utimensat(AT_FDCWD, to.c_str(), times.data(), 0) != 0) {
    return std::unexpected(Error::FromErrno("chmod", to, errno));
  }
  return {};
}

errors::Result<int> StartManifest(const std::string& dir, std::string_view text,
                                  lib::file::FileSystem& fs) {
  const std::string temporary = temporaryManifest(dir);
  int fd = -1;
  if (const int err = fs.OpenAt(AT_FDCWD, temporary.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600, fd);
      err != 0) {
    return std::unexpected(Error::FromErrno("open", temporary, err));
  }
  // A write may take only part of the text: if 60 of 100 bytes go out, the next round starts at
  // byte 60.
  while (!text.empty()) {
    size_t written = 0;
    const int err = fs.Write(fd, text.data(), text.size(), written);
    if (err == EINTR) continue;
    if (err != 0) {
      fs.Close(fd);
      return std::unexpected(Error::FromErrno("write", temporary, err));
    }
    text.remove_prefix(written);
  }
  (void)fs.StartWriteBack(fd);  // the wait does it otherwise
  return fd;
}

// Takes over `fd` and closes it on success and failure alike; the first error is the one returned.
errors::Status FinishManifest(const std::string& dir, int fd, bool flush,
                              lib::file::FileSystem& fs) {
  const std::string temporary = temporaryManifest(dir);
  errors::Status finished;
  if (const int err = flush ? fs.SyncData(fd) : fs.WaitForWriteBack(fd); err != 0) {
    finished = std::unexpected(Error::FromErrno("sync", temporary, err));
  }
  if (const int err = fs.Close(fd); err != 0 && finished) {
    finished = std::unexpected(Error::FromErrno("close", temporary, err));
  }
  const std::string path = fmt::format("{}/{}", dir, ManifestName);
  // Without a journal, the links of the kept files are flushed before the
  // manifest names them: a manifest is never there without its files.
  if (finished && flush) finished = lib::file::SyncDirectory(dir, fs);
  if (finished) {
    if (const int err = fs.RenameAt(AT_FDCWD, temporary.c_str(), path.c_str()); err != 0) {
      finished = std::unexpected(Error::FromErrno("rename", temporary, err));
    }
  }
  return finished;
}

std::vector<std::string> DirectoryEntries(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened reads as an empty one.
  if (fd < 0) return {};
  std::vector<std::string> names = lib::file::ListDirectory(fd);
  ::close(fd);
  return names;
}

bool RemoveGenerationDir(const std::string& dir) {
  ::unlink(fmt::format("{}/{}", dir, ManifestName).c_str());
  // A generation holds files only: each is unlinked by name, without asking
  // its kind first; anything else is left to remove_all.
  if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      fd >= 0) {
    for (const std::string& file : lib::file::ListDirectory(fd)) ::unlinkat(fd, file.c_str(), 0);
    ::close(fd);
  }
  // Succeeds only once the directory is empty. A directory that was never there also ends in true,
  // since remove_all does not count that as an error.
  if (::rmdir(dir.c_str()) == 0) return true;
  std::error_code failed;
  std::filesystem::remove_all(dir, failed);
  return !failed;
}

Directories::~Directories() {
  for (const auto& [path, fd] : open_) {
    if (fd >= 0) ::close(fd);
  }
}

// The descriptor stays owned by this object, so callers must not close it or use it after
// destruction. A failed open is remembered as well and is not retried.
int Directories::Of(const std::string& path) {
  for (const auto& [known, fd] : open_) {
    if (known == path) return fd;
  }
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  open_.emplace_back(path, fd);
  return fd;
}

std::pair<int, std::string> Directories::Split(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/a/b" splits into the descriptor of "/a" and "b"; "b", "/b" and "a/" stay whole, relative to
  // AT_FDCWD.
  if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) {
    return {AT_FDCWD, path};
  }
  const int fd = Of(path.substr(0, slash));
  if (fd < 0) return {AT_FDCWD, path};
  return {fd, path.substr(slash + 1)};
}

}  // namespace kestrune::file
