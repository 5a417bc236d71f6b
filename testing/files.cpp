/*
 * Sets process-wide state for a scope and reads or writes files with exact modes. The umask and
 * the time zone belong to the whole process, so other threads see the change too, and nested
 * objects must end in reverse order.
 */
#include "testing/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace kestrune::testing {

ScopedUmask::ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() { ::umask(previous_); }

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  // Copies the value, because the setenv below may invalidate the pointer from getenv.
  if (const char* current = std::getenv("TZ")) previous_ = current;
  ::setenv("TZ", zone, 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (previous_) {
    ::setenv("TZ", previous_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void PutFile(const std::string& path, std::string_view contents, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  const ssize_t written = ::write(fd, contents.data(), contents.size());
  ::close(fd);
  ASSERT_EQ(written, static_cast<ssize_t>(contents.size())) << path;
  // The mode given to open is cut by the umask and ignored for an existing file: under umask 022,
  // 0666 would become 0644.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  // A directory iterator promises no order, so tests could not compare the names without this.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kestrune::testing
