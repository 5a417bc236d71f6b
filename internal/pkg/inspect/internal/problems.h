// The order of the problems of a report.
#pragma once

#include <vector>

#include "internal/pkg/inspect/inspect.h"

namespace kestrune::inspect {

// Sorts `problems`: critical ones first, then by file in layout order, then
// by kind.
void SortProblems(std::vector<Problem>& problems);

}  // namespace kestrune::inspect
