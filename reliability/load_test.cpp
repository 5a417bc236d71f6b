// Load and soak against the real kestrune binary on loopback: 50 concurrent
// clients sending deliveries and health checks, then 1000 deliveries in a
// row, then 500 idle connections. Every call that should succeed must, the
// tree on disk must only ever hold whole deliveries, and the process must not
// grow: resident memory and file descriptors stay flat after warm-up.
//
// KESTRUNE_LOAD_SECONDS sets the length of the concurrent phase (default 20).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "reliability/support.h"
#include "testing/private_tree.h"

namespace kestrune::reliability {
namespace {

using namespace std::chrono_literals;

int loadSeconds() {
  const char* seconds = std::getenv("KESTRUNE_LOAD_SECONDS");
  return seconds != nullptr ? std::atoi(seconds) : 20;
}

class LoadTest : public ::testing::Test {
 protected:
  // The two trees are installed alone before the tests start.
  static void SetUpTestSuite() { ClearTextTrees(); }

  void SetUp() override {
    testing::ResetKubernetesTree();
    daemon_ = std::make_unique<Daemon>(DaemonOpts{.dir = testing::ScratchDir() + "/load"});
    ASSERT_TRUE(daemon_->WaitServing(30s));
  }

  // Every file holds one delivered version whole. With `settled` (no
  // delivery running) all of them hold the same one and no temporary file is
  // left; while deliveries run, a temporary file about to be renamed into
  // place may show.
  static void expectWholeVersions(bool settled) {
    Tree now = SnapshotKubernetesTree();
    std::vector<std::string> temporaries;
    std::erase_if(now, [&](const auto& file) {
      if (file.first.find(".tmp-") == std::string::npos) return false;
      temporaries.push_back(file.first);
      return true;
    });
    int from_a = 0;
    for (const auto& [path, contents] : now) {
      ASSERT_TRUE(ClearTextTrees().files_a.contains(path)) << "unexpected file " << path;
      if (contents == ClearTextTrees().files_a.at(path)) {
        ++from_a;
      } else {
        ASSERT_EQ(contents, ClearTextTrees().files_b.at(path)) << path << " is neither version";
      }
    }
    if (settled) {
      EXPECT_EQ(now.size(), ClearTextTrees().files_a.size());
      EXPECT_TRUE(from_a == 0 || from_a == static_cast<int>(now.size()))
          << "the tree mixes two deliveries";
      EXPECT_THAT(temporaries, ::testing::IsEmpty());
    }
  }

  std::unique_ptr<Daemon> daemon_;
};

TEST_F(LoadTest, FiftyConcurrentClients) {
  constexpr int kClients = 50;
  const long start_kib = daemon_->ResidentKiB();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(loadSeconds());
  std::atomic<int> deliveries{0};
  std::atomic<int> checks{0};
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      const auto channel = Dial(daemon_->address());
      for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        if (i % 4 != 0) {
          Serving(channel, 30s) ? ++checks : ++failures;
          continue;
        }
        MasterPKITask task = (client + i / 4) % 2 == 0 ? ClearTextTrees().a : ClearTextTrees().b;
        task.set_task_id(std::to_string(client) + "-" + std::to_string(i));
        MasterPKIResponse response;
        const auto status = Deliver(channel, task, &response, 120s);
        if (status.ok() && response.code() == 0 && response.task_id() == task.task_id()) {
          ++deliveries;
        } else {
          ++failures;
          ADD_FAILURE() << status.error_code() << " " << status.error_message();
        }
      }
    });
  }
  // While the clients run, every file on disk is one version, whole.
  int samples = 0;
  std::thread sampler([&] {
    while (!done) {
      expectWholeVersions(/*settled=*/false);
      ++samples;
      std::this_thread::sleep_for(50ms);
    }
  });
  for (auto& client : clients) client.join();
  done = true;
  sampler.join();

  EXPECT_EQ(failures, 0);
  expectWholeVersions(/*settled=*/true);
  std::cout << "[figures] " << kClients << " clients for " << loadSeconds() << " s: " << deliveries
            << " deliveries and " << checks << " health checks succeeded, " << failures
            << " failed; " << samples << " tree samples whole; resident " << start_kib
            << " KiB before, " << daemon_->ResidentKiB() << " KiB after; " << daemon_->OpenFds()
            << " fds after\n";
}

TEST_F(LoadTest, ThousandDeliveriesInARowStayFlat) {
  const auto channel = Dial(daemon_->address());
  long warm_kib = 0;
  int warm_fds = 0;
  for (int i = 0; i < 1000; ++i) {
    MasterPKITask task = i % 2 == 0 ? ClearTextTrees().a : ClearTextTrees().b;
    task.set_task_id("row-" + std::to_string(i));
    const auto status = Deliver(channel, task);
    ASSERT_TRUE(status.ok()) << i << ": " << status.error_message();
    if (i == 199) {
      warm_kib = daemon_->ResidentKiB();
      warm_fds = daemon_->OpenFds();
    }
  }
  const long end_kib = daemon_->ResidentKiB();
  const int end_fds = daemon_->OpenFds();
  expectWholeVersions(/*settled=*/true);
  EXPECT_EQ(SnapshotKubernetesTree(), ClearTextTrees().files_b);
  std::cout << "[figures] 1000 deliveries in a row: resident " << warm_kib << " KiB after 200, "
            << end_kib << " KiB after 1000; fds " << warm_fds << " then " << end_fds << "\n";
  EXPECT_LE(end_fds, warm_fds + 2);
  if (kMemoryIsMeasurable) {
    // Leaking even half of each delivery's 60 KB tree would add 23 MiB over
    // these 800 deliveries; the allocator's own drift (arenas of the call
    // threads, cached chunks) stays well below that.
    EXPECT_LE(end_kib - warm_kib, 20 * 1024) << "resident memory grows";
  }
}

TEST_F(LoadTest, FiveHundredIdleConnections) {
  constexpr int kIdle = 500;
  const int base_fds = daemon_->OpenFds();
  std::vector<std::shared_ptr<::grpc::Channel>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(Dial(daemon_->address()));
    ASSERT_TRUE(Serving(idle.back())) << i;
  }
  const int held_fds = daemon_->OpenFds();
  EXPECT_GE(held_fds, base_fds + kIdle - 5);
  std::this_thread::sleep_for(2s);

  const auto fresh = Dial(daemon_->address());
  EXPECT_TRUE(Serving(fresh));
  EXPECT_TRUE(Deliver(fresh, ClearTextTrees().a).ok());
  EXPECT_TRUE(Serving(idle.front()));
  EXPECT_TRUE(Serving(idle.back()));
  const long held_kib = daemon_->ResidentKiB();

  idle.clear();
  EXPECT_TRUE(Eventually([&] { return daemon_->OpenFds() <= base_fds + 2; }))
      << daemon_->OpenFds() << " fds after the clients left, " << base_fds << " before";
  std::cout << "[figures] " << kIdle << " idle connections held: fds " << base_fds << " -> "
            << held_fds << " -> " << daemon_->OpenFds() << " after they closed; resident "
            << held_kib << " KiB while held\n";
}

}  // namespace
}  // namespace kestrune::reliability
