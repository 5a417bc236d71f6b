// Power cuts at every point of a real delivery, of a delivery that fails
// halfway and of a real rollback: the file-system calls of the daemon and of
// kestrunectl are recorded with strace on a real ext4 (ordered journal) and
// ext2 (no journal), every state a power cut may leave is computed under the
// file system's persistence model, written back under /etc/kubernetes and
// checked with what the daemon offers: the tree, its generations, a
// rollback of the newest, the daemon's start and kestrunectl check.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <filesystem>
#include <iostream>
#include <set>

#include "internal/pkg/file/generations.h"
#include "internal/pkg/file/rollback.h"
#include "lib/pkg/file/file.h"
#include "reliability/crash/check.h"
#include "reliability/crash/explorer.h"
#include "reliability/crash/record.h"
#include "reliability/support.h"
#include "testing/daemon_fixture.h"
#include "testing/private_tree.h"

namespace kestrune::reliability::crash {
namespace {

using namespace std::chrono_literals;

constexpr char kRoot[] = "/etc/kubernetes";
constexpr char kPKI[] = "/etc/kubernetes/pki";

// What one recorded run did, and what its crash states must show.
struct Scenario {
  std::string name = {};
  Recording run = {};
  TreeExpectation tree = {};
  int64_t generation = 0;  // the one the run made, if any
};

Scenario ScenarioOf(std::string name, errors::Result<Recording> recorded) {
  Scenario scenario{.name = std::move(name)};
  EXPECT_TRUE(recorded) << scenario.name << ": " << recorded.error().message();
  if (!recorded) return scenario;
  scenario.run = std::move(*recorded);
  scenario.tree = ExpectationOf(kPKI, scenario.run.before, scenario.run.after, scenario.run.ops,
                                {{"sa.key", "sa.pub"},
                                 {"mtls/mtls-server-masters.crt", "mtls/mtls-server-masters.key"}});
  const std::string generations = std::string(file::GenerationsDir) + "/";
  for (const Op& op : scenario.run.ops) {
    if (op.kind == OpKind::kMkdir && op.path.starts_with(generations)) {
      scenario.generation = std::stoll(op.path.substr(generations.size()));
    }
  }
  return scenario;
}

// Mounts a fresh file system that `mkfs` makes on /etc/kubernetes.
bool MountFresh(const std::string& mkfs) {
  const std::string image = testing::ScratchDir() + "/fs.img";
  std::filesystem::remove(image);
  const std::string make = fmt::format(
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin; truncate -s 64M {0} && {1} {0} >/dev/null 2>&1 && "
      "mount -o loop {0} {2}",
      image, mkfs, kRoot);
  return std::system(make.c_str()) == 0 && ::chmod(kRoot, 0755) == 0;
}

// Every generation listed is whole, and rolling back the newest works; the
// run's own puts back the tree before it.
std::vector<std::string> CheckGenerations(const Scenario& scenario) {
  file::GenerationStore store;
  auto lock = store.LockTree();
  if (!lock) return {lock.error().message()};
  auto listed = store.List();
  if (!listed) return {"generations: " + listed.error().message()};
  std::vector<std::string> problems;
  for (const file::Generation& generation : *listed) {
    if (auto loaded = store.Load(generation.Number); !loaded) {
      problems.push_back(fmt::format("generation {} is listed but {}", generation.Number,
                                     loaded.error().message()));
    }
  }
  if (listed->empty() || !problems.empty()) return problems;
  const int64_t newest = listed->front().Number;
  file::PlanFailure failure;
  auto plan = file::PlanRollback(store, newest, /*force=*/true, failure);
  if (!plan) return {fmt::format("rollback to {}: {}", newest, plan.error().message())};
  auto rolled = file::Rollback(store, *plan, {.Kind = "rollback", .TaskID = "crash-check",
                                              .Client = {}, .Result = {}});
  if (!rolled) return {fmt::format("rollback to {}: {}", newest, rolled.error().message())};
  auto now = ReadImage(kRoot);
  if (newest == scenario.generation && now && TreeFilesOf(*now, kPKI) != scenario.tree.before) {
    problems.push_back(
        fmt::format("rolling back generation {} does not give the tree before it", newest));
  }
  return problems;
}

// What the checks of a state read of it: the tree's files (temporary ones
// included) with their modes, each generation that has a manifest by its
// manifest and the names it holds, and whether the run had returned. States
// that agree on it are checked once.
std::string CheckedPart(const CrashState& state) {
  const std::string pki = std::string(kPKI) + "/";
  const std::string generations = std::string(file::GenerationsDir) + "/";
  std::string key = state.after_run ? "returned\n" : "running\n";
  for (const auto& [path, id] : state.image.names) {
    const Inode& inode = state.image.inodes.at(id);
    if (path.starts_with(pki)) {
      key += fmt::format("{} {:o} {}\n", path, inode.mode, inode.data);
      continue;
    }
    if (!path.starts_with(generations)) continue;
    const std::string dir = path.substr(0, path.find('/', generations.size()));
    if (!state.image.names.contains(fmt::format("{}/{}", dir, file::ManifestName))) continue;
    key += path.ends_with(file::ManifestName) ? fmt::format("{} {}\n", path, inode.data) : path + "\n";
  }
  return key;
}

class CrashTest : public testing::DaemonTest {
 protected:
  // The daemon's start on the tree as it is: it must start and stop
  // cleanly; then kestrunectl check must come to a verdict.
  std::vector<std::string> CheckStarts() {
    std::vector<std::string> problems;
    {
      Daemon daemon({.dir = Dir() + "/check"});
      if (!daemon.WaitUntilAccepting(30s)) {
        return {"the daemon does not start: " + daemon.Diagnostics()};
      }
      if (!testing::ExitedWith(daemon.Stop(), 0)) problems.push_back("the daemon does not stop");
    }
    auto checked = RunCommand({KESTRUNECTL, "check"});
    if (!checked || !WIFEXITED(*checked) || WEXITSTATUS(*checked) > 2) {
      problems.push_back("kestrunectl check comes to no verdict");
    }
    return problems;
  }

