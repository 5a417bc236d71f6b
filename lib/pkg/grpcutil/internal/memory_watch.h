// The process's memory as a server watches it to shed load.
#pragma once

#include <chrono>
#include <cstddef>

namespace kestrune::lib::grpcutil {

// Tells whether the process holds more than `ceiling` of memory in use,
// cheaply: the resident size first; the allocator's own count, which walks
// every arena under its lock (a tenth of a second and more on a fragmented
// heap), only when the resident size is above, and at most a tenth of the
// time.
class MemoryWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // A watch of `ceiling` bytes; 0: no bound, never above.
  explicit MemoryWatch(size_t ceiling) : ceiling_(ceiling) {}

  // Whether the memory in use is above the ceiling now (or, between the
  // allocator's counts, at the last count).
  bool Above();

 private:
  const size_t ceiling_;
  bool above_ = false;            // at the last count
  Clock::time_point next_count_;  // not before
};

}  // namespace kestrune::lib::grpcutil
