/*
 * Checks the logger from the choice of outputs to the finished lines, mostly by logging to files
 * in a temporary directory and reading them back. The sampling tests move a fake clock by hand,
 * the failure tests use /dev/full, missing directories and directories in place of files, and the
 * fatal tests run in a child process. The last ones log from several threads, with and without
 * reopening the file, and check that each line is whole and none is lost.
 */
#include "log/pkg/log/internal/core.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/pkg/log/log.h"
#include "log/pkg/log/log_testing.h"

namespace kestrune::log {
namespace {

using testing::fake_now;
using testing::kFixedNanos;
using testing::Lines;
using testing::ReadFile;
using testing::RedirectFd;
using testing::TempDir;

constexpr int64_t kSecond = 1'000'000'000;

// Logs through a fake clock that stands still unless a test moves it, so the entries of a test
// share one window by default. dir_ has to be declared before output_ and logger_, whose
// initializers use it.
class SamplingTest : public ::testing::Test {
 protected:
  // fake_now outlives a single test, so each one starts by setting it back.
  void SetUp() override { fake_now = kFixedNanos; }

  // How many of the entries written so far carry `msg` at `level`.
  size_t Count(std::string_view level, std::string_view msg) const {
    // The closing quote is part of both search strings, so a longer message that merely begins
    // with `msg` isn't counted.
    const std::string needle = std::string(R"({"level":")") + std::string(level) + "\"";
    const std::string message = std::string(R"("msg":")") + std::string(msg) + "\"";
    size_t count = 0;
    for (const std::string& line : Lines(ReadFile(output_))) {
      if (line.starts_with(needle) && line.find(message) != std::string::npos) ++count;
    }
    return count;
  }

