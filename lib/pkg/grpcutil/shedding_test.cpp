/*
 * Checks when bursts fall due, what they total and how reasons are worded. The tally tests pass
 * made-up times, offsets from one fixed start, so they never sleep and can test exact boundaries.
 * Reporting clears a burst, so the order of the Add and report calls within a test matters.
 */
#include "lib/pkg/grpcutil/shedding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

namespace kestrune::lib::grpcutil {
namespace {

using namespace std::chrono_literals;
using Clock = SheddingTally::Clock;
using Reported = std::vector<std::pair<ShedReason, size_t>>;

class SheddingTallyTest : public ::testing::Test {
 protected:
  // What Report tells at `at` after the start.
  Reported reportAt(Clock::duration at) {
    Reported reported;
    tally_.Report(start_ + at,
                  [&](ShedReason reason, size_t count) { reported.emplace_back(reason, count); });
    return reported;
  }

  const Clock::time_point start_ = Clock::now();
  // A burst falls due 1 s after its last closure, or 60 s after its first if that is earlier.
  SheddingTally tally_{1s, 60s};
};

TEST_F(SheddingTallyTest, ReportsABurstOnceWhenItHasEnded) {
  EXPECT_EQ(tally_.NextReport(), std::nullopt);
  tally_.Add(ShedReason::kAddressLimit, 11, start_);
  tally_.Add(ShedReason::kAddressLimit, 0, start_ + 200ms);
  tally_.Add(ShedReason::kAddressLimit, 11, start_ + 500ms);
  // The closure at 500 ms restarted the quiet second, hence 1500 ms rather than 1000 ms.
  EXPECT_EQ(tally_.NextReport(), start_ + 1500ms);
  EXPECT_EQ(reportAt(1499ms), Reported{});
  EXPECT_EQ(reportAt(1500ms), (Reported{{ShedReason::kAddressLimit, 22}}));
  EXPECT_EQ(reportAt(5s), Reported{});
  EXPECT_EQ(tally_.NextReport(), std::nullopt);

  // The next burst is counted anew.
  tally_.Add(ShedReason::kAddressLimit, 3, start_ + 6s);
  EXPECT_EQ(reportAt(7s), (Reported{{ShedReason::kAddressLimit, 3}}));
}

TEST_F(SheddingTallyTest, ReportsALongBurstEveryMinute) {
  Reported reported;
  for (auto at = Clock::duration{0}; at < 150s; at += 500ms) {
    tally_.Add(ShedReason::kConnectionLimit, 1, start_ + at);
    // Reporting follows the Add of the same instant, so the closure at 60 s still belongs to the
    // first burst: 0 s to 60 s in half-second steps makes 121. The next one opens at 60.5 s.
    for (const auto& report : reportAt(at)) reported.push_back(report);
  }
  // At 60 s and 120.5 s, 121 each; the rest once the burst is over.
  EXPECT_EQ(reported,
            (Reported{{ShedReason::kConnectionLimit, 121}, {ShedReason::kConnectionLimit, 121}}));
  // The last burst runs from 121 s to 149.5 s, 58 closures, and falls due at 150.5 s, after the
  // loop has ended.
  EXPECT_EQ(reportAt(151s), (Reported{{ShedReason::kConnectionLimit, 58}}));
}

TEST_F(SheddingTallyTest, CountsEachReasonApart) {
  tally_.Add(ShedReason::kWaitingRoomFull, 5, start_);
  tally_.Add(ShedReason::kOutOfDescriptors, 1, start_ + 800ms);
  EXPECT_EQ(tally_.NextReport(), start_ + 1s);
  EXPECT_EQ(reportAt(1s), (Reported{{ShedReason::kWaitingRoomFull, 5}}));
  // With the first reason reported and cleared, the other's own time is left: 800 ms plus the
  // quiet second.
  EXPECT_EQ(tally_.NextReport(), start_ + 1800ms);
  EXPECT_EQ(reportAt(2s), (Reported{{ShedReason::kOutOfDescriptors, 1}}));
}

TEST(ShedReasonTest, NamesEachReason) {
  EXPECT_EQ(ShedReasonText(ShedReason::kAddressLimit), "too many connections from one address");
  EXPECT_EQ(ShedReasonText(ShedReason::kConnectionLimit), "too many connections");
  EXPECT_EQ(ShedReasonText(ShedReason::kWaitingRoomFull),
            "too many connections waiting for their opening");
  EXPECT_EQ(ShedReasonText(ShedReason::kOutOfDescriptors), "out of file descriptors");
}

}  // namespace
}  // namespace kestrune::lib::grpcutil
