/*
 * Aborts with a message when a condition fails; the precision bounds the unterminated view.
 */
#include "fuzz/check.h"

#include <cstdio>
#include <cstdlib>

namespace kestrune::fuzz {

void Check(bool condition, std::string_view what) {
  if (!condition) {
    std::fprintf(stderr, "check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
}

}  // namespace kestrune::fuzz