  TempDir dir_;
  std::string output_ = dir_.File("out.log");
  Logger logger_ = testing::NewFileLogger(output_, dir_.File("reports.log"));
};

TEST_F(SamplingTest, FirstHundredThenEveryHundredthWithinOneWindow) {
  // Entries 101 to 150 are dropped: their distance from 100 runs from 1 to 50, never a multiple of
  // 100.
  for (int i = 1; i <= 150; ++i) logger_.Info("burst", "i", i);
  EXPECT_EQ(Count("info", "burst"), 100u);
  for (int i = 151; i <= 300; ++i) logger_.Info("burst", "i", i);
  EXPECT_EQ(Count("info", "burst"), 102u);  // the 200th and the 300th
  const std::vector<std::string> lines = Lines(ReadFile(output_));
  // Index 99 is the 100th line, the last of the unbroken run; the next line kept is entry 200. The
  // brace in the pattern makes the number match to its last digit.
  EXPECT_NE(lines[99].find(R"("i":100})"), std::string::npos);
  EXPECT_NE(lines[100].find(R"("i":200})"), std::string::npos);
  EXPECT_NE(lines[101].find(R"("i":300})"), std::string::npos);
}

TEST_F(SamplingTest, WindowRestartsOneSecondAfterItsFirstEntry) {
  for (int i = 0; i < 150; ++i) logger_.Info("burst");
  // The last nanosecond of the window. This is its 151st entry, so it is dropped and the count
  // stays at 100.
  fake_now = kFixedNanos + kSecond - 1;  // still the first window
  logger_.Info("burst");
  EXPECT_EQ(Count("info", "burst"), 100u);
  // The sampler compares with <, so a time equal to the end already belongs to the next window.
  fake_now = kFixedNanos + kSecond;  // the window's end opens a new one
  for (int i = 0; i < 150; ++i) logger_.Info("burst");
  // The 100 from the first window and the first 100 of the 150 in the second.
  EXPECT_EQ(Count("info", "burst"), 200u);
}

TEST_F(SamplingTest, LevelsAndMessagesCountApartFieldsAndDerivedLoggersTogether) {
  const Logger derived = logger_.WithTaskID("t");
  // Both loggers together write "same" 120 times at info level, of which 100 pass. Were fields or
  // the derived logger part of the key, all 120 would. The 60 warnings and the 60 entries with
  // another message stay under the limit on their own counters.
  for (int i = 0; i < 60; ++i) {
    logger_.Info("same", "i", i);
    derived.Info("same", "other", "fields");
    logger_.Warn("same");
    logger_.Info("different");
  }
  EXPECT_EQ(Count("info", "same"), 100u);
  EXPECT_EQ(Count("warn", "same"), 60u);
  EXPECT_EQ(Count("info", "different"), 60u);
}

TEST_F(SamplingTest, EntriesBelowTheMinimumLevelAreNotCounted) {
  const Logger info_only = testing::NewFileLogger(output_, dir_.File("reports.log"), Level::Info);
  // Sampling alone would let 104 of these through (the first 100, then the 200th, 300th, 400th and
  // 500th), so a count of 0 shows that the level stops them.
  for (int i = 0; i < 500; ++i) info_only.Debug("quiet");
  for (int i = 0; i < 100; ++i) info_only.Info("quiet");
  EXPECT_EQ(Count("debug", "quiet"), 0u);
  EXPECT_EQ(Count("info", "quiet"), 100u);
}

TEST(OutputConfigTest, OutputsBySetting) {
  TempDir dir;
  // The file is never created here, so the cases with a file succeed because its directory exists.
  const std::string file = dir.File("kestrune.log");
  const struct {
    std::string file;
    bool use_stdout;
    std::vector<std::string> outputs;
    std::vector<std::string> error_outputs;
  } cases[] = {
      {"", false, {}, {"stderr"}},
      {"", true, {"stdout"}, {"stderr"}},
      {file, false, {file}, {"stderr", file}},
      {file, true, {"stdout", file}, {"stderr", file}},
  };
  for (const auto& c : cases) {
    const auto paths = internal::outputConfig(c.file, c.use_stdout);
    ASSERT_TRUE(paths.has_value()) << paths.error().message();
    EXPECT_EQ(paths->outputs, c.outputs) << c.file << " " << c.use_stdout;
    EXPECT_EQ(paths->error_outputs, c.error_outputs) << c.file << " " << c.use_stdout;
  }
}

TEST(OutputConfigTest, MissingDirectoryIsNamedCleaned) {
  TempDir dir;
  const std::string missing = dir.File("missing");
  // In the second case the directory part is "missing//sub/../", which must be cleaned to the same
  // name as in the first before it goes into the message.
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {missing + "/kestrune.log",
       "directory " + missing + " doesn't exist: stat " + missing + ": no such file or directory"},
      {missing + "//sub/../x.log",
       "directory " + missing + " doesn't exist: stat " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    const auto paths = internal::outputConfig(c.file, true);
    ASSERT_FALSE(paths.has_value()) << c.file;
    EXPECT_EQ(paths.error().message(), c.message);
  }
}

// The count includes "." and ".." and the descriptor that reads the directory, so only differences
// between two calls mean anything.
size_t OpenFdCount() {
  size_t count = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (::readdir(fds) != nullptr) ++count;
    ::closedir(fds);
  }
  return count;
}

TEST(OpenOutputsTest, FailuresAreJoinedAndOpenedFilesClosed) {
  TempDir dir;
  const std::string good = dir.File("good.log");
  const std::string bad = dir.File("no/such.log");
  const size_t fds_before = OpenFdCount();
  // One file that opens, a standard stream, a path in a missing directory and a directory: two
  // failures must both be reported, in order.
  const auto outputs = internal::OpenOutputs({good, "stdout", bad, dir.path()});
  ASSERT_FALSE(outputs.has_value());
  EXPECT_EQ(outputs.error().message(),
            "open sink \"" + bad + "\": open " + bad + ": no such file or directory; " +
                "open sink \"" + dir.path() + "\": open " + dir.path() + ": is a directory");
  // An equal count means that good.log was closed again and standard output was left open.
  EXPECT_EQ(OpenFdCount(), fds_before);
}

TEST(InitLoggerTest, FilesCloseWithTheLastLogger) {
  TempDir dir;
  const size_t fds_before = OpenFdCount();
  {
    // The logger from InitLogger is a temporary that dies at the end of this statement, so from
    // here on the derived one alone keeps the files open.
    const Logger logger = InitLogger({.File = dir.File("kestrune.log")})->WithTaskID("t");
    // The file is in both lists of outputConfig, and each list opens it separately.
    EXPECT_EQ(OpenFdCount(), fds_before + 2);  // the output and the error output
  }
  EXPECT_EQ(OpenFdCount(), fds_before);
}

TEST(InitLoggerTest, ConstructionErrors) {
  TempDir dir;
  const std::string missing = dir.File("missing");
  // outputConfig refuses this one because the directory is missing.
  auto logger = InitLogger({.File = missing + "/kestrune.log"});
  ASSERT_FALSE(logger.has_value());
  EXPECT_EQ(logger.error().message(), "directory " + missing + " doesn't exist: stat " + missing +
                                          ": no such file or directory");

  // Here the path exists, so outputConfig accepts it and the error comes from opening a directory
  // for writing.
  logger = InitLogger({.File = dir.path(), .UseStdout = true});
  ASSERT_FALSE(logger.has_value());
  EXPECT_EQ(logger.error().message(),
            "open sink \"" + dir.path() + "\": open " + dir.path() + ": is a directory");
}

TEST(InitLoggerTest, AppendsToAnExistingFileAndCreatesAMissingOneWithUmask) {
  TempDir dir;
  const std::string existing = dir.File("existing.log");
  { std::ofstream(existing) << "old line\n"; }
  // The first line must survive, which shows that the file is opened for appending and not
  // truncated.
  InitLogger({.File = existing})->Info("new line");
  const auto lines = Lines(ReadFile(existing));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "old line");
  EXPECT_TRUE(lines[1].starts_with(R"({"level":"info","ts":")")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(R"(,"msg":"new line"})")) << lines[1];

