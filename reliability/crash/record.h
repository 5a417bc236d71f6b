// Recording a run's file-system calls with strace, and reading the record.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/pkg/errors/errors.h"
#include "reliability/crash/image.h"
#include "reliability/crash/trace.h"

namespace kestrune::reliability::crash {

// Runs `command` (an absolute path first) under strace, its standard output
// discarded, writing the calls ReadTrace needs to `trace`. Returns the
// command's wait status; fails when strace cannot be started.
errors::Result<int> TraceCommand(const std::vector<std::string>& command, const std::string& trace);

// Runs `command` (an absolute path first), its standard output discarded,
// and returns its wait status; fails when it cannot be started.
errors::Result<int> RunCommand(const std::vector<std::string>& command);

// Attaches strace to every thread of the running process `pid`, calls
// `run`, then detaches; the calls go to `trace`. Fails when strace cannot be
// started or does not hold every thread within 10 seconds.
errors::Status TraceProcess(pid_t pid, const std::string& trace, const std::function<void()>& run);

// One recorded run: the tree under the root before and after it, and what
// it did in between.
struct Recording {
  Image before = {};
  Image after = {};
  std::vector<Op> ops = {};
};

// Reads the tree under `root`, calls `traced` (which records a run into
// `trace`), reads the tree again and the trace. Fails when a tree or the
// trace cannot be read, or when replaying the trace from the first tree does
// not give the second (naming the files that differ).
errors::Result<Recording> Record(const std::string& root, const std::string& trace,
                                 const std::function<errors::Status()>& traced);

}  // namespace kestrune::reliability::crash
