/*
 * Keeps one running burst per reason and hands its total to an observer once it is due. Add opens
 * or extends a burst, NextReport gives the earliest due time, and Report delivers and clears what
 * is due. There is no timer or lock here: callers pass in the time and must serialize access.
 */
#include "lib/pkg/grpcutil/shedding.h"

#include <algorithm>

namespace kestrune::lib::grpcutil {

std::string_view ShedReasonText(ShedReason reason) {
  switch (reason) {
    case ShedReason::kAddressLimit:
      return "too many connections from one address";
    case ShedReason::kConnectionLimit:
      return "too many connections";
    case ShedReason::kWaitingRoomFull:
      return "too many connections waiting for their opening";
    case ShedReason::kOutOfDescriptors:
      return "out of file descriptors";
    case ShedReason::kMemoryPressure:
      return "out of memory: calls arrive faster than they end";
    case ShedReason::kHandshakeTurns:
      return "too many TLS handshakes waiting for their turn";
  }
  return "";
}

void SheddingTally::Add(ShedReason reason, size_t count, Clock::time_point now) {
  if (count == 0) return;
  // The enumerator's value is the index, so kReasons must exceed the largest one.
  Burst& burst = bursts_[static_cast<size_t>(reason)];
  if (burst.count == 0) burst.first = now;
  burst.count += count;
  burst.last = now;
}

void SheddingTally::Report(Clock::time_point now, const ShedObserver& observer) {
  for (size_t i = 0; i < kReasons; ++i) {
    Burst& burst = bursts_[i];
    if (burst.count == 0 || dueAt(burst) > now) continue;
    const size_t count = burst.count;
    // Cleared before the observer runs, so an Add made from inside it opens a new burst instead of
    // being wiped.
    burst = Burst{};
    if (observer) observer(static_cast<ShedReason>(i), count);
  }
}

std::optional<SheddingTally::Clock::time_point> SheddingTally::NextReport() const {
  std::optional<Clock::time_point> next;
  for (const Burst& burst : bursts_) {
    if (burst.count == 0) continue;
    if (!next || dueAt(burst) < *next) next = dueAt(burst);
  }
  return next;
}

SheddingTally::Clock::time_point SheddingTally::dueAt(const Burst& burst) const {
  // With quiet 1 s and longest 60 s, closures at 0 s and 0.5 s fall due at 1.5 s.
  return std::min(burst.last + quiet_, burst.first + longest_);
}

}  // namespace kestrune::lib::grpcutil
