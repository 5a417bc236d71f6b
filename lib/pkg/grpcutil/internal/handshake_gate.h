// Connections whose opening has arrived, waiting for their turn to be handed
// to gRPC. Over TLS the first thing gRPC does with a connection is answer its
// ClientHello, which costs the server a signature with its private key and a
// key exchange: far more CPU than the client spent to send it. A client that
// sends ClientHellos as fast as it can therefore spends the server's CPU at
// will, and a genuine client's handshake waits behind all of them.
//
// The gate bounds that CPU in all and shares it between addresses: it hands
// connections over at a bounded rate (a token bucket: `rate` a second, up to
// `burst` at once, so that ordinary use never waits), one address after
// another in turn. A client that connects now and then finds its address's
// queue empty and is next in line at most one turn of every address waiting;
// a flooding address waits behind its own connections only. Each address may
// queue so many connections and all together so many; a connection beyond
// either closes its address's oldest (of the address with most queued, when
// all are full), and one that waits past its patience is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrune::lib::grpcutil {

struct HandshakeGateLimits {
  double rate = 200;                    // connections handed over a second
  size_t burst = 100;                   // handed over at once after a quiet time
  size_t queued_per_address = 32;       // waiting from one address
  size_t queued = 1024;                 // waiting in all
  std::chrono::milliseconds patience{10000};  // the longest a connection waits
};

class HandshakeGate {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty gate with a full bucket at `now`.
  HandshakeGate(HandshakeGateLimits limits, Clock::time_point now);
  HandshakeGate(const HandshakeGate&) = delete;
  HandshakeGate& operator=(const HandshakeGate&) = delete;
  // Closes every connection still waiting.
  ~HandshakeGate();

  // Queues connection `fd` from address `key` (AddressKey), arrived at
  // `now`, closing another (or none) as the limits say.
  void Offer(int fd, const std::string& key, Clock::time_point now);

  // The connections whose turn has come by `now`, in the order they are to
  // be handed over: one from each address in turn, as many as the bucket
  // holds. First closes those that waited past their patience.
  std::vector<int> TakeTurns(Clock::time_point now);

  // When TakeTurns next has something to do: the next turn while connections
  // wait, or the next one's patience running out; nothing when none waits.
  std::optional<Clock::time_point> NextWake() const;

  // The number of connections waiting.
  size_t size() const { return queued_; }

  // How many connections the gate closed (limits or patience) since the last
  // call.
  size_t TakeClosed() { return std::exchange(closed_, 0); }

 private:
  struct Waiting {
    int fd;
    Clock::time_point since;
  };
  struct Queue {
    std::deque<Waiting> waiting;             // oldest first
    std::list<std::string>::iterator turn;  // its place in turns_
  };
  using Queues = std::unordered_map<std::string, Queue>;

  // Adds the credit earned since the last refill, up to the burst's.
  void refill(Clock::time_point now);
  // Closes the oldest connection of `queue` and forgets its address when it
  // has none left.
  void closeOldest(Queues::iterator queue);
  // Forgets the empty queue `queue`, keeping the turn order.
  void forget(Queues::iterator queue);
  // Closes every connection that waited past its patience by `now`.
  void expire(Clock::time_point now);

  const HandshakeGateLimits limits_;
  // A token bucket kept in time: each turn costs period_ (1 / rate) of
  // credit, which grows with the time passed, up to burst periods.
  const Clock::duration period_;
  Clock::duration credit_;
  Clock::time_point refilled_;
  Queues queues_;
  // The addresses with connections waiting, in turn order; next_ is the next
  // to be served.
  std::list<std::string> turns_;
  std::list<std::string>::iterator next_ = turns_.end();
  size_t queued_ = 0;
  size_t closed_ = 0;
};

}  // namespace kestrune::lib::grpcutil