  const std::string created = dir.File("created.log");
  // The umask belongs to the whole process, so it is put back right after the file is created,
  // ahead of any assertion that could leave the test.
  const mode_t saved_umask = ::umask(027);
  auto logger = InitLogger({.File = created});
  ::umask(saved_umask);
  ASSERT_TRUE(logger.has_value());
  struct stat status {};
  ASSERT_EQ(::stat(created.c_str(), &status), 0);
  // 0666 less the umask 027 is 0640.
  EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST(InitLoggerTest, RelativeFileIsInTheWorkingDirectory) {
  TempDir dir;
  const std::string saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto logger = InitLogger({.File = "relative.log"});
  // The working directory is restored before the assertion, which would otherwise return with it
  // changed. The later entry still lands in the temporary directory, because the file is already
  // open.
  std::filesystem::current_path(saved);
  ASSERT_TRUE(logger.has_value()) << logger.error().message();
  logger->Info("here");
  EXPECT_EQ(Lines(ReadFile(dir.File("relative.log"))).size(), 1u);
}

TEST(InitLoggerTest, StandardOutputThenFileAndDebugSwitch) {
  TempDir dir;
  const std::string file = dir.File("both.log");
  const std::string captured = dir.File("stdout.txt");
  {
    // The inner scope ends the redirection and the loggers before the capture is read.
    RedirectFd stdout_to_file(STDOUT_FILENO, captured);
    // With neither a file nor standard output there are no outputs, so the entry goes nowhere and
    // raises no error.
    const Logger quiet = *InitLogger({});
    quiet.Info("discarded");
    const Logger both = *InitLogger({.File = file, .UseStdout = true});
    both.Debug("hidden");
    both.Info("everywhere");
    // "stdout" as a file name is the word that OpenOutputs takes for the stream, so no file of
    // that name may appear; the last check looks for one.
    const Logger named = *InitLogger({.File = "stdout", .Debug = true});
    named.Debug("shown");
  }
  const auto out = Lines(ReadFile(captured));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].find(R"("level":"info")"), std::string::npos);
  EXPECT_NE(out[0].find(R"("msg":"everywhere")"), std::string::npos);
  EXPECT_NE(out[1].find(R"("level":"debug")"), std::string::npos);
  EXPECT_NE(out[1].find(R"("msg":"shown")"), std::string::npos);
  // The file must hold the very same line as standard output, timestamp included, since it is
  // built once for all outputs.
  EXPECT_EQ(Lines(ReadFile(file)), std::vector<std::string>{out[0]});
  EXPECT_FALSE(std::filesystem::exists("stdout"));
}

