// Runs the real kestrune binary and checks what it prints and how it ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kestrune/app/app.h"
#include "testing/daemon.h"
#include "testing/private_tree.h"

namespace kestrune::cmd {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// These tests start the program with different command lines and pin down its standard output,
// standard error and exit status. runKestrune is the path they share: it starts the process, may
// stop it once a condition holds, and returns an Outcome to compare. The fixture gives each test
// its own directory and clears /etc/kestrune before and after, because a run without --config
// reads its configuration there. Failing starts are compared with the exact error line, successful
// ones with the line that names the loaded file.
constexpr uid_t kNobody = 65534;
// One deadline covers the whole run: a daemon that takes 4 seconds to serve has 26 left to stop.
constexpr auto kRunLimit = std::chrono::seconds(30);

// Adding 128 keeps a death by signal apart from an ordinary exit code: SIGKILL, signal 9, becomes
// 137.
struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs the binary with `args`, as user and group `uid` when given, and
// collects its standard output, standard error and exit status. When
// `serving` is given, the run gets SIGTERM as soon as `serving` returns true.
// A run that outlasts kRunLimit is killed and reported as a failure.
Outcome runKestrune(const std::vector<std::string>& args, std::optional<uid_t> uid = std::nullopt,
                    const std::function<bool()>& serving = {}) {
  using namespace std::chrono_literals;
  testing::Daemon daemon({.dir = testing::FreshScratchDir("run"), .args = args, .user = uid});
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  if (serving) {
    // Wait(0ms) only polls. The loop ends when the process has exited, when it is serving, or at
    // the deadline, so a start that fails does not use up the whole limit.
    while (!daemon.Wait(0ms) && !serving() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    daemon.Signal(SIGTERM);
  }
  std::optional<int> status = daemon.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now()));
  if (!status) {
    // ADD_FAILURE records the failure without returning, which an ASSERT could not do in a
    // function that returns a value. The kill then supplies a status to decode below.
    ADD_FAILURE() << "kestrune still running after " << kRunLimit.count() << "s; killing it";
    status = daemon.Kill();
  }
  Outcome outcome;
  outcome.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  outcome.out = daemon.Stdout();
  outcome.err = daemon.Stderr();
  return outcome;
}

// main prints the error's message and a newline, so the prefix is already part of the message.
std::string exitLine(const std::string& message) {
  return "application is exiting after error: " + message + "\n";
}

// The line a successful configuration load writes.
std::string loadedLineRegex(const std::string& path) {
  // The time stamp differs from run to run, so the line is matched by its shape and not by its
  // text.
  return R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Config loaded from: )" + path +
         "\n";
}

class KestruneCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kestrune::testing::ScratchDir() + "/" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    // The mode is set explicitly because the umask may have narrowed it at creation, and other
    // users must be able to search the directory.
    chmod(dir_.c_str(), 0755);
    std::filesystem::remove_all("/etc/kestrune");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    std::filesystem::remove_all("/etc/kestrune");
  }

  // The stream closes at the end of its statement, so the contents are on file before the mode
  // changes and the path is handed out. chmod is used because the umask limits the mode a new file
  // gets.
  std::string write(const std::string& name, const std::string& contents, mode_t mode = 0644) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << contents;
    chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
};

TEST_F(KestruneCommandTest, HelpPrintsOnStdoutWithoutReadingTheConfig) {
  // The first element is spelled out so that the list's type can be deduced. The last case names a
  // configuration that does not exist, so a run that tried to load it would fail.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"},
        {"-h"},
        {"--config", "/nonexistent/kestrune.yaml", "words", "--help"}}) {
    SCOPED_TRACE(args.front());
    const Outcome run = runKestrune(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, AllOf(StartsWith(std::string(RootCmd.Long)), HasSubstr("Usage: kestrune"),
                               HasSubstr("--config"), HasSubstr("/etc/kestrune/kestrune.yaml"),
                               HasSubstr("path to application config")));
  }
}

TEST_F(KestruneCommandTest, RejectedCommandLineShowsErrorUsageAndErrorAgain) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--foo"}, {"--config"}, {"-x", "word"}, {"word", "--conf", "x"}}) {
    SCOPED_TRACE(args.front());
    const Outcome run = runKestrune(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    ASSERT_THAT(run.err, StartsWith("Error: "));
    // "Error: " is 7 characters long, so this takes the rest of the first line: with "Error: abc"
    // the newline is at 10 and the length is 3. The fatal check above guarantees the prefix.
    const std::string text = run.err.substr(7, run.err.find('\n') - 7);
    EXPECT_FALSE(text.empty());
    // The same text closes the output because main prints the returned error after the usage.
    EXPECT_THAT(run.err, AllOf(HasSubstr("\nUsage: kestrune"), EndsWith("\n" + text + "\n")));
  }
}

