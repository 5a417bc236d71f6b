#include "reliability/support.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/clients.h"
#include "testing/daemon.h"
#include "testing/private_tree.h"
#include "testing/testpki_task.h"

namespace kestrune::reliability {

using namespace std::chrono_literals;

MasterPKITask TaskOf(const testing::TestPKITree& tree, const std::string& task_id, bool with_mtls) {
  MasterPKITask task = testing::ToMasterPKITask(tree, /*newPKITree=*/true, with_mtls);
  task.set_task_id(task_id);
  return task;
}

Tree InstallAlone(const MasterPKITask& task, const std::string& name) {
  testing::ResetKubernetesTree();
  testing::Daemon daemon({.dir = testing::ScratchDir() + "/" + name});
  EXPECT_TRUE(daemon.WaitServing(30s));
  EXPECT_TRUE(testing::Deliver(testing::Dial(daemon.address()), task).ok());
  return testing::SnapshotKubernetesTree();
}

std::vector<std::string> TemporaryFiles() {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it("/etc/kubernetes", error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().find(".tmp-") != std::string::npos) {
      found.push_back(it->path());
    }
  }
  return found;
}

}  // namespace kestrune::reliability
