// ReadFile, apart from the helpers that report through GoogleTest, so that
// programs without it (fuzz targets, benchmarks) can link it alone.
#include <fstream>
#include <sstream>

#include "testing/files.h"

namespace kestrune::testing {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace kestrune::testing
