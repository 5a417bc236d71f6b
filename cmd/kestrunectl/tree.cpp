/*
 * Turns a directory into one delivery message: ReadTask walks the layout table, reads each file
 * that has a field name and has setField store its contents through protobuf reflection, so the
 * table decides which file fills which field.
 */
#include "cmd/kestrunectl/tree.h"

#include <utility>

#include "internal/pkg/file/layout.h"
#include "lib/pkg/file/file.h"

namespace kestrune::ctl {
namespace {

// Puts `contents` into the bytes field of `task` that `file` is delivered in.
void setField(MasterPKITask& task, const file::LayoutFile& file, std::string contents) {
  // FindFieldByName returns null for an unknown name, so a non-empty name in the layout must match
  // a string field of the message.
  const auto* field = MasterPKITask::descriptor()->FindFieldByName(std::string(file.field));
  task.GetReflection()->SetString(&task, field, std::move(contents));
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
    auto read = lib::file::ReadRegularFile(path, kMaxTreeFileSize);
    if (!read) return std::unexpected(read.error());
    if (!read->has_value()) continue;
    setField(task, file, std::move((*read)->contents));
    ++found;
  }
  if (found == 0) {
    return std::unexpected(errors::Errorf("no file of a PKI tree found in {}", dir));
  }
  return task;
}

}  // namespace kestrune::ctl
