#include "lib/pkg/grpcutil/internal/connection_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "lib/pkg/grpcutil/listener.h"
#include "testing/wait.h"

namespace kestrune::lib::grpcutil {
namespace {

using namespace std::chrono_literals;
constexpr auto kTracked = ConnectionTable::Outcome::kTracked;

sockaddr_storage ipv4(const char* text) {
  sockaddr_storage storage{};
  auto& in = reinterpret_cast<sockaddr_in&>(storage);
  in.sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &in.sin_addr);
  return storage;
}

sockaddr_storage ipv6(const char* text) {
  sockaddr_storage storage{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
  in6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, text, &in6.sin6_addr);
  return storage;
}

TEST(AddressKeyTest, CountsIPv4ByAddressAndIPv6ByItsFirst64Bits) {
  const struct {
    const char* name;
    sockaddr_storage a;
    sockaddr_storage b;
    bool same;
  } cases[] = {
      {"one IPv4 address", ipv4("192.0.2.7"), ipv4("192.0.2.7"), true},
      {"two IPv4 addresses", ipv4("192.0.2.7"), ipv4("192.0.2.8"), false},
      {"two loopback addresses", ipv4("127.0.0.1"), ipv4("127.0.0.2"), false},
      {"IPv4 and the same mapped into IPv6", ipv4("192.0.2.7"), ipv6("::ffff:192.0.2.7"), true},
      {"IPv6 in one /64", ipv6("2001:db8:1:2::1"), ipv6("2001:db8:1:2:ffff::9"), true},
      {"IPv6 in two /64s", ipv6("2001:db8:1:2::1"), ipv6("2001:db8:1:3::1"), false},
      {"IPv4 and an IPv6 that holds its bytes", ipv4("192.0.2.7"), ipv6("c000:207::"), false},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(AddressKey(c.a).empty()) << c.name;
    EXPECT_EQ(AddressKey(c.a) == AddressKey(c.b), c.same) << c.name;
  }
  sockaddr_storage local{};
  local.ss_family = AF_UNIX;
  EXPECT_EQ(AddressKey(local), "");
}

// One TCP connection on loopback: the client's end, and the server's end as
// gRPC would hold it.
struct Connection {
  int client = -1;
  int server = -1;
};

class ConnectionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = Listen("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message();
    listener_.emplace(std::move(*listener));
  }
  void TearDown() override {
    for (const Connection& connection : connections_) {
      ::close(connection.client);
      ::close(connection.server);
    }
  }

