// Connections a server closed to make room, counted in bursts, so that its
// owner hears of a flood once per burst rather than once per connection.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace kestrune::lib::grpcutil {

// Why connections were closed to make room.
enum class ShedReason {
  kAddressLimit,      // their address had as many connections as it may
  kConnectionLimit,   // the server had as many connections as it may
  kWaitingRoomFull,   // too many connections were waiting for their opening
  kOutOfDescriptors,  // the process had no descriptor left for a new one
  kMemoryPressure,    // the process held more memory than it may
  kHandshakeTurns,    // too many waited for their turn at a TLS handshake
};

// The reason in words: "too many connections from one address", "too many
// connections", "too many connections waiting for their opening", "out of
// file descriptors".
std::string_view ShedReasonText(ShedReason reason);

// Hears that `count` connections were closed for `reason` in one burst.
using ShedObserver = std::function<void(ShedReason reason, size_t count)>;

// Counts closed connections per reason. A burst of one reason ends once
// `quiet` passes without another; a burst that goes on is reported every
// `longest` all the same.
class SheddingTally {
 public:
  using Clock = std::chrono::steady_clock;

  SheddingTally(Clock::duration quiet, Clock::duration longest)
      : quiet_(quiet), longest_(longest) {}

  // Counts `count` connections closed for `reason` at `now`; nothing when
  // `count` is 0.
  void Add(ShedReason reason, size_t count, Clock::time_point now);

  // Tells `observer` of each burst due by `now` (ended, or open for
  // `longest`) and starts counting that reason anew.
  void Report(Clock::time_point now, const ShedObserver& observer);

  // When the next burst falls due if nothing more is closed; nothing when no
  // burst is open.
  std::optional<Clock::time_point> NextReport() const;

 private:
  struct Burst {
    size_t count = 0;
    Clock::time_point first;
    Clock::time_point last;
  };
  static constexpr size_t kReasons = 6;

  Clock::time_point dueAt(const Burst& burst) const;

  const Clock::duration quiet_;
  const Clock::duration longest_;
  std::array<Burst, kReasons> bursts_{};
};

}  // namespace kestrune::lib::grpcutil
