// Test support shared by kestrunectl's tests: the command run in process,
// and tree files written for it to read.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::ctl {

// What one run of kestrunectl printed and returned.
struct RunResult {
  int exit_code;
  std::string out;
  std::string err;
};

// Runs kestrunectl with `args` (the program name left out) in this process.
RunResult RunCtl(std::vector<std::string> args);

// Writes `contents` to `path`, creating its parent directories first.
void WriteFile(const std::filesystem::path& path, std::string_view contents);

}  // namespace kestrune::ctl
