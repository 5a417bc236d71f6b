// Faults against the real kestrune binary in a private mount namespace: a
// process killed at random moments while deliveries stream in, a full and a
// read-only file system under the tree, a log that cannot be written, and a
// systemctl that hangs, dies or is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "internal/pkg/file/generations.h"
#include "internal/pkg/file/rollback.h"
#include "lib/pkg/file/file.h"
#include "reliability/support.h"
#include "testing/daemon_fixture.h"
#include "testing/private_tree.h"

namespace kestrune::reliability {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kTreeError[] = "unable to write PKI tree on the filesystem: ";

// Writes into `path` until the file system holding it is full.
void fillUp(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  setvbuf(file, nullptr, _IONBF, 0);
  const std::string block(4096, 'x');
  while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
  }
  std::fwrite(block.data(), 1, 1, file);  // the last partial page
  std::fclose(file);
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Every file of `tree` but `except`.
Tree without(Tree tree, const std::vector<std::string>& except) {
  for (const auto& path : except) tree.erase(path);
  return tree;
}

// The files of a new tree without mTLS material, in the order a delivery
// writes them.
std::vector<std::string> writeOrder() {
  std::vector<std::string> order;
  for (const char* name :
       {"ca.crt", "front-proxy-ca.crt", "etcd/ca.crt", "cilium/ca.crt", "ca.key",
        "front-proxy-ca.key", "etcd/ca.key", "cilium/ca.key", "sa.key", "sa.pub"}) {
    order.push_back(std::string("/etc/kubernetes/pki/") + name);
  }
  const std::vector<std::string> components = {"apiserver",
                                               "controller-manager",
                                               "scheduler",
                                               "proxy",
                                               "admin",
                                               "apiserver-kubelet-client",
                                               "front-proxy-client",
                                               "etcd/server",
                                               "etcd/peer",
                                               "etcd/healthcheck-client",
                                               "apiserver-etcd-client",
                                               "cilium/hubble-base",
                                               "cilium/hubble-relay"};
  for (const char* extension : {".crt", ".key"}) {
    for (const std::string& name : components) {
      order.push_back("/etc/kubernetes/pki/" + name + extension);
    }
  }
  return order;
}

// How many times, walking `order`, the version of the file changes between
// the trees `a` and `b`: a delivery cut short replaces a prefix of its files,
// so the tree on disk changes version at most once.
int versionChanges(const Tree& tree, const Tree& a, const std::vector<std::string>& order) {
  int changes = 0;
  std::optional<bool> previous;
  for (const std::string& path : order) {
    const bool from_a = tree.at(path) == a.at(path);
    if (previous && *previous != from_a) ++changes;
    previous = from_a;
  }
  return changes;
}

// How `tree` stands against the trees `a` and `b`: each file that is from
// neither, missing or extra, and how many are from each.
std::string describeAgainst(const Tree& tree, const Tree& a, const Tree& b) {
  std::string text;
  int from_a = 0;
  int from_b = 0;
  for (const auto& [path, contents] : tree) {
    if (!a.contains(path)) {
      text += " extra " + path + ";";
    } else if (contents == a.at(path)) {
      ++from_a;
    } else if (contents == b.at(path)) {
      ++from_b;
    } else {
      text += " neither " + path + ";";
    }
  }
  for (const auto& [path, contents] : a) {
    if (!tree.contains(path)) text += " missing " + path + ";";
  }
  return std::to_string(from_a) + " from a, " + std::to_string(from_b) + " from b;" + text;
}

// What the rollbacks of checkGenerationsAfterKill replaced, by the number of
// the generation each kept: the tree a kill left, torn or whole.
using RolledBackTrees = std::map<int64_t, Tree>;

// The generations kept under the tree after a kill: every one with a
// manifest is whole, and putting the newest listed back gives the tree
// before its write: a whole tree when that write was a delivery (the one
// before the delivery the kill cut short, or before the last one when the
// kill left nothing installed), so a write's files are never there without
// their generation; the tree an earlier kill left when it was one of these
// rollbacks (a delivery that changes nothing keeps no generation, so the
// newest may be one). The tree is left rolled back; returns whether the
// newest was such a rollback.
bool checkGenerationsAfterKill(const Tree& a, const Tree& b, RolledBackTrees& rolled_back) {
  file::GenerationStore store;
  auto lock = store.LockTree();
  EXPECT_TRUE(lock) << lock.error().message();
  if (!lock) return false;
  // As the daemon's start does first: a group the kill cut short is
  // completed, and sa.key is never left beside the other tree's sa.pub.
  auto completed = lib::file::CompleteInterruptedGroups(std::string(file::PKITreeDir));
  EXPECT_TRUE(completed) << completed.error().message();
  const Tree whole = SnapshotKubernetesTree();
  const std::string key = std::string(file::PKITreeDir) + "/sa.key";
  const std::string pub = std::string(file::PKITreeDir) + "/sa.pub";
  EXPECT_EQ(whole.at(key) == a.at(key), whole.at(pub) == a.at(pub))
      << "sa.key and sa.pub are from different trees after a kill";
  for (const auto& entry : fs::directory_iterator(file::GenerationsDir)) {
    if (!entry.is_directory()) continue;
    if (!fs::exists(entry.path() / std::string(file::ManifestName))) continue;  // unfinished
    const int64_t number = std::stoll(entry.path().filename().string());
    auto loaded = store.Load(number);
    EXPECT_TRUE(loaded) << loaded.error().message();
  }
  auto listed = store.List();
  EXPECT_TRUE(listed && !listed->empty());
  if (!listed || listed->empty()) return false;
  const file::Generation& newest = listed->front();
  const Tree killed = without(SnapshotKubernetesTree(), TemporaryFiles());
  std::string kept;
  for (const file::Generation& generation : *listed) {
    kept += " " + std::to_string(generation.Number) + " (" + generation.Origin.Kind + ", " +
            generation.Origin.Result + ", " + std::to_string(generation.Files.size()) +
            " files)";
  }
  const bool was_rollback = rolled_back.contains(newest.Number);
  // The first delivery into the empty tree created every file: the tree
  // before it is empty, and a rollback removes them only when forced. The
  // newest is that one when the kill came before the second delivery kept
  // its generation.
  const bool first = !was_rollback && std::ranges::all_of(newest.Files, [](const auto& file) {
    return file.Change == file::FileChange::kCreated;
  });
  file::PlanFailure failure;
  auto plan = file::PlanRollback(store, newest.Number, /*force=*/first, failure);
  EXPECT_TRUE(plan) << plan.error().message();
  if (!plan) return false;
  auto rolled = file::Rollback(store, *plan, {.Kind = "rollback", .TaskID = "check", .Client = {},
                                              .Result = {}});
  EXPECT_TRUE(rolled) << rolled.error().message();
  if (!rolled) return false;
  const Tree back = SnapshotKubernetesTree();
  const bool expected = was_rollback ? back == rolled_back.at(newest.Number)
                        : first      ? back.empty()
                                     : back == a || back == b;
  EXPECT_TRUE(expected) << "generation " << newest.Number << " (" << newest.Origin.Kind
                        << ") does not put back the tree before its write: "
                        << describeAgainst(back, a, b) << "\nafter the kill: "
                        << describeAgainst(killed, a, b) << "\ngenerations:" << kept;
  if (*rolled != 0) rolled_back[*rolled] = killed;
  return was_rollback;
}

class FaultTest : public testing::DaemonTest {
 protected:
  // Runs once for the whole program (SystemctlTest derives from FaultTest).
  static void SetUpTestSuite() {
    DaemonTest::SetUpTestSuite();
    ClearTextTrees();
  }