TEST_F(KestruneCommandTest, ConfigPathThatCannotBeQueriedEndsWithOneLine) {
  const std::string missing = dir_ + "/missing.yaml";
  const std::string noSuchFile = ": no such file or directory";
  // An empty path given explicitly is used as it is, which leaves two spaces in the message, and
  // does not fall back to the default. When --config is repeated the last one counts, and without
  // it the default path is reported.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--config", missing},
       "config file " + missing + " can't be read: stat " + missing + noSuchFile},
      {{"--config=" + missing},
       "config file " + missing + " can't be read: stat " + missing + noSuchFile},
      {{"--config", ""}, "config file  can't be read: stat " + noSuchFile},
      {{"--config="}, "config file  can't be read: stat " + noSuchFile},
      {{"--config=", "word"}, "config file  can't be read: stat " + noSuchFile},
      {{"--config", "/elsewhere.yaml", "--config", missing},
       "config file " + missing + " can't be read: stat " + missing + noSuchFile},
      {{},
       "config file /etc/kestrune/kestrune.yaml can't be read: stat /etc/kestrune/kestrune.yaml" +
           noSuchFile},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    const Outcome run = runKestrune(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, exitLine(message));
  }
}

TEST_F(KestruneCommandTest, UnreadableOrInvalidConfigEndsWithTheLoadErrorBeforeAnyLogFile) {
  // Both the invalid and the locked configuration name this log file, so its absence shows that
  // the run ended before the logger opened it.
  const std::string logFile = dir_ + "/kestrune.log";
  const std::string invalid =
      write("invalid.yaml", "log:\n  file: " + logFile + "\nserver:\n  port: abc\n");
  // The unprivileged runs need every directory on the way searchable: the
  // scratch directory's parents are not, the private /etc is.
  const std::string shared = "/etc/kestrune";
  std::filesystem::create_directories(shared + "/locked");
  chmod(shared.c_str(), 0755);
  // The two permission cases fail at different steps. Under the 0700 directory even stat is
  // refused; the 0600 file in a searchable directory passes stat and fails at open.
  chmod((shared + "/locked").c_str(), 0700);
  const std::string secret = shared + "/secret.yaml";
  std::ofstream(secret) << "log:\n  file: " << logFile << "\n";
  chmod(secret.c_str(), 0600);
  const std::string hidden = shared + "/locked/kestrune.yaml";
  std::ofstream(hidden) << "";

  struct Case {
    std::vector<std::string> args;
    std::optional<uid_t> uid;
    std::string message;
  };
  // The first message points at "abc": it is on the fourth line, after two spaces, "port:" and
  // another space, so at column 9.
  const std::vector<Case> cases = {
      {{"--config", invalid}, std::nullopt, "yaml-cpp: error at line 4, column 9: bad conversion"},
      {{"--config", dir_}, std::nullopt, "read " + dir_ + ": is a directory"},
      {{"--config", secret}, kNobody, "open " + secret + ": permission denied"},
      {{"--config", hidden},
       kNobody,
       "config file " + hidden + " can't be read: stat " + hidden + ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Outcome run = runKestrune(c.args, c.uid);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, exitLine(c.message));
    EXPECT_FALSE(std::filesystem::exists(logFile));
  }
}

TEST_F(KestruneCommandTest, LoggerFailureFollowsTheLoadedLine) {
  const std::string logDir = dir_ + "/missing-dir";
  const std::string cfg = write("kestrune.yaml", "log:\n  file: " + logDir + "/kestrune.log\n");
  const Outcome run = runKestrune({"--config", cfg});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // This is one past the first newline. With no newline at all npos + 1 wraps to 0, the first part
  // is empty and the regex below fails.
  const size_t firstEnd = run.err.find('\n') + 1;
  EXPECT_THAT(run.err.substr(0, firstEnd), MatchesRegex(loadedLineRegex(cfg)));
  EXPECT_THAT(
      run.err.substr(firstEnd),
      StartsWith("application is exiting after error: directory " + logDir + " doesn't exist: "));
  // Exactly two lines: the loaded line, then the error.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2);
}

TEST_F(KestruneCommandTest, StartsWithTheLoadedConfigIgnoringPositionalArguments) {
  const std::string logFile = dir_ + "/kestrune.log";
  const std::string cfg =
      write("kestrune.yaml", "log:\n  file: " + logFile + "\nserver:\n  ip: 127.0.0.1\n  port: " +
                                 std::to_string(testing::FreePort()) + "\n");
  // The run without arguments reads this copy, so all three cases write to the same log file.
  std::filesystem::create_directories("/etc/kestrune");
  std::filesystem::copy_file(cfg, "/etc/kestrune/kestrune.yaml");

  // After "--" nothing is parsed as an option, so "--not-an-option" is a positional word and is
  // ignored.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--config", cfg, "extra", "words"}, cfg},
      {{"first", "--config=" + cfg, "--", "--not-an-option"}, cfg},
      {{}, "/etc/kestrune/kestrune.yaml"},
  };
  for (const auto& [args, path] : cases) {
    SCOPED_TRACE(path);
    // A log left from the previous case already holds the "starting" line, and SIGTERM would then
    // be sent before the new process serves.
    std::filesystem::remove(logFile);
    const Outcome run = runKestrune(args, std::nullopt, [&] {
      // The file is opened afresh at each poll; until the daemon creates it the text is empty and
      // the wait goes on.
      std::ifstream log(logFile);
      const std::string text((std::istreambuf_iterator<char>(log)),
                             std::istreambuf_iterator<char>());
      return text.find("starting GRPC-server at") != std::string::npos;
    });
    EXPECT_EQ(run.status, 0);
    // The regex must match all of standard error, so nothing may follow the loaded line.
    EXPECT_THAT(run.err, MatchesRegex(loadedLineRegex(path)));
  }
}

}  // namespace
}  // namespace kestrune::cmd
