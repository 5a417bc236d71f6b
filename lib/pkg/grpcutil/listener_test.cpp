/*
 * Checks Listen and Listener against real sockets on the loopback addresses. Listeners that should
 * open first ask for port 0, so runs do not collide, and the tests then read the chosen port back
 * and probe it with real connections. The host needs working IPv4 and IPv6 loopback, and
 * "localhost" must resolve to 127.0.0.1.
 */
#include "lib/pkg/grpcutil/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kestrune::lib::grpcutil {
namespace {

// The port of an "IP:port" address.
int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// Whether a TCP connection to `ip` (v4 or v6 text) and `port` is accepted.
bool canConnect(const std::string& ip, int port) {
  // No one has to call accept: the kernel completes the handshake for a listening socket and
  // queues the connection, so connect succeeds as long as the backlog has room.
  sockaddr_storage addr{};
  socklen_t len = 0;
  // A colon occurs only in IPv6 text, so it is enough to tell the families apart.
  if (ip.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
    len = sizeof *in6;
  }
  const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  close(fd);
  return ok;
}

// Compares whole messages, so the wording of each refusal is fixed here. 65536 is the first port
// out of range, and 4294967297 is 2^32 + 1, which would pass as port 1 if the parser let 32 bits
// wrap. The address cases also show which part an error quotes: the full address when splitting
// fails, only the port or the host later on.
TEST(ListenTest, RefusesBadNetworksAndAddresses) {
  struct Case {
    const char* network;
    const char* address;
    const char* error;
  } cases[] = {
      {"udp", "127.0.0.1:0", "listen udp: unknown network udp"},
      {"", ":0", "listen : unknown network "},
      {"tcp", "127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"tcp", "::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"tcp", "[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"tcp", "[::1]80", "listen tcp: address [::1]80: unexpected character after ']'"},
      {"tcp", "127.0.0.1:65536", "listen tcp: address 65536: invalid port"},
      {"tcp", "127.0.0.1:4294967297", "listen tcp: address 4294967297: invalid port"},
      {"tcp", "127.0.0.1:-1", "listen tcp: address -1: unknown port"},
      {"tcp4", "[::1]:0", "listen tcp4: address ::1: no suitable address found"},
      {"tcp6", "127.0.0.1:0", "listen tcp6: address 127.0.0.1: no suitable address found"},
  };
  for (const Case& c : cases) {
    auto listener = Listen(c.network, c.address);
    ASSERT_FALSE(listener) << c.network << " " << c.address;
    EXPECT_EQ(listener.error().message(), c.error);
  }
  // Kept out of the table because the end of the message comes from the resolver and varies by
  // system; only the prefix is fixed. The .invalid domain is reserved and never resolves.
  auto unknown = Listen("tcp", "no-such-host.invalid:0");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("listen tcp: lookup no-such-host.invalid: "))
      << unknown.error().message();
}

// Tries each listener over both families, so a "tcp6" wildcard that also took IPv4, or a "tcp" one
// that did not, would fail. The bound address alone cannot show this: both read "[::]".
TEST(ListenTest, ListensOnTheAddressesOfItsNetworkKind) {
  struct Case {
    const char* network;
    const char* address;
    const char* bound_ip;  // as Address() shows it
    bool ipv4;             // reachable on 127.0.0.1
    bool ipv6;             // reachable on ::1
  } cases[] = {
      {"tcp", ":0", "[::]", true, true},        {"tcp4", ":0", "0.0.0.0", true, false},
      {"tcp6", ":0", "[::]", false, true},      {"tcp", "127.0.0.1:0", "127.0.0.1", true, false},
      {"tcp", "[::1]:0", "[::1]", false, true}, {"tcp4", "localhost:0", "127.0.0.1", true, false},
      {"tcp", "[::]:0", "[::]", true, true},
  };
  for (const Case& c : cases) {
    auto listener = Listen(c.network, c.address);
    ASSERT_TRUE(listener) << listener.error().message();
    const std::string address = listener->Address();
    // Only the start is compared, as the port differs from run to run; the added colon makes sure
    // the whole IP matches.
    EXPECT_TRUE(address.starts_with(std::string(c.bound_ip) + ":"))
        << c.network << " " << c.address << " " << address;
    const int port = portOf(address);
    EXPECT_GT(port, 0);
    EXPECT_EQ(listener->Port(), port);
    EXPECT_EQ(canConnect("127.0.0.1", port), c.ipv4) << c.network << " " << c.address;
    EXPECT_EQ(canConnect("::1", port), c.ipv6) << c.network << " " << c.address;
  }
}

TEST(ListenTest, NeverSharesItsPort) {
  auto first = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().message();
  const std::string address = first->Address();

  // Uses the first listener's real address, port included, so the two compete for the same port.
  auto second = Listen("tcp", address);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen tcp " + address + ": bind: address already in use");
  EXPECT_TRUE(second.error().HasErrno(EADDRINUSE));

  // Nor with a socket that offers to share the port (as gRPC's own do).
  first->Close();
  const int sharing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Linux shares a port only if every socket on it sets SO_REUSEPORT. This one does and Listen
  // does not, so the third attempt must fail.
  setsockopt(sharing, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  setsockopt(sharing, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(portOf(address)));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sharing, reinterpret_cast<sockaddr*>(&in), sizeof in), 0) << errno;
  // The socket must be listening, not just bound: with SO_REUSEADDR on both sides, Linux refuses
  // the second bind only when the other socket listens.
  ASSERT_EQ(listen(sharing, 16), 0);
  auto third = Listen("tcp", address);
  EXPECT_FALSE(third);
  close(sharing);

  // Once the port is free again it can be taken at once.
  EXPECT_TRUE(Listen("tcp", address));
}

TEST(ListenTest, CloseReleasesThePort) {
  auto listener = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(listener);
  const int port = portOf(listener->Address());
  // Moving out leaves a listener with fd -1 inside the result, so its destructor closes nothing
  // and `moved` alone keeps the port open.
  Listener moved = std::move(*listener);
  EXPECT_EQ(listener->fd(), -1);
  EXPECT_TRUE(canConnect("127.0.0.1", port));
  moved.Close();
  EXPECT_FALSE(canConnect("127.0.0.1", port));
  EXPECT_EQ(moved.Address(), "");
  EXPECT_EQ(moved.Port(), 0);
}

// A released descriptor is the caller's: the listener no longer closes it.
TEST(ListenTest, ReleaseHandsTheSocketOver) {
  int fd = -1;
  int port = 0;
  {
    // The inner scope destroys the listener before the checks below, so a connection that still
    // succeeds proves the destructor left the released descriptor alone.
    auto listener = Listen("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message();
    port = listener->Port();
    fd = listener->Release();
    EXPECT_EQ(listener->fd(), -1);
    EXPECT_EQ(listener->Release(), -1);
  }
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(canConnect("127.0.0.1", port));
  // Closing the descriptor must free the port, which shows that no second copy of it was left
  // open.
  close(fd);
  EXPECT_FALSE(canConnect("127.0.0.1", port));
}

}  // namespace
}  // namespace kestrune::lib::grpcutil
