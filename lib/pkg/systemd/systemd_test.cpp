/*
 * Runs RestartService against a fake systemctl, which is told how to end and reports the arguments
 * and streams it was given. One global environment builds the fake in a scratch directory, and the
 * fixture resets it and points PATH at it alone before each test, so the system's own systemctl is
 * not found. PATH, the working directory and the signal mask belong to the whole process, so tests
 * that change them affect what follows unless they are set again.
 */
#include "lib/pkg/systemd/systemd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/fake_systemctl/fake_systemctl.h"

namespace kestrune::lib::systemd {
namespace {

using ::testing::ElementsAre;

// The fake systemctl in a scratch directory that the test program removes at
// its end.
class FakeEnvironment : public ::testing::Environment {
 public:
  static const testing::FakeSystemctl& Fake() { return *fake_; }

  void SetUp() override {
    // mkdtemp replaces the X's in place, so dir_ then holds the real name that TearDown removes.
    dir_ = "/tmp/kestrune-systemd-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    fake_ = new testing::FakeSystemctl(dir_);
  }
  void TearDown() override {
    delete fake_;
    fake_ = nullptr;
    // A test may have left the working directory inside the scratch directory, so step out before
    // deleting it.
    ASSERT_EQ(chdir("/"), 0);
    std::filesystem::remove_all(dir_);
  }

 private:
  // Null outside SetUp and TearDown, so Fake() may be called only while tests run, not from static
  // initializers.
  static inline const testing::FakeSystemctl* fake_ = nullptr;
  std::string dir_;
};

// Registered during static initialization, hence before the tests start. GoogleTest takes
// ownership of the environment and deletes it.
const auto* const kFakeEnvironment = ::testing::AddGlobalTestEnvironment(new FakeEnvironment);

const testing::FakeSystemctl& Fake() { return FakeEnvironment::Fake(); }

class RestartServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake().Reset();
    setenv("PATH", Fake().BinDir().c_str(), 1);
  }
};

TEST_F(RestartServiceTest, RunsSystemctlRestartWithTheNameAsOneArgument) {
  ASSERT_TRUE(RestartService("zv-master-adm.service"));
  // A shell would split this name at the spaces, run the substitution and expand the star; it must
  // arrive unchanged as a single argument.
  ASSERT_TRUE(RestartService("odd name; $(touch /tmp/x) *.service"));
  EXPECT_THAT(Fake().Calls(),
              ElementsAre(ElementsAre("restart", "zv-master-adm.service"),
                          ElementsAre("restart", "odd name; $(touch /tmp/x) *.service")));
}

TEST_F(RestartServiceTest, StandardStreamsAreTheNullDevice) {
  Fake().RecordStdio();
  ASSERT_TRUE(RestartService("a.service"));
  EXPECT_THAT(Fake().Stdio(), ElementsAre("/dev/null /dev/null /dev/null"));
}

TEST_F(RestartServiceTest, Failures) {
  struct Case {
    const char* name;
    void (*setup)();
    const char* cause;
  };
  const Case cases[] = {
      {"exit", [] { Fake().ExitWith(5); }, "exit status 5"},
      {"exit 255", [] { Fake().ExitWith(255); }, "exit status 255"},
      {"killed", [] { Fake().KillWith("KILL"); }, "signal: killed"},
      {"terminated", [] { Fake().KillWith("TERM"); }, "signal: terminated"},
      {"hangup", [] { Fake().KillWith("HUP"); }, "signal: hangup"},
      {"missing", [] { Fake().Remove(); },
       "exec: \"systemctl\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous row's exit status, signal or removal, so the rows do not depend on their
    // order.
    Fake().Reset();
    c.setup();
    const auto result = RestartService("zv-registry-adm.service");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              std::string("failed to restart zv-registry-adm.service: ") + c.cause);
    // The cause is kept as an error of its own, without the "failed to restart" prefix.
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->message(), c.cause);
  }
}

TEST_F(RestartServiceTest, SignalsBlockedInTheCallerDoNotReachTheChild) {
  sigset_t term;
  sigset_t old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Were the mask inherited, SIGTERM would stay pending in the child and not end it; the expected
  // death by that signal shows that the child starts with it unblocked.
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &term, &old), 0);
  Fake().KillWith("TERM");
  const auto result = RestartService("a.service");
  // Restored before the assertions, so that a failure cannot leave SIGTERM blocked for later
  // tests.
  sigprocmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to restart a.service: signal: terminated");
}

TEST_F(RestartServiceTest, PathIsSearchedAtEveryCall) {
  Fake().Remove();
  EXPECT_FALSE(RestartService("a.service"));
  Fake().Reset();
  EXPECT_TRUE(RestartService("a.service"));
  // Only the second restart reached the fake; the first found no program to run.
  EXPECT_EQ(Fake().Calls().size(), 1U);
}

TEST_F(RestartServiceTest, PathSearchSkipsWhatCannotRun) {
  namespace fs = std::filesystem;
  const fs::path scratch = fs::path(Fake().BinDir()).parent_path();
  const fs::path not_executable = scratch / "plain";
  const fs::path directory = scratch / "dir";
  fs::create_directories(not_executable);
  fs::create_directories(directory / "systemctl");
  {
    // Without execute permission this script must be passed over; if it did run, the restart would
    // fail with exit status 7.
    std::ofstream(not_executable / "systemctl") << "#!/bin/sh\nexit 7\n";
    fs::permissions(not_executable / "systemctl", fs::perms(0644));
  }
  // The search meets a file that is not executable, the working directory (the empty element
  // between the colons), a directory named systemctl, and at last the fake.
  const std::string path =
      not_executable.string() + "::" + directory.string() + ":" + Fake().BinDir();
  setenv("PATH", path.c_str(), 1);
  // The working directory holds no systemctl, so the empty element finds nothing.
  ASSERT_EQ(chdir(scratch.c_str()), 0);
  EXPECT_TRUE(RestartService("a.service"));
  EXPECT_EQ(Fake().Calls().size(), 1U);
}

TEST_F(RestartServiceTest, ProgramFoundThroughRelativePathElementIsRefused) {
  ASSERT_EQ(chdir(Fake().BinDir().c_str()), 0);
  // Each value leads to the working directory, which now holds the fake: by name, through the
  // empty element before the colon, or after an element that finds nothing.
  for (const char* path : {".", ":", "bin-does-not-exist:."}) {
    SCOPED_TRACE(path);
    setenv("PATH", path, 1);
    const auto result = RestartService("a.service");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "failed to restart a.service: exec: \"systemctl\": "
              "cannot run executable found relative to current directory");
  }
  EXPECT_TRUE(Fake().Calls().empty());
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(RestartServiceTest, UnsetOrEmptyPathFindsNothing) {
  unsetenv("PATH");
  EXPECT_EQ(RestartService("a.service").error().message(),
            "failed to restart a.service: exec: \"systemctl\": executable file not found in $PATH");
  // An empty PATH has no elements at all, unlike ":" above, so not even the working directory is
  // searched.
  setenv("PATH", "", 1);
  EXPECT_FALSE(RestartService("a.service"));
  EXPECT_TRUE(Fake().Calls().empty());
}

}  // namespace
}  // namespace kestrune::lib::systemd