  // Checks every crash state of `scenario` under `model`. The daemon
  // starts on at most `starts` of them, spread over the run; on the others
  // what it does first at start (completing groups of files cut short) is
  // done here.
  void Explore(const Scenario& scenario, Model model, size_t starts) {
    const std::vector<CrashState> states = CrashStates(scenario.run.before, scenario.run.ops, model);
    size_t failed = 0;
    std::set<std::string> checked;
    size_t started = 0;
    for (size_t i = 0; i < states.size(); ++i) {
      const CrashState& state = states[i];
      if (!checked.insert(CheckedPart(state)).second) continue;
      testing::ResetKubernetesTree();
      if (auto written = WriteImage(state.image, kRoot); !written) {
        ADD_FAILURE() << written.error().message();
        return;
      }
      std::vector<std::string> problems;
      if ((checked.size() - 1) % (states.size() / starts + 1) == 0) {
        ++started;
        problems = CheckStarts();
      } else if (auto completed = lib::file::CompleteInterruptedGroups(kPKI); !completed) {
        problems.push_back(completed.error().message());
      }
      auto now = ReadImage(kRoot);
      if (!now) problems.push_back(now.error().message());
      for (auto& problem : TreeProblems(scenario.tree, now.value_or(Image{}), state.after_run)) {
        problems.push_back(std::move(problem));
      }
      for (auto& problem : CheckGenerations(scenario)) problems.push_back(std::move(problem));
      if (!problems.empty() && ++failed <= 5) {
        std::string text;
        for (const auto& problem : problems) text += "\n  " + problem;
        ADD_FAILURE() << scenario.name << ", " << NameOf(model) << ": state " << i << " ("
                      << state.how << "):" << text;
      }
    }
    std::cout << "[crash states] " << scenario.name << ", " << NameOf(model) << ": "
              << scenario.run.ops.size() << " calls recorded, " << states.size()
              << " distinct states, " << checked.size()
              << " checked (the others read the same by every check), the daemon started on "
              << started << ", " << failed
              << " broke the property\n";
    EXPECT_EQ(failed, 0u) << scenario.name << ", " << NameOf(model);
  }

  // Records the three runs on a fresh file system made by `mkfs`: a
  // delivery of tree 1 with mTLS material over tree 0, one of tree 2 that
  // fails at etcd/server.crt, and kestrunectl's rollback of that one.
  std::vector<Scenario> RecordRuns(const std::string& mkfs) {
    std::vector<Scenario> runs;
    if (!MountFresh(mkfs)) return runs;
    const std::string trace = testing::ScratchDir() + "/run.trace";
    {
      auto daemon = Start();
      const auto channel = testing::Dial(daemon->address());
      EXPECT_TRUE(testing::Deliver(channel, TaskOf(testing::TestTree(0), "tree-0")).ok());
      const auto deliver = [&](const MasterPKITask& task, bool written) {
        return Record(kRoot, trace, [&] {
          return TraceProcess(daemon->pid(), trace, [&] {
            EXPECT_EQ(testing::Deliver(channel, task).ok(), written) << task.task_id();
          });
        });
      };
      runs.push_back(ScenarioOf("delivery", deliver(TaskOf(testing::TestTree(1), "tree-1"), true)));
      MasterPKITask failing = TaskOf(testing::TestTree(2), "tree-2-failing");
      failing.set_etcd_server_cert(testing::TestTree(2).Document("proxy.crt"));
      runs.push_back(ScenarioOf("failed delivery", deliver(failing, false)));
      Stop(*daemon);
    }
    const std::string config = Dir() + "/kestrune.yaml";
    runs.push_back(ScenarioOf("rollback", Record(kRoot, trace, [&]() -> errors::Status {
      auto status = TraceCommand({KESTRUNECTL, "rollback", "--config", config}, trace);
      if (!status) return std::unexpected(status.error());
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
      return {};
    })));
    ::umount2(kRoot, MNT_DETACH);
    return runs;
  }
};

TEST_F(CrashTest, EveryStateAPowerCutLeavesIsAWholeTreeWithItsGenerations) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the writer's calls are the same under the sanitizers; the normal build explores them";
#endif
  for (const auto& [mkfs, model] : {std::pair{"mkfs.ext4 -q -F", Model::kOrderedJournal},
                                    std::pair{"mkfs.ext2 -q -F", Model::kNoJournal}}) {
    SCOPED_TRACE(mkfs);
    testing::ResetKubernetesTree();
    const std::vector<Scenario> runs = RecordRuns(mkfs);
    // Loop devices are what a machine without them lacks; say so, as the
    // batch's own file-system cases do.
    if (runs.empty()) GTEST_SKIP() << "cannot make a file system on a loop device with " << mkfs;
    ASSERT_EQ(runs.size(), 3u);
    ASSERT_FALSE(HasFatalFailure());
    for (const Scenario& run : runs) {
      EXPECT_FALSE(run.run.ops.empty()) << run.name;
      Explore(run, model, /*starts=*/12);
    }
  }
}

}  // namespace
}  // namespace kestrune::reliability::crash
