/*
 * Queues descriptors per address and releases them round-robin, paid for from a time-based credit.
 * Offer adds to a queue, first closing an old connection if a limit is reached; TakeTurns drops
 * expired ones, adds credit, then hands out turns. An address is in queues_ and turns_ only while
 * it has a connection waiting, and queued_ is the sum of the queue lengths, so both must change
 * together.
 */
#include "lib/pkg/grpcutil/internal/handshake_gate.h"

#include <unistd.h>

#include <algorithm>

namespace kestrune::lib::grpcutil {

// The floor on rate keeps the division finite: a rate of 0 gives a period of 1000 s. With rate 200
// and burst 100, a turn costs 5 ms and the bucket starts with 500 ms.
HandshakeGate::HandshakeGate(HandshakeGateLimits limits, Clock::time_point now)
    : limits_(limits),
      period_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1 / std::max(limits.rate, 1e-3)))),
      credit_(period_ * static_cast<int64_t>(limits.burst)),
      refilled_(now) {}

HandshakeGate::~HandshakeGate() {
  for (auto& [key, queue] : queues_) {
    for (const Waiting& waiting : queue.waiting) ::close(waiting.fd);
  }
}

void HandshakeGate::Offer(int fd, const std::string& key, Clock::time_point now) {
  auto queue = queues_.find(key);
  // Checked before the total, so an address at its own limit pays with its own connection, which
  // frees a place in the total too.
  if (queue != queues_.end() && queue->second.waiting.size() >= limits_.queued_per_address) {
    closeOldest(queue);
  } else if (queued_ >= limits_.queued) {
    closeOldest(std::ranges::max_element(queues_, {}, [](const auto& entry) {
      return entry.second.waiting.size();
    }));
  }
  queue = queues_.find(key);  // closing may have forgotten it
  if (queue == queues_.end()) {
    // A new address waits for its turn after every address already waiting.
    const auto turn = turns_.insert(next_, key);
    queue = queues_.emplace(key, Queue{.waiting = {}, .turn = turn}).first;
  }
  queue->second.waiting.push_back({fd, now});
  ++queued_;
}

std::vector<int> HandshakeGate::TakeTurns(Clock::time_point now) {
  expire(now);
  refill(now);
  std::vector<int> turns;
  while (queued_ > 0 && credit_ >= period_) {
    // A non-zero queued_ means turns_ is not empty, so wrapping from the end finds an address.
    if (next_ == turns_.end()) next_ = turns_.begin();
    const auto queue = queues_.find(*next_);
    // From here the caller owns the descriptor; the gate no longer closes it.
    turns.push_back(queue->second.waiting.front().fd);
    queue->second.waiting.pop_front();
    --queued_;
    credit_ -= period_;
    if (queue->second.waiting.empty()) {
      forget(queue);
    } else {
      ++next_;
    }
  }
  return turns;
}

std::optional<HandshakeGate::Clock::time_point> HandshakeGate::NextWake() const {
  if (queued_ == 0) return std::nullopt;
  // With a period of 100 ms and 30 ms of credit, the next turn is due 70 ms after refilled_.
  Clock::time_point wake = refilled_ + std::max(Clock::duration::zero(), period_ - credit_);
  for (const auto& [key, queue] : queues_) {
    wake = std::min(wake, queue.waiting.front().since + limits_.patience);
  }
  return wake;
}

void HandshakeGate::refill(Clock::time_point now) {
  if (now <= refilled_) return;
  credit_ = std::min(period_ * static_cast<int64_t>(limits_.burst), credit_ + (now - refilled_));
  refilled_ = now;
}

void HandshakeGate::closeOldest(Queues::iterator queue) {
  ::close(queue->second.waiting.front().fd);
  queue->second.waiting.pop_front();
  --queued_;
  ++closed_;
  if (queue->second.waiting.empty()) forget(queue);
}

void HandshakeGate::forget(Queues::iterator queue) {
  const auto turn = queue->second.turn;
  // Erasing invalidates the iterator, so next_ must move to the following address.
  if (next_ == turn) {
    next_ = turns_.erase(turn);
  } else {
    turns_.erase(turn);
  }
  queues_.erase(queue);
}

void HandshakeGate::expire(Clock::time_point now) {
  for (auto queue = queues_.begin(); queue != queues_.end();) {
    const auto current = queue++;  // forgetting `current` leaves `queue` valid
    std::deque<Waiting>& waiting = current->second.waiting;
    while (!waiting.empty() && waiting.front().since + limits_.patience <= now) {
      ::close(waiting.front().fd);
      waiting.pop_front();
      --queued_;
      ++closed_;
    }
    if (waiting.empty()) forget(current);
  }
}

}  // namespace kestrune::lib::grpcutil
