// Connections that a server has accepted but not handed to gRPC yet, because
// their client has not sent its opening: the TLS ClientHello record, or in
// clear text the HTTP/2 connection preface with its first SETTINGS frame.
//
// A real gRPC client sends its opening as soon as it has connected; a flood of
// connections that never speak is what the room is for. They wait here, not
// in gRPC, so the server keeps control of them: the room holds a bounded
// number, closes each one that does not complete its opening within its
// patience, and closes the one that waited longest to let a new one in when
// it is full. A flood can therefore hold at most the room's capacity of
// descriptors, and a real client, which leaves the room within moments of
// connecting, is only pushed out by a whole room's worth of new connections
// arriving in those moments.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/pkg/errors/errors.h"

namespace kestrune::lib::grpcutil {

// True when `head`, the first bytes a client sent (at most kOpeningHeadBytes),
// together with `available`, the number of bytes it has sent so far, make a
// complete opening, or bytes that can never become one (which gRPC then
// refuses itself).
bool OpeningComplete(std::span<const unsigned char> head, size_t available);

// How many of a client's first bytes OpeningComplete needs to see.
inline constexpr size_t kOpeningHeadBytes = 33;

class WaitingRoom {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty room for at most `capacity` (at least 1) connections, each
  // waiting at most `patience`. Fails when the system gives no epoll instance
  // ("epoll_create1: ...").
  static errors::Result<std::unique_ptr<WaitingRoom>> New(size_t capacity,
                                                          Clock::duration patience);
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;
  // Closes every connection still waiting.
  ~WaitingRoom();

  // A descriptor that polls readable when a waiting connection has news.
  int fd() const { return epoll_fd_; }

  // The number of connections waiting.
  size_t size() const { return queue_.size(); }

  // Takes the accepted connection `fd` in, arrived at `now`, and returns
  // nothing; when the room is full, first closes the connection that waited
  // longest. Returns `fd` instead, not held, when its opening has already
  // arrived (as a real client's usually has). A connection whose client has
  // already left, or that cannot be watched, is closed.
  std::optional<int> Admit(int fd, Clock::time_point now);

  // Closes the connection that waited longest; false when none waits.
  bool EvictOldest();

  // How many connections Admit closed to make room since the last call.
  size_t TakeEvictions() { return std::exchange(evictions_, 0); }

  // Looks at the connections with news: returns those whose opening is
  // complete, in the order they became so, and no longer holds them; closes
  // those whose client left. Then closes those that waited their patience
  // out by `now`.
  std::vector<int> TakeReady(Clock::time_point now);

  // When the connection that waited longest runs out of patience; nothing
  // when none waits.
  std::optional<Clock::time_point> NextExpiry() const;

 private:
  struct Waiting {
    int fd;
    Clock::time_point since;
  };
  enum class Verdict { kWait, kReady, kGone };

  WaitingRoom(int epoll_fd, size_t capacity, Clock::duration patience)
      : epoll_fd_(epoll_fd), capacity_(capacity), patience_(patience) {}
  // What the client of `fd` has sent so far amounts to; `events` are the
  // epoll events that brought the news (0 for none).
  static Verdict assess(int fd, uint32_t events);
  // Forgets `fd`; closes it when `close_it`.
  void remove(int fd, bool close_it);

  const int epoll_fd_;
  const size_t capacity_;
  const Clock::duration patience_;
  std::list<Waiting> queue_;  // oldest first
  std::unordered_map<int, std::list<Waiting>::iterator> by_fd_;
  size_t evictions_ = 0;  // by Admit, since TakeEvictions
};

}  // namespace kestrune::lib::grpcutil
