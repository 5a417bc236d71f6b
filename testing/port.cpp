#include "testing/port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace kestrune::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return in;
}

// Whether a listening socket could take `port` on every address of both
// families now: a dual-stack socket bound to [::] conflicts with a socket
// bound to the port on any IPv4 or IPv6 address, as the daemon's own does
// when it listens on every address.
bool freeOnEveryAddress(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // A system without IPv6: every IPv4 address, then.
    const int fd4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = loopback(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd4, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    ::close(fd4);
    return free;
  }
  const int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_any;
  in6.sin6_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6) == 0;
  ::close(fd);
  return free;
}

// The first port of the range the system hands out to outgoing connections
// (net.ipv4.ip_local_port_range).
int firstEphemeralPort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  return low;
}

}  // namespace

int FreePort() {
  // Below the range of outgoing connections, whose local ports the many
  // clients of a parallel test run take and free all the time, and picked at
  // random so that test programs running at once rarely try the same one.
  constexpr int kLowest = 10000;
  const int end = firstEphemeralPort();
  if (end > kLowest + 1000) {
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(kLowest, end - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (const int port = pick(random); freeOnEveryAddress(port)) return port;
    }
  }
  std::fprintf(stderr, "free port: no port below %d is free on every address\n", end);
  std::abort();
}

bool CanConnect(int port) {
  const sockaddr_in in = loopback(port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0;
  ::close(fd);
  return ok;
}

bool CanConnectIPv6(int port) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_loopback;
  in6.sin6_port = htons(static_cast<uint16_t>(port));
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&in6), sizeof in6) == 0;
  ::close(fd);
  return ok;
}

}  // namespace kestrune::testing