TEST(InitLoggerTest, WriteFailureIsReportedAndLoggingGoesOn) {
  TempDir dir;
  const std::string captured = dir.File("stderr.txt");
  {
    RedirectFd stderr_to_file(STDERR_FILENO, captured);
    // /dev/full can be opened, but each write to it fails for want of space.
    const Logger logger = *InitLogger({.File = "/dev/full"});
    logger.Info("lost");
    logger.Info("lost again");
  }
  // Matches the date, a nine-digit fraction, the zone's offset and its name, then the error.
  const std::regex report(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{9} [+-]\d{4} \w+ write error: write /dev/full: no space left on device)");
  const auto lines = Lines(ReadFile(captured));
  // One report per lost entry. /dev/full is an error output as well, and the failure to write the
  // report there is not reported in turn.
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, report)) << line;
}

TEST(FatalDeathTest, WritesFlushesAndExitsWithStatusOne) {
  TempDir dir;
  const std::string file = dir.File("fatal.log");
  // The call runs in a child process, since it ends the process; what it wrote is then read here
  // from the file.
  EXPECT_EXIT(InitLogger({.File = file})->WithTaskID("t").Fatal("cannot go on", "k", 1),
              ::testing::ExitedWithCode(1), "");
  const auto lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(R"({"level":"fatal","ts":")")) << lines[0];
  // Fields from the logger's context come before those of the call.
  EXPECT_TRUE(lines[0].ends_with(R"(,"msg":"cannot go on","task_id":"t","k":1})")) << lines[0];
}

TEST(FatalDeathTest, ExitsWithStatusOneWhenTheWriteFails) {
  // The pattern is matched against the child's standard error. The failed write skips the flush
  // but not the exit.
  EXPECT_EXIT(InitLogger({.File = "/dev/full"})->Fatal("cannot go on"),
              ::testing::ExitedWithCode(1),
              "write error: write /dev/full: no space left on device");
}

// Entries on a clock that moves one second per entry, so none is sampled away.
std::atomic<int64_t> ticking_now{kFixedNanos};
// fetch_add returns the value before the addition, so concurrent callers each get a second of
// their own.
int64_t TickingClock() { return ticking_now.fetch_add(kSecond); }

TEST(ConcurrencyTest, LinesFromManyThreadsNeverInterleave) {
  TempDir dir;
  const std::string file = dir.File("threads.log");
  // The Core is built directly so that it can be given this clock.
  const Logger logger = internal::NewLogger(
      std::make_shared<internal::Core>(Level::Info, *internal::OpenOutputs({file}),
                                       *internal::OpenOutputs({"stderr"}), &TickingClock));
  constexpr int kThreads = 8;
  constexpr int kEntries = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it; `logger` can be a reference
    // because the threads are joined before it goes away.
    threads.emplace_back([&logger, t] {
      const Logger mine = logger.WithServerID(std::to_string(t));
      // A long run of one letter per thread makes a mix of two lines show up.
      const std::string padding(300, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) mine.Info("entry", "i", i, "padding", padding);
    });
  }
  for (std::thread& thread : threads) thread.join();

  // The second group takes one letter and \2{299} demands 299 more of the same, 300 in all.
  const std::regex shape(
      R"re(\{"level":"info","ts":"[^"]+","caller":"log/core_test.cpp:\d+","msg":"entry",)re"
      R"re("server_id":"(\d)","i":\d+,"padding":"([a-h])\2{299}"\})re");
  const auto lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    // Thread 3 logs the server id "3" and the letter 'd', both at distance 3, so a line put
    // together from two threads fails here.
    EXPECT_EQ(match[1].str()[0] - '0', match[2].str()[0] - 'a');
  }
}

}  // namespace
}  // namespace kestrune::log

