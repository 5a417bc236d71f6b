// kestrunectl: the operator's client of the kestrune daemon.
//
//   kestrunectl health  [--addr HOST:PORT] [--service NAME] [--timeout D] [TLS flags]
//   kestrunectl deliver --from DIR [--new-tree] [--task-id ID] [--addr ...] [--timeout D] [TLS
//   flags]
//   kestrunectl status  [--dir DIR] [-o table|json]
//   kestrunectl check   [--dir DIR] [--warn DURATION]
//   kestrunectl allowed [--config FILE] (--cert FILE | --address IP) [--dir DIR]
//   kestrunectl generations [-o table|json]
//   kestrunectl diff N
//   kestrunectl rollback [N] [--force] [--dry-run] [--config FILE]
// TLS flags: --ca FILE --cert FILE --key FILE [--server-name NAME]
#pragma once

#include <chrono>
#include <ostream>
#include <string_view>

#include "lib/pkg/errors/errors.h"

namespace kestrune::ctl {

// Parses a duration such as "1s", "500ms", "2m" or "1.5" (seconds). Fails on
// anything else, and on a duration that is not positive.
errors::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// Parses a window such as "30d", "12h", "90m" or "45s" (a number, possibly
// with a fraction, and one of the units d, h, m, s). Fails on anything else,
// and on a window below 0s or above 3650d.
errors::Result<std::chrono::seconds> ParseWindow(std::string_view text);

// Runs the command line `argv` (argv[0] is the program name), writing to
// `out` and `err`; `colour` lets `status` colour its table. Returns the
// process exit status: the ExitCode (for check, the CheckExit; for allowed,
// the AllowedExit) of the command; for a command line that does not parse 1,
// 3 for check, 2 for allowed; 0 for --help.
int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
        bool colour = false);

}  // namespace kestrune::ctl
