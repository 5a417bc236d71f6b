// How many connections a server takes on, from its limits and the process's
// limit on open files.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

#include "lib/pkg/grpcutil/internal/connection_table.h"
#include "lib/pkg/grpcutil/server.h"

namespace kestrune::lib::grpcutil {
namespace {

// The most connections a waiting room holds when the open-files limit sets its
// capacity (a quarter of the limit).
constexpr size_t kMostWaiting = 1024;

// The most connections handed to gRPC at once when the open-files limit sets
// the number: gRPC holds about 14 KiB for an idle clear-text connection, and
// some more with TLS.
constexpr size_t kMostConnections = 4096;

// The number of descriptors the process has open; a generous guess when
// /proc cannot tell.
size_t openDescriptors() {
  constexpr size_t kGuess = 64;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return kGuess;
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own
}

}  // namespace

size_t Server::waitingCapacity() const {
  if (limits_.waiting > 0) return limits_.waiting;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMostWaiting;
  }
  return std::min<size_t>(limit.rlim_cur / 4, kMostWaiting);
}

ConnectionCaps Server::connectionCaps(size_t waiting) const {
  size_t total = limits_.connections;
  if (total == 0) {
    total = kMostConnections;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      const size_t spoken_for = openDescriptors() + waiting + limits_.reserved_descriptors;
      const size_t left = limit.rlim_cur > spoken_for ? limit.rlim_cur - spoken_for : 0;
      // gRPC's descriptor and the table's duplicate.
      total = std::clamp<size_t>(left / 2, 1, kMostConnections);
    }
  }
  const size_t per_address =
      limits_.per_address > 0 ? limits_.per_address : std::max<size_t>(total / 4, 1);
  return {.per_address = per_address, .total = total};
}

}  // namespace kestrune::lib::grpcutil
