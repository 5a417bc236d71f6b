// kestrunectl: the operator's client of the kestrune daemon.
//
//   kestrunectl health  [--addr HOST:PORT] [--service NAME] [--timeout D] [TLS flags]
//   kestrunectl deliver --from DIR [--new-tree] [--task-id ID] [--addr ...] [--timeout D] [TLS
//   flags] TLS flags: --ca FILE --cert FILE --key FILE [--server-name NAME]
#pragma once

#include <chrono>
#include <ostream>
#include <string_view>

#include "lib/pkg/errors/errors.h"

namespace kestrune::ctl {

// Parses a duration such as "1s", "500ms", "2m" or "1.5" (seconds). Fails on
// anything else, and on a duration that is not positive.
errors::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// Runs the command line `argv` (argv[0] is the program name), writing to
// `out` and `err`. Returns the process exit status: the ExitCode of the
// command, 1 for a command line that does not parse, 0 for --help.
int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace kestrune::ctl
