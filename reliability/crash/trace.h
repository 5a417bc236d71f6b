// A recorded run's file-system operations: strace's text (strace -f -y -xx)
// read into the operations that change a tree or make it durable, each bound
// to the inode it acts on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pkg/errors/errors.h"
#include "reliability/crash/image.h"

namespace kestrune::reliability::crash {

// What an operation does.
enum class OpKind {
  // Metadata: change names, or an inode's size or mode.
  kCreate,    // a new file: `inode`, named `path` (unnamed, O_TMPFILE, when empty)
  kMkdir,     // a new directory `inode` named `path`
  kLink,      // `inode` gets the name `path` too
  kRename,    // the name `from` moves to `path`, replacing what `path` named
  kUnlink,    // the name `path` goes (a file or an empty directory)
  kChmod,     // `inode` gets `mode`
  kTruncate,  // `inode`'s bytes cut to `size`
  // Data.
  kWrite,  // `data` written into `inode` at `offset`
  // Durability: what each makes durable depends on the file system.
  kWaitWriteBack,  // sync_file_range(WAIT_BEFORE|WRITE|WAIT_AFTER): `inode`'s data on the device
  kSyncData,       // fdatasync(2) of `inode`
  kSync,           // fsync(2) of `inode` (a directory for `directory`)
};

// Whether operations of `kind` change metadata.
bool IsMetadata(OpKind kind);

// One operation as recorded.
struct Op {
  OpKind kind = OpKind::kWrite;
  std::string path = {};
  std::string from = {};
  int64_t inode = 0;
  std::string directory_path = {};  // the directory whose entries it changes, or that kSync flushes
  std::string from_directory_path = {};  // a rename's source directory
  bool directory = false;      // kSync of a directory
  mode_t mode = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string data = {};
  std::string line = {};  // what strace printed, for reports
};

// Applies `op` to `image`: what the operation does once it is on disk. An
// operation whose preconditions do not hold in `image` (a rename of a name
// it lacks) changes nothing.
void Apply(const Op& op, Image& image);

// The operations under `root` that the strace output `text` records, from the
// tree `before` (which ReadImage took before the run): every successful
// call that changes a name, a mode or bytes under `root`, or flushes a file
// or a directory there, in the order the calls returned. Inodes made during
// the run get ids after `before`'s. Fails naming the line it cannot read.
std::expected<std::vector<Op>, errors::Error> ReadTrace(std::string_view text,
                                                        const std::string& root,
                                                        const Image& before);

// The system calls strace must record for ReadTrace (its -e trace= list).
std::string_view TracedCalls();

}  // namespace kestrune::reliability::crash
