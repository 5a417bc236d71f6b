#include "lib/pkg/grpcutil/internal/memory_watch.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

namespace kestrune::lib::grpcutil {
namespace {

// The process's resident memory; nullopt when it cannot be read.
std::optional<size_t> residentBytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  unsigned long size_pages = 0;
  unsigned long resident_pages = 0;
  if (std::sscanf(text, "%lu %lu", &size_pages, &resident_pages) != 2) return std::nullopt;
  return resident_pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The memory the process has taken from the allocator and not given back
// (whatever the allocator keeps for later use aside). Walks every arena:
// costly on a large heap.
size_t heapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

bool MemoryWatch::Above() {
  if (ceiling_ == 0) return false;
  // What is in use has been touched and is resident (a control-plane node
  // runs without swap): below the ceiling resident, below it in use.
  const std::optional<size_t> resident = residentBytes();
  if (resident && *resident <= ceiling_) {
    above_ = false;
    return false;
  }
  const Clock::time_point start = Clock::now();
  if (start < next_count_) return above_;
  above_ = heapInUse() > ceiling_;
  next_count_ = start + 10 * (Clock::now() - start);
  return above_;
}

}  // namespace kestrune::lib::grpcutil
