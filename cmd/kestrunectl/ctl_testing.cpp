/*
 * Runs the command line inside the test's own process, with string streams catching both outputs,
 * and writes test files byte for byte.
 */
#include "cmd/kestrunectl/ctl_testing.h"

#include <fstream>
#include <sstream>

#include "cmd/kestrunectl/ctl.h"

namespace kestrune::ctl {

RunResult RunCtl(std::vector<std::string> args) {
  args.insert(args.begin(), "kestrunectl");
  std::vector<const char*> argv;
  // The pointers stay good because args is left unchanged from here on.
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  int code = Run(static_cast<int>(argv.size()), argv.data(), out, err);
  return {code, out.str(), err.str()};
}

void WriteFile(const std::filesystem::path& path, std::string_view contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

}  // namespace kestrune::ctl
