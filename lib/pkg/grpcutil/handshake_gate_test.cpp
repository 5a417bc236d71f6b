#include "lib/pkg/grpcutil/internal/handshake_gate.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace kestrune::lib::grpcutil {
namespace {

using namespace std::chrono_literals;
using Clock = HandshakeGate::Clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Connections from named addresses, each a descriptor of its own, closed at
// the end unless the gate closed it or handed it over.
class Connections {
 public:
  ~Connections() {
    for (const auto& [fd, name] : names_) {
      if (isOpen(fd)) ::close(fd);
    }
  }

  int Open(const std::string& name) {
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    names_[fd] = name;
    return fd;
  }

  std::vector<std::string> Names(const std::vector<int>& fds) const {
    std::vector<std::string> names;
    for (const int fd : fds) names.push_back(names_.at(fd));
    return names;
  }

 private:
  std::map<int, std::string> names_;
};

const Clock::time_point kStart = Clock::now();

// Ordinary use passes at once; beyond the burst the gate hands over at its
// rate, one address after another, so that an address that sends one
// connection is served within one turn of every address waiting.
TEST(HandshakeGateTest, BurstPassesAtOnceThenAddressesTakeTurnsAtTheRate) {
  HandshakeGate gate({.rate = 10, .burst = 3, .queued_per_address = 100, .queued = 100,
                      .patience = 10s},
                     kStart);
  Connections connections;
  for (const char* name : {"a1", "a2", "a3", "a4", "a5", "a6"}) {
    gate.Offer(connections.Open(name), "a", kStart);
  }
  EXPECT_THAT(connections.Names(gate.TakeTurns(kStart)), ElementsAre("a1", "a2", "a3"));
  EXPECT_THAT(gate.TakeTurns(kStart), IsEmpty());
  EXPECT_EQ(gate.NextWake(), kStart + 100ms);

  gate.Offer(connections.Open("b1"), "b", kStart + 10ms);
  gate.Offer(connections.Open("c1"), "c", kStart + 20ms);
  gate.Offer(connections.Open("b2"), "b", kStart + 30ms);
  // 400 ms earn four turns, but no more than a burst's worth is ever saved.
  EXPECT_THAT(connections.Names(gate.TakeTurns(kStart + 400ms)), ElementsAre("a4", "b1", "c1"));
  EXPECT_THAT(connections.Names(gate.TakeTurns(kStart + 700ms)), ElementsAre("a5", "b2", "a6"));
  EXPECT_EQ(gate.size(), 0u);
  EXPECT_EQ(gate.NextWake(), std::nullopt);
  EXPECT_EQ(gate.TakeClosed(), 0u);
}

// A flooding address pushes out its own oldest connections, or when every
// queue together is full the oldest of the address with most; one that waits
// past its patience is closed.
TEST(HandshakeGateTest, LimitsAndPatienceCloseTheFloodsOwnConnections) {
  HandshakeGate gate({.rate = 1, .burst = 1, .queued_per_address = 3, .queued = 4,
                      .patience = 2s},
                     kStart);
  Connections connections;
  const int first = connections.Open("x0");
  gate.Offer(first, "x", kStart);
  EXPECT_THAT(connections.Names(gate.TakeTurns(kStart)), ElementsAre("x0"));
  std::vector<int> flood;
  for (int i = 1; i <= 4; ++i) {
    flood.push_back(connections.Open("x" + std::to_string(i)));
    gate.Offer(flood.back(), "x", kStart + std::chrono::milliseconds(i));
  }
  EXPECT_FALSE(isOpen(flood[0])) << "the address's oldest makes room";
  EXPECT_EQ(gate.TakeClosed(), 1u);
  const int y = connections.Open("y1");
  gate.Offer(y, "y", kStart + 10ms);
  const int z = connections.Open("z1");
  gate.Offer(z, "z", kStart + 1s);  // every queue together full: x has most
  EXPECT_FALSE(isOpen(flood[1]));
  EXPECT_TRUE(isOpen(y));
  EXPECT_EQ(gate.size(), 4u);
  EXPECT_EQ(gate.TakeClosed(), 1u);

  EXPECT_EQ(gate.NextWake(), kStart + 1s);  // the next token
  // By 2.5 s every connection of before 0.5 s has waited its patience out.
  EXPECT_THAT(connections.Names(gate.TakeTurns(kStart + 2500ms)), ElementsAre("z1"));
  EXPECT_FALSE(isOpen(flood[2]));
  EXPECT_FALSE(isOpen(y));
  EXPECT_EQ(gate.TakeClosed(), 3u);
  EXPECT_EQ(gate.size(), 0u);
}

}  // namespace
}  // namespace kestrune::lib::grpcutil
