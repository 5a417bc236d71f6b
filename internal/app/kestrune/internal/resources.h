// The process's share of the system: the descriptors it may open and the heap
// memory it keeps.
#pragma once

#include <chrono>

#include "lib/pkg/errors/errors.h"

namespace kestrune::app {

// How often, while serving, the heap memory that the process has freed is
// given back to the system.
inline constexpr std::chrono::seconds kMemoryReturnInterval{5};

// Raises the process's soft limit on open files to its hard limit, so that
// systemd's default soft limit of 1024 does not bound the connections served.
// Fails with "getrlimit RLIMIT_NOFILE: ..." or "setrlimit RLIMIT_NOFILE: ..."
// when the system refuses.
errors::Status RaiseOpenFilesLimit();

// Keeps the heap in few arenas. Each thread would otherwise get an arena of
// its own, up to eight per core, and memory freed after a burst of calls
// would stay scattered over all of them, where it cannot be given back.
void LimitHeapArenas();

// Gives the heap memory that the process has freed back to the system.
void ReturnFreeMemory();

}  // namespace kestrune::app
