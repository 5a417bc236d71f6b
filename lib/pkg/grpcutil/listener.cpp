/*
 * Turns a network kind and a "host:port" string into a bound, listening, non-blocking TCP socket
 * with a movable owner that closes it. Listen checks the network kind, splits the address, parses
 * the port and picks an endpoint, either the wildcard or a resolved address. Only then does it
 * make the system calls, in the order socket, options, bind, listen. The first failure ends the
 * work and comes back as an error value. The listener stores no address: Address and Port ask the
 * kernel each time, which is how a port picked for port 0 becomes known.
 */
#include "lib/pkg/grpcutil/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace kestrune::lib::grpcutil {
namespace {

// Holds copies, not views, because getaddrinfo needs the host null-terminated. The port is still
// unchecked text, and either part may be empty: ":0" gives "" and "0".
struct HostPort {
  std::string host;
  std::string port;
};

// The error "listen <network>: address <addr>: <reason>" about an address
// that cannot be used as given.
errors::Error addressError(std::string_view network, std::string_view addr,
                           std::string_view reason) {
  return errors::Errorf("listen {}: address {}: {}", network, addr, reason);
}

// Splits "host:port", "[host]:port" or ":port" into its two parts.
errors::Result<HostPort> splitHostPort(std::string_view network, std::string_view address) {
  std::string_view host;
  std::string_view rest;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(addressError(network, address, "missing ']' in address"));
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters "::1" and the
    // rest is ":80".
    host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (rest.empty())
      return std::unexpected(addressError(network, address, "missing port in address"));
    if (rest.front() != ':')
      return std::unexpected(addressError(network, address, "unexpected character after ']'"));
    rest.remove_prefix(1);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(addressError(network, address, "missing port in address"));
    }
    host = address.substr(0, colon);
    rest = address.substr(colon + 1);
    // The split is at the last colon, so a colon left in the host means an IPv6 address without
    // brackets. "::1:80" could be read with or without a port, so it is refused, not guessed at.
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected(addressError(network, address, "too many colons in address"));
    }
  }
  return HostPort{std::string(host), std::string(rest)};
}

// The port number of `port`: decimal, 0 to 65535; empty means 0.
errors::Result<uint16_t> parsePort(std::string_view network, std::string_view port) {
  uint32_t value = 0;
  for (const char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return std::unexpected(addressError(network, port, "unknown port"));
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps the value at or below 655359 before it is refused, so it
    // cannot overflow. "4294967297" stops at 429496 instead of wrapping round to 1.
    if (value > 65535) return std::unexpected(addressError(network, port, "invalid port"));
  }
  return static_cast<uint16_t>(value);
}

// The storage has room for either family, so `len` carries the size of the address really held,
// which bind needs. `v6only` matters only for an IPv6 address.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool v6only = false;
};

// The IPv6 wildcard with `v6only` false takes IPv4 connections too; for AF_INET the flag is
// ignored.
Endpoint wildcard(int family, uint16_t port, bool v6only) {
  Endpoint ep;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ep.addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(port);
    ep.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(port);
    ep.len = sizeof(sockaddr_in6);
    ep.v6only = v6only;
  }
  return ep;
}

// Resolves `host` (an address or a name) to one endpoint suitable for
// `network`; "tcp" prefers an IPv4 address when the name has both.
errors::Result<Endpoint> resolve(std::string_view network, const std::string& host, uint16_t port) {
  addrinfo hints{};
  // Both families are asked for and filtered below, so a literal of the wrong family ends in "no
  // suitable address found" and not in a lookup error.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    // errno holds the reason only for EAI_SYSTEM; the other codes have their own text.
    std::string text = rc == EAI_SYSTEM ? errors::ErrnoText(errno) : ::gai_strerror(rc);
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return std::unexpected(errors::Errorf("listen {}: lookup {}: {}", network, host, text));
  }
  const addrinfo* chosen = nullptr;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const bool usable = (ai->ai_family == AF_INET && network != "tcp6") ||
                        (ai->ai_family == AF_INET6 && network != "tcp4");
    if (!usable) continue;
    if (chosen == nullptr || (chosen->ai_family != AF_INET && ai->ai_family == AF_INET))
      chosen = ai;
  }
  std::optional<Endpoint> ep;
  if (chosen != nullptr) {
    ep.emplace();
    // `chosen` points into the list, so the address must be copied out before the list is freed.
    // The lookup named no service, so the port is filled in afterwards.
    std::memcpy(&ep->addr, chosen->ai_addr, chosen->ai_addrlen);
    ep->len = chosen->ai_addrlen;
    if (chosen->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&ep->addr)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&ep->addr)->sin6_port = htons(port);
      ep->v6only = network == "tcp6";
    }
  }
  ::freeaddrinfo(found);
  if (!ep) return std::unexpected(addressError(network, host, "no suitable address found"));
  return *ep;
}

