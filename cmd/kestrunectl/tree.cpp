#include "cmd/kestrunectl/tree.h"

#include <utility>

#include "internal/pkg/file/layout.h"
#include "lib/pkg/file/file.h"

namespace kestrune::ctl {
namespace {

// The bytes field of `task` that `file` is delivered in.
std::string* mutableFieldOf(MasterPKITask& task, const file::LayoutFile& file) {
  const auto* field = MasterPKITask::descriptor()->FindFieldByName(std::string(file.field));
  return task.GetReflection()->MutableString(&task, field);
}

// Reads the whole file at `path` into `out`. Returns false with `out`
// untouched when the file does not exist.
errors::Result<bool> readTreeFile(const std::string& path, std::string& out) {
  auto file = lib::file::ReadRegularFile(path, kMaxTreeFileSize);
  if (!file) return std::unexpected(file.error());
  if (!file->has_value()) return false;
  out = std::move((*file)->contents);
  return true;
}

}  // namespace

errors::Result<MasterPKITask> ReadTask(const std::string& dir) {
  if (auto isDir = lib::file::RequireDirectory(dir); !isDir) {
    return std::unexpected(isDir.error());
  }
  MasterPKITask task;
  size_t found = 0;
  for (const file::LayoutFile& file : file::LayoutFiles()) {
    if (file.field.empty()) continue;
    std::string path = dir;
    if (!path.ends_with('/')) path += '/';
    path += file.path;
    auto read = readTreeFile(path, *mutableFieldOf(task, file));
    if (!read) return std::unexpected(read.error());
    if (*read) ++found;
  }
  if (found == 0) {
    return std::unexpected(errors::Errorf("no file of a PKI tree found in {}", dir));
  }
  return task;
}

}  // namespace kestrune::ctl