namespace kestrune::log {
namespace {

// Reopening while threads log: every line lands whole in exactly one of the
// files, none is lost, and lines after the reopen go to the new file.
TEST(ReopenTest, RotatedFilesKeepEveryLineWhole) {
  testing::TempDir dir;
  const std::string file = dir.File("kestrune.log");
  auto logger = InitLogger({.File = file});
  ASSERT_TRUE(logger.has_value());
  // At most 100 entries of one message: the sampler keeps them all.
  constexpr int kThreads = 4;
  constexpr int kEntries = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      const Logger mine = logger->WithServerID(std::to_string(t));
      // Each thread has its own message. With a shared one the 400 entries could exceed the 100
      // that pass per window, and missing lines would prove nothing about Reopen.
      const std::string message = "entry " + std::to_string(t);
      for (int i = 0; i < kEntries; ++i) mine.Info(message, "i", i);
    });
  }
  for (int round = 1; round <= 3; ++round) {
    // A rename leaves the open descriptor on the same file, so lines go on landing in the renamed
    // one until Reopen returns.
    std::filesystem::rename(file, file + "." + std::to_string(round));
    ASSERT_TRUE(logger->Reopen().has_value());
  }
  for (std::thread& thread : threads) thread.join();
  logger->Info("after");

  const std::regex shape(R"re(\{"level":"info",.*"msg":"entry \d","server_id":"\d","i":\d+\})re");
  size_t entries = 0;
  // Three rounds leave three renamed files and the current one; together they must hold all 400
  // entries.
  for (const std::string suffix : {".1", ".2", ".3", ""}) {
    for (const std::string& line : testing::Lines(testing::ReadFile(file + suffix))) {
      if (line.find("\"msg\":\"after\"") != std::string::npos) {
        EXPECT_EQ(suffix, "") << "a line after the reopen went to the old file";
        continue;
      }
      ASSERT_TRUE(std::regex_match(line, shape)) << line;
      ++entries;
    }
  }
  EXPECT_EQ(entries, static_cast<size_t>(kThreads * kEntries));
}

TEST(ReopenTest, AFileThatCannotBeReopenedKeepsBeingWritten) {
  testing::TempDir dir;
  const std::string file = dir.File("kestrune.log");
  auto logger = InitLogger({.File = file});
  ASSERT_TRUE(logger.has_value());
  std::filesystem::rename(file, file + ".1");
  // Opening this name for appending must now fail.
  std::filesystem::create_directory(file);  // a directory where the file was
  const auto reopened = logger->Reopen();
  ASSERT_FALSE(reopened.has_value());
  // rfind with position 0 tests for a prefix, so the system's reason at the end is left open.
  EXPECT_EQ(reopened.error().message().rfind("reopen sink \"" + file + "\": open " + file, 0), 0u)
      << reopened.error().message();
  logger->Info("still written");
  // The failed reopen must leave the old descriptor in use, and that one still points to the
  // renamed file.
  EXPECT_NE(testing::ReadFile(file + ".1").find("still written"), std::string::npos);
  // Standard streams only: nothing to reopen.
  EXPECT_TRUE(InitLogger({.File = "", .UseStdout = true})->Reopen().has_value());
}

}  // namespace
}  // namespace kestrune::log
