// Stream listeners opened by network kind and address.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/pkg/errors/errors.h"

namespace kestrune::lib::grpcutil {

// An open, listening TCP socket in non-blocking mode (accept never waits).
// Owns its descriptor and closes it when destroyed. Movable, not copyable.
class Listener {
 public:
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The listening descriptor, or -1 after Close.
  int fd() const { return fd_; }

  // The network kind the listener was opened with ("tcp", "tcp4", "tcp6").
  const std::string& network() const { return network_; }

  // The bound local address, "IP:port" (IPv6 in square brackets); empty
  // after Close or when the system cannot tell.
  std::string Address() const;

  // The bound local port; 0 after Close or when the system cannot tell.
  uint16_t Port() const;

  // Closes the socket now; later calls do nothing.
  void Close();

  // Hands the descriptor to the caller, who closes it from then on; the
  // listener is left closed. Returns -1 after Close.
  int Release();

 private:
  friend errors::Result<Listener> Listen(std::string_view network, std::string_view address,
                                         int backlog);
  Listener(int fd, std::string network) : fd_(fd), network_(std::move(network)) {}

  int fd_ = -1;
  std::string network_;
};

// Opens a TCP listener for `network` on `address` ("host:port").
//   network: "tcp" (IPv4 and IPv6), "tcp4" (IPv4 only) or "tcp6" (IPv6 only).
//   address: the host is empty (every local address of the network kind), an
//   IPv4 address, an IPv6 address in square brackets, or a host name (the
//   first address of a suitable family is used); the port is a decimal number
//   from 0 to 65535 (0 picks a free port).
//   backlog: how many connections the system holds that are not accepted yet.
// The port is never shared with another socket (no SO_REUSEPORT).
// Fails, in the form "listen tcp 127.0.0.1:80: bind: address already in use",
// on an unknown network kind, a malformed address, a port out of range, a host
// name that does not resolve, or any refusal by the system (whose error
// number the error carries, Error::sys_errno).
errors::Result<Listener> Listen(std::string_view network, std::string_view address,
                                int backlog = SOMAXCONN);

}  // namespace kestrune::lib::grpcutil
