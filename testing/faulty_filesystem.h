// Test support: a file system for a WriteBatch that makes chosen calls fail
// and logs the calls that reached the system.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/pkg/file/filesystem.h"

namespace kestrune::testing {

// The kinds of call of lib::file::FileSystem, as a fault names them; the
// wait for a write-back and fdatasync are both kFlushData.
enum class FileSystemCall {
  kOpen,
  kWrite,
  kStartWriteBack,
  kFlushData,
  kLink,
  kClose,
  kRename,
  kSyncDir,
  kLinkName,  // a hard link of a name (a generation keeping a file)
  kUnlink,
  kMkdir
};

// The name of `call` in words: "open", "write", "start write-back", "flush
// data", "link", "close", "rename", "sync dir", "link name", "unlink" or
// "mkdir".
std::string_view NameOf(FileSystemCall call);

// The real file system, but for the calls chosen to fail (with EIO), and a
// log of the calls that reached the system.
class FaultyFileSystem final : public lib::file::FileSystem {
 public:
  // Makes the `nth` call (from 0) of the kind `call` fail.
  void FailAt(FileSystemCall call, int nth) { faults_.insert({call, nth}); }

  // Every call made, in order, with the directory flushed for kSyncDir, the
  // new name for kRename, kLinkName, kUnlink and kMkdir, and for kFlushData
  // "wait" (for the write-back) or "sync" (fdatasync).
  struct Event {
    FileSystemCall call;
    std::string subject;
  };
  // The calls that succeeded so far, in order.
  const std::vector<Event>& events() const { return events_; }

  // Each call of lib::file::FileSystem: EIO when it is a call chosen to fail,
  // else the real one's result.
  int OpenAt(int dirfd, const char* path, int flags, mode_t mode, int& fd) override;
  int Write(int fd, const char* data, size_t size, size_t& written) override;
  int StartWriteBack(int fd) override;
  int WaitForWriteBack(int fd) override;
  int SyncData(int fd) override;
  int LinkAt(int fd, int dirfd, const char* name) override;
  // A failed close still releases the descriptor.
  int Close(int fd) override;
  int RenameAt(int dirfd, const char* from, const char* to) override;
  int Sync(int fd) override;
  int LinkNamed(int fromdir, const char* from, int todir, const char* to) override;
  int UnlinkAt(int dirfd, const char* name) override;
  int MkdirAt(int dirfd, const char* name, mode_t mode) override;

 private:
  template <class Real>
  int Run(FileSystemCall call, std::string subject, Real&& real) {
    const int nth = counts_[call]++;
    if (faults_.contains({call, nth})) return EIO;
    const int err = real();
    if (err == 0) events_.push_back({call, std::move(subject)});
    return err;
  }

  lib::file::FileSystem& real_ = lib::file::RealFileSystem();
  std::set<std::pair<FileSystemCall, int>> faults_;
  std::map<FileSystemCall, int> counts_;
  std::vector<Event> events_;
};

}  // namespace kestrune::testing
