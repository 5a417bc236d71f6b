// Helpers shared by the logging library's tests and benchmarks.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log/pkg/log/internal/core.h"
#include "log/pkg/log/log.h"

namespace kestrune::log::testing {

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/kestrune-log-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A settable clock for cores under test.
inline std::atomic<int64_t> fake_now{0};
inline int64_t FakeClock() { return fake_now.load(); }

// 2023-11-14T22:13:20.123Z
inline constexpr int64_t kFixedNanos = 1'700'000'000'123'456'789;

// A logger on the fake clock writing to `output` and its reports to
// `error_output`.
inline Logger NewFileLogger(const std::string& output, const std::string& error_output,
                            Level min_level = Level::Debug) {
  auto outputs = internal::OpenOutputs({output});
  auto error_outputs = internal::OpenOutputs({error_output});
  return internal::NewLogger(std::make_shared<internal::Core>(
      min_level, std::move(*outputs), std::move(*error_outputs), &FakeClock));
}

// Sends what the process writes to `fd` into a file while alive.
class RedirectFd {
 public:
  RedirectFd(int fd, const std::string& path) : fd_(fd), saved_(::dup(fd)) {
    const int target = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(target, fd_);
    ::close(target);
  }
  ~RedirectFd() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  RedirectFd(const RedirectFd&) = delete;
  RedirectFd& operator=(const RedirectFd&) = delete;

 private:
  int fd_;
  int saved_;
};

}  // namespace kestrune::log::testing
