// The two read-only commands of kestrunectl on an installed tree: `status`
// (a table for people or a JSON document) and `check` (monitoring-plugin
// lines and exit status).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>

#include "internal/pkg/inspect/inspect.h"

namespace kestrune::ctl {

// Exit statuses of `check`, those of the monitoring-plugins convention.
enum CheckExit : int {
  kCheckOK = 0,
  kCheckWarning = 1,   // a problem of warning severity, none critical
  kCheckCritical = 2,  // a critical problem
  kCheckUnknown = 3,   // bad command line, or the directory cannot be read
};

// Writes `report` for people: a summary line, "generation: <N>" when a
// generation is given (the newest kept), a table of the problems (critical
// first), then a table of every file of the layout. ANSI colours mark
// severities when `colour`.
void WriteStatusTable(const inspect::Report& report, bool colour, std::ostream& out,
                      std::optional<int64_t> generation = std::nullopt);

// Writes `report` as one JSON document, the one docs/operations.md describes
// under "kestrunectl status", with the member "generation" when one is given.
void WriteStatusJSON(const inspect::Report& report, std::ostream& out,
                     std::optional<int64_t> generation = std::nullopt);

// Writes one line per problem of `report`, "CRITICAL: <file>: <kind>:
// <detail>" or "WARNING: ...", critical first, or one "OK: ..." line when
// there is none. Returns the CheckExit of the worst problem.
int WriteCheck(const inspect::Report& report, std::ostream& out);

}  // namespace kestrune::ctl
