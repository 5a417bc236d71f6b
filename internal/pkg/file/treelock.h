// The lock of the tree. A writer of the tree (a delivery, a rollback) holds it
// alone; a reader that judges the tree (the metrics' inspection at scrape
// time) shares it with other readers, so that it never sees a write half
// done: a new key beside the old certificate. Within one process it is a
// reader/writer mutex; between processes (the daemon and kestrunectl) an
// flock(2) of TreeLockFile.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "internal/pkg/file/generations.h"
#include "lib/pkg/errors/errors.h"
#include "lib/pkg/file/lock.h"

namespace kestrune::file {

class TreeLock {
 public:
  // The tree lock of `store`'s tree (its lock file: GenerationStore::LockTree).
  explicit TreeLock(const GenerationStore& store);
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;

  // The lock held, released when destroyed.
  class Held {
   public:
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) noexcept = default;

   private:
    friend class TreeLock;
    Held() = default;

    // Taken first and released last: the process's own.
    std::variant<std::monostate, std::unique_lock<std::shared_mutex>,
                 std::shared_lock<std::shared_mutex>>
        process_;
    std::optional<lib::file::FileLock> file_;
  };

  // Takes the lock for a write, waiting for every other holder. When the
  // store keeps generations, its directories and lock file are created first
  // (when they cannot be, the lock file is taken where it exists, as below);
  // otherwise the file lock is taken only where the file exists (another
  // writer made it), so that a daemon that keeps none leaves the file system
  // as it was. Fails with "unable to lock the PKI tree: <cause>".
  errors::Result<Held> ForWrite();

  // Takes the lock for reading the tree, beside other readers, waiting for a
  // writer. Creates nothing. Best effort: when the file lock cannot be
  // taken, the process's own alone.
  Held ForRead();

 private:
  const GenerationStore& store_;
  std::shared_mutex mu_;
};

}  // namespace kestrune::file
