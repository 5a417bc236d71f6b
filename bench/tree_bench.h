// Support of the benchmarks that write the tree in-process: an empty
// /etc/kubernetes in memory or on the machine's disk, and a way out when a
// write fails. Their main (tree_bench_main.cpp) moves into a private mount
// namespace first and removes the directory on the disk at the end.
#pragma once

#include <string>

#include "lib/pkg/errors/errors.h"

namespace kestrune::bench {

// Empties /etc/kubernetes and mounts a fresh tmpfs onto it; with `on_disk`,
// binds a fresh directory under /var/tmp (the machine's disk) onto it
// instead, as on a real node. Ends the program when that fails.
void FreshTree(bool on_disk);

// Prints `what`, removes the directory on the disk and ends the program with
// status 2.
[[noreturn]] void Die(const std::string& what);

// Dies with the error of `status`, if any.
void Check(const errors::Status& status);

// Removes the directory on the disk, if one was made.
void RemoveDiskDir();

}  // namespace kestrune::bench
