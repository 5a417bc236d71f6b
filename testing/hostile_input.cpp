/*
 * Builds a list of named PEM-like texts whose length grows with the requested size, by repeating a
 * short unit and, in some cases, adding an ending.
 */
#include "testing/hostile_input.h"

namespace kestrune::testing {
namespace {

// `unit` repeated until the text is about `size` bytes long, then `tail`.
std::string Repeat(std::string_view unit, size_t size, std::string_view tail = {}) {
  // Only whole units are added: an 18-byte unit and a size of 100 give five copies, 90 bytes,
  // before the tail. `unit` must not be empty, or the loop below would never end.
  std::string out;
  out.reserve(size + tail.size());
  while (out.size() + unit.size() <= size) out.append(unit);
  out.append(tail);
  return out;
}

}  // namespace

std::vector<HostileInput> HostilePEMInputs(size_t size) {
  const std::string begin = "-----BEGIN A-----\n";
  return {
      {"BEGIN lines without END", Repeat(begin, size)},
      {"one END at the very end", Repeat(begin, size, "*\n-----END A-----\n")},
      {"END label differs", Repeat(begin, size, "-----END B-----\n")},
      {"BEGIN and mismatched END alternate", Repeat(begin + "-----END B-----\n", size)},
      {"header-like lines", Repeat(begin + "Proc-Type: 4\n", size, "-----END A-----\n")},
      {"one very long line", begin + Repeat("A", size) + "*\n-----END A-----"},
      {"END line padded with blanks",
       Repeat(begin, size / 2, "-----END A-----" + std::string(size / 2, ' ') + "x")},
      {"base64 failing at the last character",
       Repeat(begin + "QUFB\n", size / 2, Repeat("QUFB", size / 2) + "*\n-----END A-----\n")},
  };
}

}  // namespace kestrune::testing