  static DaemonOpts opts(const std::string& name) {
    return {.dir = testing::ScratchDir() + "/" + name, .debug = true};
  }
};

int killRounds() {
  const char* rounds = std::getenv("KESTRUNE_KILL_ROUNDS");
  return rounds != nullptr ? std::atoi(rounds) : 40;
}

// A kill between naming a temporary file and renaming it over its target
// leaves that file behind; the next write of the target removes it.
TEST_F(FaultTest, KillNineDuringDeliveriesLeavesEveryFileWhole) {
  ASSERT_EQ(ClearTextTrees().files_a.size(), ClearTextTrees().files_b.size());
  for (const auto& [path, contents] : ClearTextTrees().files_a) {
    ASSERT_TRUE(ClearTextTrees().files_b.contains(path)) << path;
    ASSERT_NE(contents, ClearTextTrees().files_b.at(path)) << "the trees must differ in " << path;
  }
  ASSERT_EQ(InstallAlone(ClearTextTrees().a, "install-tree-a"),
            ClearTextTrees().files_a);  // the tree the rounds start from
  std::vector<std::string> order = writeOrder();
  std::sort(order.begin(), order.end());
  std::vector<std::string> installed;
  for (const auto& [path, contents] : ClearTextTrees().files_a) installed.push_back(path);
  ASSERT_EQ(order, installed) << "the write order must name every file of the tree";

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> wait_ms(0, 400);
  int mid_delivery = 0;
  int left_temporary = 0;
  int newest_rollback = 0;
  RolledBackTrees rolled_back;
  std::atomic<int> delivered{0};
  for (int round = 0; round <= killRounds(); ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round << ", seed " << seed);
    Daemon daemon(opts("kill"));
    ASSERT_TRUE(daemon.WaitServing(30s));
    // The start dropped the generation a kill left unfinished.
    for (const auto& entry : fs::directory_iterator(file::GenerationsDir)) {
      if (!entry.is_directory()) continue;
      EXPECT_TRUE(fs::exists(entry.path() / std::string(file::ManifestName)))
          << entry.path() << " is left unfinished after a restart";
    }
    // A whole delivery after a restart leaves no temporary file behind.
    ASSERT_TRUE(Deliver(Dial(daemon.address()), ClearTextTrees().a).ok());
    EXPECT_THAT(TemporaryFiles(), ::testing::IsEmpty());
    if (round == killRounds()) break;

    std::atomic<bool> stop{false};
    std::thread stream([&] {
      const auto channel = Dial(daemon.address());
      for (int i = 0; !stop; ++i) {
        if (Deliver(channel, i % 2 == 0 ? ClearTextTrees().b : ClearTextTrees().a, nullptr, 10s)
                .ok())
          ++delivered;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(random)));
    daemon.Signal(SIGKILL);
    ASSERT_TRUE(daemon.Wait(30s));
    stop = true;
    stream.join();

    const std::vector<std::string> temporaries = TemporaryFiles();
    int from_a = 0;
    int from_b = 0;
    for (const auto& [path, contents] : without(SnapshotKubernetesTree(), temporaries)) {
      ASSERT_TRUE(ClearTextTrees().files_a.contains(path)) << "unexpected file " << path;
      if (contents == ClearTextTrees().files_a.at(path)) {
        ++from_a;
      } else {
        ASSERT_EQ(contents, ClearTextTrees().files_b.at(path)) << path << " is neither version";
        ++from_b;
      }
    }
    EXPECT_EQ(from_a + from_b, static_cast<int>(ClearTextTrees().files_a.size()));
    EXPECT_LE(versionChanges(without(SnapshotKubernetesTree(), temporaries),
                             ClearTextTrees().files_a, writeOrder()),
              1)
        << "the files replaced are not a prefix of the write order";
    // One write at a time can be cut short, between naming the files of a
    // group (sa.key and sa.pub) and renaming them.
    EXPECT_LE(temporaries.size(), 2u) << "one write at a time can be cut short";
    if (from_a != 0 && from_b != 0) ++mid_delivery;
    if (!temporaries.empty()) ++left_temporary;
    // The rollback is the next write of the tree: it removes what the kill left.
    if (checkGenerationsAfterKill(ClearTextTrees().files_a, ClearTextTrees().files_b,
                                  rolled_back)) {
      ++newest_rollback;
    }
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_THAT(TemporaryFiles(), ::testing::IsEmpty());
  }
  std::cout << "[figures] kill -9 rounds survived: " << killRounds()
            << ", killed in the middle of a delivery: " << mid_delivery
            << ", killed between naming and renaming a file: " << left_temporary
            << ", deliveries completed: " << delivered
            << ", the newest generation an earlier check's rollback: " << newest_rollback
            << ", seed: " << seed << "\n";
  RecordProperty("kill_rounds", killRounds());
  RecordProperty("mid_delivery_kills", mid_delivery);
}

TEST_F(FaultTest, FullFileSystemFailsTheDeliveryAndKeepsTheOldFiles) {
  testing::MountSmallKubernetesTree(1 << 20);
  Daemon daemon(opts("full"));
  ASSERT_TRUE(daemon.WaitServing(30s));
  const auto channel = Dial(daemon.address());
  ASSERT_TRUE(Deliver(channel, ClearTextTrees().a).ok());
  const Tree before = SnapshotKubernetesTree();
  const std::string filler = "/etc/kubernetes/filler";
  fillUp(filler);

  const auto status = Deliver(channel, ClearTextTrees().b);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(status.error_message(), StartsWith(kTreeError));
  EXPECT_THAT(status.error_message(), HasSubstr("no space left on device"));
  EXPECT_EQ(without(SnapshotKubernetesTree(), {filler}), before);
  EXPECT_THAT(TemporaryFiles(), ::testing::IsEmpty());

  fs::remove(filler);
  ASSERT_TRUE(Deliver(channel, ClearTextTrees().b).ok());
  EXPECT_EQ(SnapshotKubernetesTree(), ClearTextTrees().files_b);
  EXPECT_TRUE(Serving(channel));
}

TEST_F(FaultTest, ReadOnlyFileSystemFailsTheDeliveryAndKeepsTheOldFiles) {
  testing::MountSmallKubernetesTree(1 << 20);
  Daemon daemon(opts("read-only"));
  ASSERT_TRUE(daemon.WaitServing(30s));
  const auto channel = Dial(daemon.address());
  ASSERT_TRUE(Deliver(channel, ClearTextTrees().a).ok());
  testing::SetKubernetesTreeReadOnly(true);

  const auto status = Deliver(channel, ClearTextTrees().b);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(status.error_message(), StartsWith(kTreeError));
  EXPECT_THAT(status.error_message(), HasSubstr("read-only file system"));
  EXPECT_EQ(SnapshotKubernetesTree(), ClearTextTrees().files_a);

  testing::SetKubernetesTreeReadOnly(false);
  EXPECT_THAT(TemporaryFiles(), ::testing::IsEmpty());
  ASSERT_TRUE(Deliver(channel, ClearTextTrees().b).ok());
  EXPECT_EQ(SnapshotKubernetesTree(), ClearTextTrees().files_b);
}

TEST_F(FaultTest, FullLogFileSystemWhileServing) {
  const std::string log_dir = testing::ScratchDir() + "/logfs";
  fs::create_directories(log_dir);
  ASSERT_EQ(::mount("tmpfs", log_dir.c_str(), "tmpfs", 0, "size=256k"), 0) << errno;
  {
    DaemonOpts options = opts("log-full");
    options.log_file = log_dir + "/kestrune.log";
    Daemon daemon(options);
    ASSERT_TRUE(daemon.WaitServing(30s));
    const auto channel = Dial(daemon.address());
    ASSERT_TRUE(Deliver(channel, ClearTextTrees().a).ok());
    fillUp(log_dir + "/filler");

    // The page that the log file has begun still takes a few lines.
    for (int i = 0; i < 40; ++i) {
      MasterPKITask task = i % 2 == 0 ? ClearTextTrees().b : ClearTextTrees().a;
      task.set_task_id("while-full-" + std::to_string(i));
      MasterPKIResponse response;
      ASSERT_TRUE(Deliver(channel, task, &response).ok()) << i;
      EXPECT_EQ(response.code(), 0u);
      EXPECT_TRUE(Serving(channel));
    }
    EXPECT_EQ(SnapshotKubernetesTree(), ClearTextTrees().files_a);
    EXPECT_THAT(daemon.Stderr(), HasSubstr(" write error: "));
    EXPECT_THAT(daemon.Stderr(), HasSubstr("no space left on device"));
    EXPECT_THAT(daemon.Log(), ::testing::Not(HasSubstr("while-full-39")));

    fs::remove(log_dir + "/filler");
    MasterPKITask task = ClearTextTrees().b;
    task.set_task_id("after-space-returns");
    ASSERT_TRUE(Deliver(channel, task).ok());
    EXPECT_TRUE(
        Eventually([&] { return daemon.Log().find("after-space-returns") != std::string::npos; }));
    EXPECT_FALSE(daemon.Wait(0ms));
  }
  ::umount2(log_dir.c_str(), MNT_DETACH);
}

class SystemctlTest : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    daemon_ = std::make_unique<Daemon>(opts("systemctl"));
    ASSERT_TRUE(daemon_->WaitServing(30s));
    channel_ = Dial(daemon_->address());
    mtls_ = TaskOf(testing::TestTree(0), "with-mtls");
  }

  std::unique_ptr<Daemon> daemon_;
  std::shared_ptr<::grpc::Channel> channel_;
  MasterPKITask mtls_;
};

