#include "testing/testpki_task.h"

#include <utility>

#include "internal/pkg/file/layout.h"
#include "testing/files.h"

namespace kestrune::testing {
namespace {

using Task = ::kestrune::MasterPKITask;

// The bytes field of the task that `file` is delivered in.
const google::protobuf::FieldDescriptor& FieldOf(const file::LayoutFile& file) {
  return *Task::descriptor()->FindFieldByName(std::string(file.field));
}

}  // namespace

Task ToMasterPKITask(const TestPKITree& tree, bool newPKITree, bool withMtls) {
  Task task;
  task.set_new_pki_tree(newPKITree);
  for (const file::LayoutFile& file : file::LayoutFiles()) {
    if (file.field.empty() || (file.dir == file::TreeDir::kMTLS && !withMtls)) continue;
    task.GetReflection()->SetString(&task, &FieldOf(file), tree.Document(file.path));
  }
  return task;
}

std::map<std::string, std::string> ExpectedFiles(const Task& task) {
  std::map<std::string, std::string> files;
  for (const file::LayoutFile& file : file::LayoutFiles()) {
    if (file.field.empty()) continue;
    std::string contents = task.GetReflection()->GetString(task, &FieldOf(file));
    if (!contents.empty()) files.emplace(file.path, std::move(contents));
  }
  return files;
}

std::vector<std::string> FilesNotMatching(const std::map<std::string, std::string>& expected) {
  std::vector<std::string> differing;
  for (const auto& [name, contents] : expected) {
    if (ReadFile("/etc/kubernetes/pki/" + name) != contents) differing.push_back(name);
  }
  return differing;
}

}  // namespace kestrune::testing
