/*
 * Tests the waiting room in two layers: OpeningComplete alone on a table of byte strings, then
 * whole rooms fed through local socket pairs. The fixture keeps each client end, and collects in
 * handed_over_ the server ends that a room gives back, since those are no longer the room's to
 * close. Time is passed in as an argument, so expiry is tested by computing time points rather
 * than by sleeping. Whether the room closed a connection is judged from the client's end.
 */
#include "lib/pkg/grpcutil/internal/waiting_room.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <string_view>

namespace kestrune::lib::grpcutil {
namespace {

using namespace std::chrono_literals;
using Clock = WaitingRoom::Clock;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// An HTTP/2 frame header: 3 bytes of payload length, type, flags, stream 0.
std::string frameHeader(size_t length, unsigned char type) {
  // The length goes out big-endian: 18 becomes 0, 0, 18, and 1 << 15 becomes 0, 0x80, 0.
  return {static_cast<char>(length >> 16),
          static_cast<char>(length >> 8),
          static_cast<char>(length),
          static_cast<char>(type),
          '\0',
          '\0',
          '\0',
          '\0',
          '\0'};
}

// A TLS handshake record header for a record of `length` bytes.
std::string recordHeader(size_t length) {
  return {'\x16', '\x03', '\x01', static_cast<char>(length >> 8), static_cast<char>(length)};
}

// The cases sit on both sides of each limit: a settings payload of 18 bytes is incomplete with 17
// and complete with 18, and a record of 512 is incomplete with 511. Input that can never become an
// opening, such as "PRJ" or a record length of 0xffff, has to count as complete.
TEST(OpeningCompleteTest, TellsAWholeOpeningOrBytesThatCanNeverBeOne) {
  const std::string preface(kPreface);
  const std::string settings = preface + frameHeader(18, 0x4);
  const struct {
    const char* name;
    std::string sent;
    size_t available;  // 0: the size of `sent`
    bool complete;
  } cases[] = {
      {"nothing", "", 0, false},
      {"part of the preface", preface.substr(0, 10), 0, false},
      {"the preface alone", preface, 0, false},
      {"the preface and part of a frame header", preface + std::string(2, '\0'), 0, false},
      {"the settings header without its payload", settings, 0, false},
      {"the settings payload in part", settings, settings.size() + 17, false},
      {"the settings whole", settings, settings.size() + 18, true},
      {"empty settings", preface + frameHeader(0, 0x4), 0, true},
      {"another frame first", preface + frameHeader(18, 0x1), 0, true},
      {"settings longer than a frame can be", preface + frameHeader(1 << 15, 0x4), 0, true},
      {"a byte off the preface", "PRJ", 0, true},
      {"HTTP/1.1", "GET / HTTP/1.1\r\n", 0, true},
      {"part of a record header", recordHeader(512).substr(0, 3), 0, false},
      {"a ClientHello record in part", recordHeader(512), 5 + 511, false},
      {"a ClientHello record whole", recordHeader(512), 5 + 512, true},
      {"a record longer than a record can be", recordHeader(0xffff), 0, true},
      {"a zero byte", std::string(1, '\0'), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cut to what the room itself would peek at, so that the function never sees more here than in
    // use.
    const std::string head = c.sent.substr(0, kOpeningHeadBytes);
    // A row may claim more bytes than it holds, which stands for a payload lying unread behind the
    // head.
    const size_t available = c.available != 0 ? c.available : c.sent.size();
    EXPECT_EQ(OpeningComplete({reinterpret_cast<const unsigned char*>(head.data()), head.size()},
                              available),
              c.complete);
  }
}

// One end of a connection in the room, and the client's end.
struct Connection {
  int server = -1;
  int client = -1;

  static Connection Open() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    return {ends[0], ends[1]};
  }
  void Send(std::string_view bytes) const {
    if (bytes.empty()) return;
    EXPECT_EQ(send(client, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Whether the room closed the server's end (a close with bytes unread
  // resets the connection).
  bool Closed() const {
    char byte = 0;
    // The room sends nothing, so on an open connection recv fails with EAGAIN and the answer is
    // false.
    return recv(client, &byte, 1, MSG_DONTWAIT) == 0 || errno == ECONNRESET;
  }
};

// The shortest whole HTTP/2 opening: 24 bytes of preface and a 9-byte header that announces no
// payload, 33 in all.
std::string opening() { return std::string(kPreface) + frameHeader(0, 0x4); }

class WaitingRoomTest : public ::testing::Test {
 protected:
  // The tests hold their room in a local variable, so it is already destroyed here and has closed
  // the server ends still waiting in it. What remains is the client ends and the descriptors that
  // were handed over.
  void TearDown() override {
    for (const Connection& c : connections_) close(c.client);
    for (const int fd : handed_over_) close(fd);
  }

  std::unique_ptr<WaitingRoom> newRoom(size_t capacity, Clock::duration patience = 10s) {
    auto room = WaitingRoom::New(capacity, patience);
    EXPECT_TRUE(room);
    return std::move(*room);
  }
  // A new connection whose client sent `sent`, admitted into `room` at `at`.
  // What the room hands back goes to handed_over_.
  const Connection& admit(WaitingRoom& room, Clock::time_point at, std::string_view sent = {}) {
    connections_.push_back(Connection::Open());
    connections_.back().Send(sent);
    // An empty result means that the room kept the connection or closed it; either way the test
    // must not close the server end.
    if (const auto back = room.Admit(connections_.back().server, at)) handed_over_.push_back(*back);
    return connections_.back();
  }
  std::vector<int> takeReady(WaitingRoom& room, Clock::time_point at) {
    std::vector<int> ready = room.TakeReady(at);
    handed_over_.insert(handed_over_.end(), ready.begin(), ready.end());
    return ready;
  }

  // A deque, because admit returns references to its elements and push_back on a deque leaves
  // those valid; a vector could move them.
  std::deque<Connection> connections_;
  std::vector<int> handed_over_;
};

TEST_F(WaitingRoomTest, HandsOverConnectionsOnceTheirOpeningIsWhole) {
  auto room = newRoom(4);
  const Clock::time_point now = Clock::now();
  const Connection& slow = admit(*room, now);
  const Connection& quiet = admit(*room, now);
  EXPECT_EQ(room->size(), 2u);

  // These 20 bytes agree with the preface but end inside it, so the room must go on waiting. The
  // remaining 13 have to raise a new event for the same descriptor.
  slow.Send(opening().substr(0, 20));
  EXPECT_THAT(takeReady(*room, now), ::testing::IsEmpty());
  slow.Send(opening().substr(20));
  EXPECT_THAT(takeReady(*room, now), ::testing::ElementsAre(slow.server));
  EXPECT_EQ(room->size(), 1u);
  EXPECT_FALSE(quiet.Closed());
  EXPECT_FALSE(slow.Closed());
}

TEST_F(WaitingRoomTest, HandsBackAtOnceAConnectionThatCameWithItsOpening) {
  auto room = newRoom(4);
  const Connection& real = admit(*room, Clock::now(), opening());
  EXPECT_THAT(handed_over_, ::testing::ElementsAre(real.server));
  EXPECT_EQ(room->size(), 0u);
}

TEST_F(WaitingRoomTest, AFullRoomClosesTheConnectionThatWaitedLongest) {
  auto room = newRoom(2);
  const Clock::time_point now = Clock::now();
  const Connection& first = admit(*room, now);
  // The later admission times keep the room's queue in order of time; the third admission finds
  // two waiting and pushes out the first.
  const Connection& second = admit(*room, now + 1ms);
  const Connection& third = admit(*room, now + 2ms);
  EXPECT_EQ(room->size(), 2u);
  EXPECT_TRUE(first.Closed());
  EXPECT_FALSE(second.Closed());
  EXPECT_FALSE(third.Closed());

  EXPECT_TRUE(room->EvictOldest());
  EXPECT_TRUE(second.Closed());
  EXPECT_TRUE(room->EvictOldest());
  EXPECT_FALSE(room->EvictOldest());
}

TEST_F(WaitingRoomTest, ClosesConnectionsThatRunOutOfPatienceOrLeave) {
  auto room = newRoom(4, 1s);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(room->NextExpiry(), std::nullopt);
  // With a patience of 1s these three run out at 1000, 1600 and 1700 ms after the start.
  const Connection& early = admit(*room, start);
  const Connection& late = admit(*room, start + 600ms);
  const Connection& leaving = admit(*room, start + 700ms);
  EXPECT_EQ(room->NextExpiry(), start + 1s);

  leaving.Send(opening().substr(0, 5));
  // Only the sending side is shut, so the 5 bytes stay readable and the room must learn from the
  // hang-up event that no more will follow. At 999 ms no patience has run out yet, so expiry
  // cannot be what closes this connection.
  shutdown(leaving.client, SHUT_WR);
  EXPECT_THAT(takeReady(*room, start + 999ms), ::testing::IsEmpty());
  EXPECT_TRUE(leaving.Closed()) << "left before its opening was whole";
  EXPECT_FALSE(early.Closed());

  // The limit itself counts as expired: 0 + 1000 <= 1000.
  EXPECT_THAT(takeReady(*room, start + 1s), ::testing::IsEmpty());
  EXPECT_TRUE(early.Closed());
  EXPECT_FALSE(late.Closed());
  EXPECT_EQ(room->NextExpiry(), start + 1600ms);
}

TEST_F(WaitingRoomTest, ClosesEveryWaitingConnectionWhenDestroyed) {
  auto room = newRoom(4);
  const Connection& a = admit(*room, Clock::now());
  const Connection& b = admit(*room, Clock::now());
  // The destructor has to run before the checks, while both client ends are still open to observe
  // it.
  room.reset();
  EXPECT_TRUE(a.Closed());
  EXPECT_TRUE(b.Closed());
}

}  // namespace
}  // namespace kestrune::lib::grpcutil