  // A new connection from the loopback address `source`.
  Connection connectFrom(const char* source) {
    Connection connection;
    connection.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage from = ipv4(source);
    EXPECT_EQ(::bind(connection.client, reinterpret_cast<sockaddr*>(&from), sizeof(sockaddr_in)),
              0);
    sockaddr_storage to = ipv4("127.0.0.1");
    reinterpret_cast<sockaddr_in&>(to).sin_port =
        htons(static_cast<uint16_t>(std::stoi(listener_->Address().substr(10))));
    EXPECT_EQ(::connect(connection.client, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)),
              0);
    pollfd ready{listener_->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 5000), 1);
    connection.server = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    EXPECT_GE(connection.server, 0);
    connections_.push_back(connection);
    return connection;
  }

  // Whether the client of `connection` sees its connection end within
  // `timeout`.
  static bool ended(const Connection& connection, std::chrono::milliseconds timeout = 2s) {
    pollfd hangup{connection.client, POLLIN, 0};
    if (::poll(&hangup, 1, static_cast<int>(timeout.count())) != 1) return false;
    char byte = 0;
    return ::recv(connection.client, &byte, 1, MSG_DONTWAIT) <= 0;
  }

  // The bytes the server's end of `connection` holds unread.
  static int unread(const Connection& connection) {
    int bytes = 0;
    EXPECT_EQ(::ioctl(connection.server, FIONREAD, &bytes), 0);
    return bytes;
  }

  // The client of `connection` sends a byte, which the server's end does not
  // read: once it is there, the connection is no longer idle.
  static void speak(const Connection& connection) {
    const int before = unread(connection);
    EXPECT_EQ(::send(connection.client, "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(kestrune::testing::Eventually([&] { return unread(connection) > before; }));
  }

  // How long the system counts the server's end of `connection` idle, in
  // milliseconds, as the table reads it.
  static uint32_t idleMillis(const Connection& connection) {
    tcp_info info{};
    socklen_t size = sizeof info;
    EXPECT_EQ(::getsockopt(connection.server, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
    return std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent);
  }

  // Waits until the system's clock of idle times (ticks of a few
  // milliseconds) has moved on since the last data of `latest`, so that
  // whatever happens next to any connection is later in its eyes and idle
  // times tell the connections apart.
  static void tick(const Connection& latest) {
    EXPECT_TRUE(kestrune::testing::Eventually([&] { return idleMillis(latest) > 0; }));
  }

  // Waits until `table` reports an ended connection, then reaps it.
  static void reap(ConnectionTable& table) {
    pollfd ended{table.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 5000), 1);
    table.Reap();
  }

  std::optional<Listener> listener_;
  std::vector<Connection> connections_;
};

TEST_F(ConnectionTableTest, ClosesTheLongestIdleOfAnAddressAtItsCap) {
  auto table = ConnectionTable::New({.per_address = 3, .total = 100});
  ASSERT_TRUE(table);
  const Connection other = connectFrom("127.0.0.2");
  ASSERT_TRUE((*table)->Track(other.server).outcome == kTracked);
  tick(other);
  std::vector<Connection> same;
  for (int i = 0; i < 3; ++i) {
    same.push_back(connectFrom("127.0.0.1"));
    ASSERT_TRUE((*table)->Track(same.back().server).outcome == kTracked);
    tick(same.back());
  }
  speak(same[0]);
  speak(same[2]);

  const Connection fourth = connectFrom("127.0.0.1");
  const ConnectionTable::Admission admission = (*table)->Track(fourth.server);
  EXPECT_EQ(admission.outcome, kTracked);
  EXPECT_EQ(admission.closed_for_address, 1u);
  EXPECT_EQ(admission.closed_for_total, 0u);
  EXPECT_EQ((*table)->size(), 4u);
  // The one idle longest from that address; the other address's connection,
  // idle longer still, is not its concern.
  EXPECT_TRUE(ended(same[1]));
  EXPECT_FALSE(ended(same[0], 100ms));
  EXPECT_FALSE(ended(same[2], 100ms));
  EXPECT_FALSE(ended(other, 100ms));
  EXPECT_FALSE(ended(fourth, 100ms));
  // The server's own descriptor is left to its owner, shut down.
  EXPECT_NE(::fcntl(same[1].server, F_GETFD), -1);
  char byte = 0;
  EXPECT_EQ(::recv(same[1].server, &byte, 1, MSG_DONTWAIT), 0);
}

TEST_F(ConnectionTableTest, ClosesTheLongestIdleOfAllWhenFull) {
  auto table = ConnectionTable::New({.per_address = 10, .total = 3});
  ASSERT_TRUE(table);
  std::vector<Connection> tracked;
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    tracked.push_back(connectFrom(source));
    ASSERT_TRUE((*table)->Track(tracked.back().server).outcome == kTracked);
    tick(tracked.back());
  }
  speak(tracked[0]);

  const ConnectionTable::Admission admission = (*table)->Track(connectFrom("127.0.0.4").server);
  EXPECT_EQ(admission.outcome, kTracked);
  EXPECT_EQ(admission.closed_for_total, 1u);
  EXPECT_EQ(admission.closed_for_address, 0u);
  EXPECT_EQ((*table)->size(), 3u);
  EXPECT_TRUE(ended(tracked[1]));
  EXPECT_FALSE(ended(tracked[0], 100ms));
  EXPECT_FALSE(ended(tracked[2], 100ms));

  // Out of descriptors, the server asks for the next one idle longest.
  EXPECT_EQ((*table)->CloseLongestIdle(1), 1u);
  EXPECT_TRUE(ended(tracked[2]));
  EXPECT_EQ((*table)->size(), 2u);
}

TEST_F(ConnectionTableTest, ClosesAFewAtOnceUnderAFlood) {
  constexpr size_t kCap = 64;
  auto table = ConnectionTable::New({.per_address = kCap, .total = 1000});
  ASSERT_TRUE(table);
  std::vector<Connection> flood;
  for (size_t i = 0; i < kCap; ++i) {
    flood.push_back(connectFrom("127.0.0.2"));
    ASSERT_TRUE((*table)->Track(flood.back().server).outcome == kTracked);
    if (i < 3) tick(flood.back());
  }
  const ConnectionTable::Admission admission = (*table)->Track(connectFrom("127.0.0.2").server);
  // A search through 64 connections pays for closing two.
  EXPECT_EQ(admission.closed_for_address, 2u);
  EXPECT_EQ((*table)->size(), kCap - 1);
  EXPECT_TRUE(ended(flood[0]));
  EXPECT_TRUE(ended(flood[1]));
  EXPECT_FALSE(ended(flood[2], 100ms));
}

