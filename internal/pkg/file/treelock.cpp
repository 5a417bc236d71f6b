#include "internal/pkg/file/treelock.h"

#include <utility>

namespace kestrune::file {

TreeLock::TreeLock(const GenerationStore& store) : store_(store) {}

errors::Result<TreeLock::Held> TreeLock::ForWrite() {
  Held held;
  held.process_ = std::unique_lock(mu_);
  if (store_.Keep() > 0) {
    if (auto file = store_.LockTree(); file) {
      held.file_ = std::move(*file);
      return held;
    }
    // A store that cannot be made (its directory damaged, the disk full)
    // does not keep the write from going ahead under the lock file, if
    // there is one: the write steps around it as around its generation.
  }
  auto file = store_.LockTreeIfKept();
  if (!file) return std::unexpected(file.error());
  held.file_ = std::move(*file);
  return held;
}

TreeLock::Held TreeLock::ForRead() {
  Held held;
  held.process_ = std::shared_lock(mu_);
  if (auto file = store_.LockTreeIfKept(/*shared=*/true); file) held.file_ = std::move(*file);
  return held;
}

}  // namespace kestrune::file
