// Restart passes run one at a time, and every call that asks for one gets a
// pass that started after it asked.
#include "internal/pkg/restart/restart.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::restart {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one call asked and got.
struct Asked {
  std::string task_id;
  long asked_at = 0;  // on the test's event counter
  size_t pass = 0;    // the pass whose outcomes it got
};

TEST(RestarterTest, PassesNeverOverlapAndEveryCallGetsOneThatStartedAfterItAsked) {
  constexpr int kThreads = 16;
  constexpr int kCallsEach = 8;
  std::string dir = (fs::temp_directory_path() / "restart_test.XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  auto logger = log::InitLogger({.File = dir + "/log"});
  ASSERT_TRUE(logger) << logger.error().message();

  std::atomic<long> events{0};  // orders asking against the starts of passes
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};  // set by a pass that began while another ran
  std::mutex mu;
  std::vector<long> started_at;  // by pass
  Restarter restarter([&](const log::Logger& log) {
    if (++running > 1) overlapped = true;
    size_t pass = 0;
    {
      const std::lock_guard lock(mu);
      pass = started_at.size();
      started_at.push_back(events++);
    }
    log.Info(fmt::format("pass {}", pass));
    std::this_thread::sleep_for(10ms);
    --running;
    return std::vector<audit::Restart>{{fmt::format("{}", pass), std::nullopt}};
  });

  std::vector<Asked> calls(kThreads * kCallsEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      std::uniform_int_distribution<int> pause_us(0, 3000);
      for (int i = 0; i < kCallsEach; ++i) {
        Asked& call = calls[static_cast<size_t>(t * kCallsEach + i)];
        call.task_id = fmt::format("call-{}-{}", t, i);
        call.asked_at = events++;
        const std::vector<audit::Restart> outcomes =
            restarter.RestartAfterWrite(logger->WithTaskID(call.task_id));
        ASSERT_EQ(outcomes.size(), 1u);
        call.pass = std::stoul(outcomes[0].Unit);
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_FALSE(overlapped);
  std::map<size_t, std::set<std::string>> served;  // task ids by pass
  for (const Asked& call : calls) {
    ASSERT_LT(call.pass, started_at.size());
    EXPECT_GT(started_at[call.pass], call.asked_at) << call.task_id << " got pass " << call.pass;
    served[call.pass].insert(call.task_id);
  }
  // Calls that asked while a pass ran shared the next one.
  EXPECT_LT(started_at.size(), calls.size());
  EXPECT_EQ(served.size(), started_at.size()) << "a pass that served no call";

  // Each pass logged through the logger of a call it served.
  std::ifstream in(dir + "/log");
  size_t logged = 0;
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json entry = nlohmann::json::parse(line);
    const size_t pass = std::stoul(entry["msg"].get<std::string>().substr(5));
    EXPECT_TRUE(served[pass].contains(entry["task_id"])) << line;
    ++logged;
  }
  EXPECT_EQ(logged, started_at.size());
  std::cout << "[figures] " << calls.size() << " calls from " << kThreads << " threads served by "
            << started_at.size() << " passes\n";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrune::restart