TEST_F(SystemctlTest, HangingHoldsOnlyItsOwnCall) {
  Systemctl().Hold();
  ::grpc::Status status;
  MasterPKIResponse response;
  std::thread call([&] { status = Deliver(channel_, mtls_, &response, 120s); });
  ASSERT_TRUE(Eventually([&] { return Systemctl().Calls().size() == 1; }));

  EXPECT_TRUE(Serving(Dial(daemon_->address())));
  EXPECT_TRUE(Deliver(Dial(daemon_->address()), ClearTextTrees().b).ok());

  Systemctl().Release();
  call.join();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.code(), 0u);
  EXPECT_EQ(Systemctl().Calls().size(), 3u);
  EXPECT_EQ(count(daemon_->Log(), "\"msg\":\"restarted zv-"), 3u);
}

TEST_F(SystemctlTest, HangingDoesNotHoldTheStopPastItsBound) {
  Systemctl().Hold();
  std::thread call([&] { (void)Deliver(channel_, mtls_, nullptr, 120s); });
  ASSERT_TRUE(Eventually([&] { return Systemctl().Calls().size() == 1; }));

  const auto start = std::chrono::steady_clock::now();
  daemon_->Signal(SIGTERM);
  const auto status = daemon_->Wait(20s);
  const auto took = std::chrono::steady_clock::now() - start;
  Systemctl().Release();
  call.join();
  ASSERT_TRUE(status.has_value()) << "still running 20 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  std::cout << "[figures] stop with a hanging systemctl took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

// Overlapping deliveries with mTLS material: restarts of one unit never run
// at once (passes run one at a time, the deliveries waiting together share
// one), every delivery is answered code 0, and the last pass ends after the
// last write.
TEST_F(SystemctlTest, ConcurrentDeliveriesNeverOverlapRestarts) {
  constexpr int kDeliveries = 12;
  Systemctl().DelayEach("0.05");
  std::vector<std::thread> deliveries;
  std::atomic<int> answered{0};
  for (int i = 0; i < kDeliveries; ++i) {
    deliveries.emplace_back([&] {
      MasterPKIResponse response;
      const ::grpc::Status status = Deliver(Dial(daemon_->address()), mtls_, &response, 120s);
      if (status.ok() && response.code() == 0) ++answered;
    });
  }
  for (std::thread& delivery : deliveries) delivery.join();
  EXPECT_EQ(answered, kDeliveries);

  EXPECT_THAT(Systemctl().Overlaps(), ::testing::IsEmpty());
  const size_t calls = Systemctl().Calls().size();
  EXPECT_EQ(calls % 3, 0u);
  EXPECT_GE(calls, 3u);
  EXPECT_LE(calls, 3u * kDeliveries);
  const std::string log = daemon_->Log();
  EXPECT_EQ(count(log, "\"msg\":\"restarted zv-"), calls);
  const size_t last_write = log.rfind("\"msg\":\"PKI tree is successfully written\"");
  ASSERT_NE(last_write, std::string::npos);
  EXPECT_GE(count(log.substr(last_write), "\"msg\":\"restarted zv-"), 3u);
  std::cout << "[figures] " << kDeliveries << " concurrent mTLS deliveries: " << calls / 3
            << " restart passes, " << Systemctl().Overlaps().size()
            << " restarts that overlapped another of their unit\n";
}

TEST_F(SystemctlTest, KilledBySignalFailsEachRestartButNotTheCall) {
  Systemctl().KillWith("KILL");
  MasterPKIResponse response;
  ASSERT_TRUE(Deliver(channel_, mtls_, &response).ok());
  EXPECT_EQ(response.code(), 0u);
  EXPECT_EQ(count(daemon_->Log(), ": signal: killed\""), 3u) << daemon_->Log();
  EXPECT_TRUE(Serving(channel_));
}

TEST_F(SystemctlTest, MissingFailsEachRestartButNotTheCall) {
  Systemctl().Remove();
  MasterPKIResponse response;
  ASSERT_TRUE(Deliver(channel_, mtls_, &response).ok());
  EXPECT_EQ(response.code(), 0u);
  EXPECT_EQ(count(daemon_->Log(), "executable file not found in $PATH"), 3u) << daemon_->Log();
  EXPECT_TRUE(Serving(channel_));
}

}  // namespace
}  // namespace kestrune::reliability