TEST_F(ConnectionTableTest, OutOfDescriptorsTheLongestIdleMakesRoomForTheNewOne) {
  auto table = ConnectionTable::New({.per_address = 10, .total = 10});
  ASSERT_TRUE(table);
  const Connection oldest = connectFrom("127.0.0.1");
  ASSERT_TRUE((*table)->Track(oldest.server).outcome == kTracked);
  tick(oldest);
  const Connection newer = connectFrom("127.0.0.1");
  ASSERT_TRUE((*table)->Track(newer.server).outcome == kTracked);
  const Connection newest = connectFrom("127.0.0.1");

  // Every descriptor number the limit allows is taken.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit none_left = saved;
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  const ConnectionTable::Admission admission = (*table)->Track(newest.server);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(admission.outcome, kTracked);
  EXPECT_EQ(admission.closed_for_descriptors, 1u);
  EXPECT_EQ((*table)->size(), 2u);
  EXPECT_TRUE(ended(oldest));
  EXPECT_FALSE(ended(newer, 100ms));
}

TEST_F(ConnectionTableTest, ForgetsConnectionsLetGoOrLeft) {
  auto table = ConnectionTable::New({.per_address = 10, .total = 10});
  ASSERT_TRUE(table);
  const Connection let_go = connectFrom("127.0.0.1");
  const Connection left = connectFrom("127.0.0.1");
  ASSERT_TRUE((*table)->Track(let_go.server).outcome == kTracked);
  ASSERT_TRUE((*table)->Track(left.server).outcome == kTracked);

  // gRPC shuts a connection down before it closes its descriptor.
  ::shutdown(let_go.server, SHUT_RDWR);
  reap(**table);
  EXPECT_EQ((*table)->size(), 1u);
  // The client that leaves first.
  ::shutdown(left.client, SHUT_WR);
  reap(**table);
  EXPECT_EQ((*table)->size(), 0u);
}

TEST_F(ConnectionTableTest, GoingAwayLeavesTheConnectionsOpen) {
  const Connection connection = connectFrom("127.0.0.1");
  {
    auto table = ConnectionTable::New({.per_address = 1, .total = 1});
    ASSERT_TRUE(table);
    ASSERT_TRUE((*table)->Track(connection.server).outcome == kTracked);
  }
  EXPECT_FALSE(ended(connection, 100ms));
  EXPECT_EQ(::send(connection.server, "y", 1, MSG_NOSIGNAL), 1);
  char byte = 0;
  EXPECT_EQ(::recv(connection.client, &byte, 1, 0), 1);
}

TEST_F(ConnectionTableTest, DoesNotTrackWhatIsNotAConnection) {
  auto table = ConnectionTable::New({.per_address = 1, .total = 1});
  ASSERT_TRUE(table);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ((*table)->Track(pipe_fds[0]).outcome, ConnectionTable::Outcome::kGone);
  EXPECT_EQ((*table)->size(), 0u);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(ConnectionTableTest, ResetsOnlyTheConnectionsReceivingFast) {
  auto table = ConnectionTable::New({.per_address = 8, .total = 8});
  ASSERT_TRUE(table);
  const Connection flooding = connectFrom("127.0.0.1");
  const Connection idle = connectFrom("127.0.0.1");
  const Connection chatty = connectFrom("127.0.0.2");
  for (const Connection& connection : {flooding, idle, chatty}) {
    ASSERT_EQ((*table)->Track(connection.server).outcome, ConnectionTable::Outcome::kTracked);
  }
  // About 64 KiB within a few milliseconds, against a few bytes.
  const std::string burst(64 << 10, 'x');
  ASSERT_EQ(::send(flooding.client, burst.data(), burst.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(burst.size()));
  speak(chatty);
  EXPECT_TRUE(kestrune::testing::Eventually(
      [&] { return unread(flooding) == static_cast<int>(burst.size()); }));
  // A byte a tick (a millisecond or more) is far below the rate.
  tick(chatty);

  EXPECT_EQ((*table)->ResetBusy(256 << 10), 1u);
  EXPECT_TRUE(ended(flooding));
  // What it sent and its reader had not read yet is dropped with it: the
  // reader makes nothing more of it.
  char byte = 0;
  EXPECT_LE(::recv(flooding.server, &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_FALSE(ended(idle, 100ms));
  EXPECT_FALSE(ended(chatty, 100ms));
  // Measured again from the last look: nothing arrived since.
  EXPECT_EQ((*table)->ResetBusy(1), 0u);
  EXPECT_EQ((*table)->size(), 2u);
}

}  // namespace
}  // namespace kestrune::lib::grpcutil
