// Test support: a pids cgroup of its own for a process under test, so that
// a process that spawns threads without bound meets a limit of the test's
// choosing instead of the machine's.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "lib/pkg/errors/errors.h"

namespace kestrune::testing {

// A child cgroup with the pids controller: under a cgroup v2 hierarchy that
// offers it, else under the cgroup v1 pids hierarchy. Removed on destruction.
class PidsCgroup {
 public:
  // Creates a new cgroup whose processes may hold at most `max_tasks` tasks
  // (threads count); fails when no pids hierarchy is mounted or it cannot be
  // written ("no writable pids cgroup hierarchy: ...").
  static errors::Result<std::unique_ptr<PidsCgroup>> Create(long max_tasks);
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;
  // Removes the cgroup, waiting up to 10 seconds for its tasks to end.
  ~PidsCgroup();

  // Moves process `pid` with all its threads into the cgroup; fails with
  // "write <path>/cgroup.procs: ...".
  errors::Status Add(pid_t pid) const;

  // The tasks in the cgroup now; -1 when unknown.
  long Current() const;
  // How many times a fork or new thread was refused at the limit; -1 when
  // unknown.
  long Refusals() const;
  // The cgroup's directory.
  const std::string& path() const { return path_; }

 private:
  explicit PidsCgroup(std::string path) : path_(std::move(path)) {}

  std::string path_;
};

// Whether PidsCgroup::Create can succeed here (it creates and removes one).
bool PidsCgroupsAvailable();

}  // namespace kestrune::testing
