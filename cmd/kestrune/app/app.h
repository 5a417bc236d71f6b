// The kestrune command: its command line and the start-up sequence that
// loads the configuration and builds the logger.
#pragma once

#include <string_view>

#include "lib/pkg/errors/errors.h"

namespace kestrune::cmd {

// The fixed texts of the root command.
struct Command {
  std::string_view Use;    // the command's name, also shown in the usage line
  std::string_view Short;  // one-line summary
  std::string_view Long;   // description shown by the help option
};

inline constexpr Command RootCmd{
    .Use = "kestrune",
    .Short = "Installs certificates and keys on master",
    .Long = "kestrune installs certificates and keys provided by dovrane",
};

// The configuration file read when --config is not given.
inline constexpr std::string_view kDefaultConfigFile = "/etc/kestrune/kestrune.yaml";

// Parses the process arguments (argv[0] is the program name) and runs the
// start-up. The help option prints the help on the standard output and
// returns success without starting anything. A command line the parser
// rejects is reported on the standard error ("Error: " and the parser's text,
// then the usage) and returned as an error carrying the parser's text.
// Positional arguments are accepted and ignored. A failing start-up step
// ends the process through exitWithErr and does not return. After start-up
// it serves until SIGINT or SIGTERM and then returns success; a server that
// cannot start or fails ends the process with a fatal log line and status 1.
errors::Status Execute(int argc, char** argv);

// Writes "application is exiting after error: <message>" and a newline on the
// standard error stream and ends the process with status 1.
[[noreturn]] void exitWithErr(const errors::Error& err);

}  // namespace kestrune::cmd
