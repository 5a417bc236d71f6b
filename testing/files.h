// Test support: small file-system helpers for tests that check what code
// under test left on disk.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

// Sets the process umask for the lifetime of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// Sets the TZ environment variable to `zone` ("Asia/Tokyo") for the lifetime
// of the object, so that local time differs from UTC; restores the previous
// value (or its absence) afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// The permission bits (07777) of `path` itself, not following a final
// symbolic link. Records a test failure and returns 0 when it cannot be read.
mode_t ModeOf(const std::string& path);

// The contents of the file at `path`, or nullopt when it cannot be opened.
std::optional<std::string> ReadFile(const std::string& path);

// Creates or truncates `path`, writes `contents` and sets exactly `mode`.
// Records a fatal test failure when any step fails.
void PutFile(const std::string& path, std::string_view contents, mode_t mode);

// The names of the entries of directory `dir`, sorted.
std::vector<std::string> Entries(const std::string& dir);

}  // namespace kestrune::testing
