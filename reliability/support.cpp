/*
 * Turns test trees into deliveries and records what each leaves on disk. ClearTextTrees passes its
 * two tasks through InstallAlone, which resets the tree first, so neither snapshot holds files of
 * the other. InstallAlone works on the real /etc/kubernetes, so nothing else may write there
 * meanwhile.
 */
#include "reliability/support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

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
  Daemon daemon({.dir = testing::ScratchDir() + "/" + name});
  // A failed EXPECT does not return, so the snapshot is still taken and may lack files.
  EXPECT_TRUE(daemon.WaitServing(30s));
  EXPECT_TRUE(Deliver(Dial(daemon.address()), task).ok());
  return SnapshotKubernetesTree();
}

const TwoTrees& ClearTextTrees() {
  // Initialised once even when threads race here, and never deleted, so the reference stays valid
  // until exit.
  static const TwoTrees* const trees = [] {
    auto* made = new TwoTrees{
        .a = TaskOf(testing::TestTree(0), "tree-a", /*with_mtls=*/false),
        .b = TaskOf(testing::TestTree(1), "tree-b", /*with_mtls=*/false),
    };
    made->files_a = InstallAlone(made->a, "install-tree-a");
    made->files_b = InstallAlone(made->b, "install-tree-b");
    return made;
  }();
  return *trees;
}

std::vector<std::string> TemporaryFiles() {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code error;
  // A missing directory gives an empty list; an error midway ends the walk with what was found so
  // far.
  for (fs::recursive_directory_iterator it("/etc/kubernetes", error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().find(".tmp-") != std::string::npos) {
      found.push_back(it->path());
    }
  }
  return found;
}

}  // namespace kestrune::reliability
