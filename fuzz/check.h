// The fuzz targets' own checks: a failed one is a finding.
#pragma once

#include <string_view>

namespace kestrune::fuzz {

// Does nothing when `condition` holds; otherwise prints "check failed: `what`"
// and aborts, which libFuzzer reports with the input.
void Check(bool condition, std::string_view what);

}  // namespace kestrune::fuzz
