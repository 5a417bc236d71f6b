// The file-system calls through which a WriteBatch installs its files, behind
// an interface so that a test can make any one of them fail.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kestrune::lib::file {

// The calls a WriteBatch, and a write of the tree around it (its generation's
// links and manifest, its removals), make to create, name, flush, install and
// remove files. Each
// returns 0 on success or the system error number of its failure, and has the
// meaning of the system call it is named after. The real one (below) calls
// the system; tests wrap it to make chosen calls fail.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // openat(2); the new descriptor is stored in `fd`.
  virtual int OpenAt(int dirfd, const char* path, int flags, mode_t mode, int& fd) = 0;
  // One write(2) of at most `size` bytes; the count written is stored in `written`.
  virtual int Write(int fd, const char* data, size_t size, size_t& written) = 0;
  // Starts the write-back of the file's dirty pages without waiting for it.
  virtual int StartWriteBack(int fd) = 0;
  // Waits until the file's data has been written to the device.
  virtual int WaitForWriteBack(int fd) = 0;
  // fdatasync(2): the file's data and the metadata needed to read it back on
  // stable storage.
  virtual int SyncData(int fd) = 0;
  // Gives the unnamed file open at `fd` the name `name` in the directory open
  // at `dirfd` (linkat(2) of an O_TMPFILE file).
  virtual int LinkAt(int fd, int dirfd, const char* name) = 0;
  // close(2); the descriptor is gone whatever the result.
  virtual int Close(int fd) = 0;
  // renameat(2) within the directory open at `dirfd`.
  virtual int RenameAt(int dirfd, const char* from, const char* to) = 0;
  // fsync(2), used on directories.
  virtual int Sync(int fd) = 0;
  // linkat(2) of the name `from` in the directory open at `fromdir` as
  // `to` in the one open at `todir` (either may be AT_FDCWD with a path).
  virtual int LinkNamed(int fromdir, const char* from, int todir, const char* to) = 0;
  // unlinkat(2) of the file `name` in the directory open at `dirfd`.
  virtual int UnlinkAt(int dirfd, const char* name) = 0;
  // mkdirat(2).
  virtual int MkdirAt(int dirfd, const char* name, mode_t mode) = 0;
};

// The file system itself: each call goes straight to the system.
FileSystem& RealFileSystem();

}  // namespace kestrune::lib::file