// The local address `fd` is bound to, or nothing for a closed listener or
// when the system cannot tell.
std::optional<sockaddr_storage> localAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::nullopt;
  }
  return addr;
}

}  // namespace

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), network_(std::move(other.network_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak. The self-check keeps a
    // self-move from closing the live socket.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    network_ = std::move(other.network_);
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  // The field becomes -1 before the close, so a second Close cannot hit an unrelated descriptor
  // that has since been given the same number.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int Listener::Release() { return std::exchange(fd_, -1); }

std::string Listener::Address() const {
  const auto addr = localAddress(fd_);
  if (!addr) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&*addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(in->sin_port));
  }
  // Listen opens only IPv4 and IPv6 sockets, so what is not AF_INET here is IPv6.
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&*addr);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return fmt::format("[{}]:{}", text, ntohs(in6->sin6_port));
}

uint16_t Listener::Port() const {
  const auto addr = localAddress(fd_);
  if (!addr) return 0;
  return ntohs(addr->ss_family == AF_INET
                   ? reinterpret_cast<const sockaddr_in*>(&*addr)->sin_port
                   : reinterpret_cast<const sockaddr_in6*>(&*addr)->sin6_port);
}

errors::Result<Listener> Listen(std::string_view network, std::string_view address,
                                int backlog) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return std::unexpected(errors::Errorf("listen {}: unknown network {}", network, network));
  }
  auto parts = splitHostPort(network, address);
  if (!parts) return std::unexpected(parts.error());
  auto port = parsePort(network, parts->port);
  if (!port) return std::unexpected(port.error());

  Endpoint ep;
  if (parts->host.empty()) {
    ep = wildcard(network == "tcp4" ? AF_INET : AF_INET6, *port, network == "tcp6");
  } else {
    auto resolved = resolve(network, parts->host, *port);
    if (!resolved) return std::unexpected(resolved.error());
    ep = *resolved;
  }

  // The error number is a parameter so that errno is read at the call, before the formatting here
  // can change it.
  const auto fail = [&](std::string_view call, int errnum) {
    return errors::Error::FromErrno("listen", fmt::format("{} {}: {}", network, address, call),
                                    errnum);
  };
  int fd = ::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  // Only an empty host may fall back to IPv4; a given IPv6 address has no IPv4 counterpart to use
  // instead.
  if (fd < 0 && errno == EAFNOSUPPORT && network == "tcp" && parts->host.empty()) {
    // A host without IPv6: every local address is every IPv4 address.
    ep = wildcard(AF_INET, *port, false);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  }
  if (fd < 0) return std::unexpected(fail("socket", errno));
  // From here on the listener owns the descriptor, so each early return below closes it.
  Listener listener(fd, std::string(network));

  const int on = 1;
  // On Linux this lets a restarted server bind while old connections sit in TIME_WAIT; it does not
  // let two sockets listen on one port.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(fail("setsockopt", errno));
  }
  if (ep.addr.ss_family == AF_INET6) {
    // Set in both directions, since the system default can be configured either way, and before
    // bind, after which it can no longer change.
    const int v6only = ep.v6only ? 1 : 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      return std::unexpected(fail("setsockopt", errno));
    }
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0) {
    return std::unexpected(fail("bind", errno));
  }
  if (::listen(fd, backlog) != 0) return std::unexpected(fail("listen", errno));
  return listener;
}

}  // namespace kestrune::lib::grpcutil
