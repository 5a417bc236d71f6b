#include "internal/app/kestrune/internal/resources.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>

namespace kestrune::app {
namespace {

// The arenas the heap keeps: the main one and one more for the threads that
// find it busy.
constexpr int kHeapArenas = 2;

}  // namespace

errors::Status RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(errors::Errorf("getrlimit RLIMIT_NOFILE: {}", errors::ErrnoText(errno)));
  }
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(errors::Errorf("setrlimit RLIMIT_NOFILE: {}", errors::ErrnoText(errno)));
  }
  return {};
}

void LimitHeapArenas() { ::mallopt(M_ARENA_MAX, kHeapArenas); }

void ReturnFreeMemory() { ::malloc_trim(0); }

}  // namespace kestrune::app
