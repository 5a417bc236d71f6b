// Test support: hostile inputs of a chosen size for the parsers that a
// request reaches, each built to make a naive scan re-read the input once per
// line (and so cost the square of its size).
#pragma once

#include <string>
#include <vector>

namespace kestrune::testing {

struct HostileInput {
  std::string name;
  std::string bytes;
};

// PEM-shaped inputs of about `size` bytes none of which holds a block:
// BEGIN lines without END, one END at the very end, mismatched labels,
// header-like lines, one very long line, an END line padded with blanks,
// and base64 that fails at its last character.
std::vector<HostileInput> HostilePEMInputs(size_t size);

}  // namespace kestrune::testing
