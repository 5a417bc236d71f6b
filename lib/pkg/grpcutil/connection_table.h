// The connections a server has handed to gRPC, tracked so that the server can
// bound them: at most so many from one address and so many in all, the one
// idle longest closed first to make room.
//
// gRPC does not say which connections it holds, nor close one on request. The
// table therefore keeps a duplicate descriptor of each handed-over socket. On
// the duplicate it can ask the system how long the connection has been idle
// (TCP_INFO: the last data received and sent), and shut the socket down, which
// makes gRPC see the connection end and let it go as if the client had left.
// gRPC shuts a socket down before it closes it, so the duplicate sees the
// hang-up whenever gRPC lets a connection go, or the client leaves; the table
// then closes its duplicate. gRPC's own descriptor is never touched.
//
// Each tracked connection thus holds two descriptors.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "lib/pkg/errors/errors.h"

namespace kestrune::lib::grpcutil {

// The address a connection is counted under: the client's IPv4 address (also
// when it reaches an IPv6 socket as ::ffff:a.b.c.d), or the first 64 bits of
// its IPv6 address, the part that one host's interface is given. Empty when
// `peer` is of another family.
std::string AddressKey(const sockaddr_storage& peer);

// How many connections a table holds.
struct ConnectionCaps {
  size_t per_address = 1;  // from one AddressKey; at least 1
  size_t total = 1;        // in all; at least 1
};

class ConnectionTable {
 public:
  // An empty table with `caps`. Fails when the system gives no epoll instance
  // ("epoll_create1: ...").
  static errors::Result<std::unique_ptr<ConnectionTable>> New(ConnectionCaps caps);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;
  // Closes every duplicate; the connections themselves stay open.
  ~ConnectionTable();

  // A descriptor that polls readable when a tracked connection has ended;
  // Reap then forgets it.
  int fd() const { return epoll_fd_; }

  // The number of connections tracked.
  size_t size() const { return entries_.size(); }

  enum class Outcome {
    kTracked,
    kGone,       // not a connected socket (any more): nothing to track
    kUntracked,  // no duplicate descriptor, or no watch on it, to be had
  };

  // What Track did.
  struct Admission {
    Outcome outcome = Outcome::kGone;
    size_t closed_for_address = 0;      // closed because its address was at its cap
    size_t closed_for_total = 0;        // closed because the table was full
    size_t closed_for_descriptors = 0;  // closed because no descriptor was left
  };

  // Makes room for the accepted connection `fd` and tracks it from now on:
  // when its address, or the whole table, is at its cap, first closes the
  // connections of that address, or of the table, that have been idle longest
  // (a few at once, so that a flood does not pay a search per connection).
  // Does not track it when its client has already left (kGone), or when the
  // system gives no duplicate descriptor even after one more connection was
  // closed, or no watch on it (kUntracked); the caller should then close it.
  Admission Track(int fd);

  // Closes up to `count` of the connections idle longest, whatever their
  // address; returns how many it closed.
  size_t CloseLongestIdle(size_t count);

  // Resets the connections that are receiving data at `min_rate` bytes a
  // second or more, measured since the last call (since they were tracked,
  // the first time), dropping what they sent and was not read yet; returns
  // how many it reset.
  size_t ResetBusy(uint64_t min_rate);

  // Forgets the connections that have ended (let go by gRPC or left by their
  // client) and closes their duplicates.
  void Reap();

 private:
  struct Entry {
    std::string address;
    std::chrono::steady_clock::time_point sampled_at;  // tracked, or the last ResetBusy
    uint64_t bytes_received = 0;                        // by then
  };

  ConnectionTable(int epoll_fd, ConnectionCaps caps);
  // Closes up to `count` of `candidates` (duplicates), the ones idle longest
  // first; returns how many it closed.
  template <typename Candidates>
  size_t closeLongestIdle(const Candidates& candidates, size_t count);
  // Shuts the connection of `dup` down and forgets it.
  void close(int dup);
  // Resets connection `dup` at once, dropping what it sent and was not read,
  // and forgets it.
  void abort(int dup);
  // Forgets `dup` and closes it; the connection itself is left as it is.
  void forget(int dup);

  const int epoll_fd_;
  const ConnectionCaps caps_;
  std::unordered_map<int, Entry> entries_;  // by duplicate descriptor
  std::unordered_map<std::string, std::unordered_set<int>> by_address_;
};

}  // namespace kestrune::lib::grpcutil
