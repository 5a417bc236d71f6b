/*
 * Logs through real Loggers into files in a temporary directory, reads the files back and compares
 * them with the expected JSON. Three things make the lines predictable: TZ is set to UTC before
 * the tests run, SetUp resets the process-wide fake clock, and Written() masks the caller's line
 * number, which Line() spells as N. Many tests read the file while the logger is still alive, so
 * an entry has to be there when the level method returns.
 */
#include "log/pkg/log/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "log/pkg/log/log_testing.h"

namespace kestrune::log {
namespace {

using namespace std::chrono_literals;
using testing::fake_now;
using testing::kFixedNanos;
using testing::Lines;
using testing::ReadFile;
using testing::TempDir;

// Runs during static initialization, before main starts the tests. The expected timestamps end in
// Z, which holds only while the local zone is UTC, and tzset makes the C library take up the new
// TZ.
const bool kUtcZone = [] {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return true;
}();

// The whole line of an entry at the fixed time, written from this file; the
// caller's line number reads N (see LoggerTest::Written).
std::string Line(std::string_view level, std::string_view msg, std::string_view fields) {
  // The message and fields are pasted in unescaped, so callers pass them already in JSON form. A
  // non-empty fields string starts with its own comma: Line("info", "m", R"(,"k":5)") ends in
  // "msg":"m","k":5}.
  return std::string(R"({"level":")") + std::string(level) +
         R"(","ts":"2023-11-14T22:13:20.123Z","caller":"log/log_test.cpp:N","msg":")" +
         std::string(msg) + "\"" + std::string(fields) + "}";
}

// A value with a text form of its own that reads a counter kept elsewhere.
struct Signal {
  // Held by pointer so that a test can change the number between making a Signal and having it
  // rendered; the int must outlive both.
  const int* number;
  std::string String() const { return "signal " + std::to_string(*number); }
};

class LoggerTest : public ::testing::Test {
 protected:
  // fake_now is shared by the whole process and EntryTimeUsesTheLocalZoneOffset moves it, so each
  // test starts by putting it back.
  void SetUp() override { fake_now = kFixedNanos; }

  Logger NewLogger(Level min_level = Level::Debug) const {
    return testing::NewFileLogger(output_, reports_, min_level);
  }
  // The lines written, the caller's line number in each replaced by N.
  std::vector<std::string> Written() const {
    // The match takes in the closing quote, so the replacement puts it back after N. A caller
    // naming another file does not match, stays as it is and fails the comparison.
    static const std::regex caller_line(R"re(("caller":"log/log_test\.cpp:)\d+")re");
    std::vector<std::string> lines = Lines(ReadFile(output_));
    for (std::string& line : lines) line = std::regex_replace(line, caller_line, "$1N\"");
    return lines;
  }
  std::string Reports() const { return ReadFile(reports_); }

  // Declared first because the two paths below are built from it, in declaration order.
  TempDir dir_;
  std::string output_ = dir_.File("out.log");
  std::string reports_ = dir_.File("reports.log");
};

TEST_F(LoggerTest, LineHasLevelTimeCallerMessageInOrder) {
  const Logger logger = NewLogger();
  logger.Info("hello");
  logger.Debug("d");
  logger.Warn("w");
  logger.Error("e");
  EXPECT_EQ(Written(), (std::vector<std::string>{Line("info", "hello", ""), Line("debug", "d", ""),
                                                 Line("warn", "w", ""), Line("error", "e", "")}));
  EXPECT_EQ(Reports(), "");
}

TEST_F(LoggerTest, CallerIsTheLineThatCalledTheLogger) {
  const Logger logger = NewLogger().WithTaskID("t");
  // The call must stay on the very next line, or the number no longer fits. The raw file is read
  // because Written() would replace the number with N.
  const int line = __LINE__ + 1;
  logger.Info("here");
  EXPECT_NE(ReadFile(output_).find(R"("caller":"log/log_test.cpp:)" + std::to_string(line) + "\""),
            std::string::npos);
}

TEST_F(LoggerTest, MessageIsEscapedAndEmptyMessageStillWritten) {
  const Logger logger = NewLogger();
  const std::string text = "say \"hi\"\\\n\x01";
  logger.Info(text), logger.Info(std::string_view("")), logger.Info("\xff");
  EXPECT_EQ(Written(),
            (std::vector<std::string>{Line("info", R"(say \"hi\"\\\n\u0001)", ""),
                                      Line("info", "", ""), Line("info", R"(\ufffd)", "")}));
}

TEST_F(LoggerTest, MinimumLevelDropsLowerEntries) {
  const Logger logger = NewLogger(Level::Info);
  logger.Debug("hidden");
  logger.Info("shown");
  const auto lines = Written();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("msg":"shown")"), std::string::npos);
}

// One call of a level method and the fields it must write.
struct ArgumentCase {
  std::function<void(const Logger&)> call;
  std::string fields;
};

// Arguments are read in pairs of key and value. A ready-made field in key position uses up the
// slot after it: with Bool("f", true), "a", "b", "c" the "a" is lost and "b" pairs with "c". An
// error value is written under "error" whatever key came with it. A last plain key without a value
// is dropped, and so is a pair whose key is empty. Repeated keys are kept.
TEST_F(LoggerTest, LooseArgumentsBecomeFieldsByPositionAndType) {
  const errors::Error boom("boom");
  const int ticks = 3;
  const auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(kFixedNanos));
  const std::vector<ArgumentCase> cases = {
      {[](const Logger& l) { l.Info("m"); }, ""},
      {[](const Logger& l) { l.Info("m", "k", "v"); }, R"(,"k":"v")"},
      {[](const Logger& l) { l.Info("m", "k", 5); }, R"(,"k":5)"},
      {[](const Logger& l) { l.Info("m", "a", "b", "c"); }, R"(,"a":"b")"},
      {[](const Logger& l) { l.Info("m", 5, "x"); }, R"(,"5":"x")"},
      {[](const Logger& l) { l.Info("m", "", "v"); }, ""},
      {[](const Logger& l) { l.Info("m", Bool("f", true), "a", "b"); }, R"(,"f":true)"},
      {[](const Logger& l) { l.Info("m", Bool("f", true), "a", "b", "c"); },
       R"(,"f":true,"b":"c")"},
      {[&](const Logger& l) { l.Info("m", "k", boom); }, R"(,"error":"boom")"},
      {[&](const Logger& l) { l.Info("m", "k", boom, "x", "y"); }, R"(,"error":"boom","x":"y")"},
      {[&](const Logger& l) { l.Info("m", std::optional(boom)); }, R"(,"error":"boom")"},
      {[](const Logger& l) { l.Info("m", "k", nullptr); }, R"(,"k":null)"},
      {[](const Logger& l) { l.Info("m", "k", std::optional<errors::Error>()); }, R"(,"k":null)"},
      {[](const Logger& l) { l.Info("m", nullptr, "v"); }, R"(,"<nil>":"v")"},
      {[](const Logger& l) {
         // A byte vector is written as base64 text, not as a list of numbers: the bytes of "hi"
         // give aGk=.
         l.Info("m", "k", std::vector<uint8_t>{'h', 'i'});
       },
       R"(,"k":"aGk=")"},
      {[](const Logger& l) { l.Info("m", NamedError(std::nullopt)); }, ""},
      {[](const Logger& l) {
         l.Info("m", std::vector{Int("a", 1), String("b", "x")});
       },
       R"(,"a":1,"b":"x")"},
      {[](const Logger& l) { l.Info("m", "k", 1, "k", 2); }, R"(,"k":1,"k":2)"},
      {[](const Logger& l) { l.Info("m", true, "v", 'c', 'd'); }, R"(,"true":"v","c":"d")"},
      {[](const Logger& l) { l.Info("m", 1e6, "v", 2.5f, 1); }, R"(,"1e+06":"v","2.5":1)"},
      {[](const Logger& l) { l.Info("m", "q\"k", "v\n"); }, R"(,"q\"k":"v\n")"},
      {[](const Logger& l) { l.Info("m", "a", int8_t{-8}, "b", uint8_t{200}, "c", int16_t{-16}); },
       R"(,"a":-8,"b":200,"c":-16)"},
      {[](const Logger& l) { l.Info("m", "a", uint16_t{65535}, "b", INT32_MIN, "c", UINT32_MAX); },
       R"(,"a":65535,"b":-2147483648,"c":4294967295)"},
      {[](const Logger& l) { l.Info("m", "a", INT64_MIN, "b", UINT64_MAX, "c", 7LL, "d", 7ULL); },
       R"(,"a":-9223372036854775808,"b":18446744073709551615,"c":7,"d":7)"},
      {[](const Logger& l) { l.Info("m", "a", 0.1, "b", 1e21, "c", 0.1f, "d", std::nan("")); },
       R"(,"a":0.1,"b":1000000000000000000000,"c":0.1,"d":"NaN")"},
      {[](const Logger& l) { l.Info("m", "d", 1500ms, "e", std::chrono::duration<double>(0.5)); },
       R"(,"d":"1.5s","e":"500ms")"},
      {[&](const Logger& l) { l.Info("m", "t", at); }, R"(,"t":"2023-11-14T22:13:20.123Z")"},
      {[](const Logger& l) { l.Info("m", "l", std::tuple(1, "a", nullptr, std::vector{true})); },
       R"(,"l":[1,"a",null,[true]])"},
      {[](const Logger& l) {
         // In key position a list takes its plain text form, [1 2] with a space, not the
         // comma-separated JSON form.
         l.Info("m", std::vector{1, 2}, "v");
       },
       R"(,"[1 2]":"v")"},
      {[&](const Logger& l) { l.Info("m", "s", Signal{&ticks}, Signal{&ticks}, 1); },
       R"(,"s":"signal 3","signal 3":1)"},
      {[&](const Logger& l) { l.Info("m", "k", std::string("owned"), std::string_view("v"), "w"); },
       R"(,"k":"owned","v":"w")"},
      {[](const Logger& l) { l.Info("m", "path", std::filesystem::path("/etc/kubernetes/pki")); },
       R"(,"path":"/etc/kubernetes/pki")"},
      {[](const Logger& l) {
         // A map is written as a list of two-element lists, not as a JSON object.
         l.Info("m", "set", std::map<std::string, int>{{"a", 1}});
       },
       R"(,"set":[["a",1]])"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Removed before NewLogger opens it again, so Written() holds this case's line alone.
    std::filesystem::remove(output_);
    cases[i].call(NewLogger());
    EXPECT_EQ(Written(), std::vector<std::string>{Line("info", "m", cases[i].fields)})
        << "case " << i;
  }
}

TEST_F(LoggerTest, FieldConstructorsWriteTheirKinds) {
  const int ticks = 9;
  const auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(kFixedNanos));
  const Logger logger = NewLogger();
  logger.Info("m", Bool("b", false), String("s", "x"), Int("i", -1), Int64("i64", 2),
              Int32("i32", 3), Int16("i16", 4), Int8("i8", 5), Uint("u", 6), Uint64("u64", 7),
              Uint32("u32", 8), Uint16("u16", 9), Uint8("u8", 10), Float64("f64", -0.5),
              Float32("f32", 1e-7f), Binary("bin", "foob"), Duration("d", 90s), Time("t", at),
              Time("tz", at, -7h), Stringer("sig", Signal{&ticks}), Any("any", std::vector{"a"}),
              Any("int", 4), Any("none", nullptr), Skip(), String("", "empty key"),
              String("view", std::string_view("v")));
  // Points easy to break: String keeps an empty key although a loose pair with one is dropped,
  // Skip leaves no trace, 1e-7f is written without an exponent, and the -7h offset turns 22:13:20
  // UTC into 15:13:20.123-0700.
  EXPECT_EQ(
      Written(),
      std::vector<std::string>{Line(
          "info", "m",
          R"(,"b":false,"s":"x","i":-1,"i64":2,"i32":3,"i16":4,"i8":5,"u":6,"u64":7,"u32":8,"u16":9,"u8":10,)"
          R"("f64":-0.5,"f32":0.0000001,"bin":"Zm9vYg==","d":"1m30s","t":"2023-11-14T22:13:20.123Z",)"
          R"("tz":"2023-11-14T15:13:20.123-0700","sig":"signal 9","any":["a"],"int":4,"none":null,)"
          R"("":"empty key","view":"v")")});
}

TEST_F(LoggerTest, NamedErrorWritesErrorKeyOrNothing) {
  const Logger logger = NewLogger();
  const std::optional<errors::Error> none;
  const errors::Error err = errors::Wrapf(errors::Error("root"), "outer");
  logger.Error("failed", NamedError(err)), logger.Error("failed", NamedError(none));
  EXPECT_EQ(Written(),
            (std::vector<std::string>{Line("error", "failed", R"(,"error":"outer: root")"),
                                      Line("error", "failed", "")}));
}

TEST_F(LoggerTest, ContextFieldsFollowMessageOldestFirstBeforeCallFields) {
  const Logger logger = NewLogger();
  const Logger call = logger.WithTaskID("t-1").With(Bool("new_pki_tree", true));
  // Adds a second task_id and does not replace the first, and an empty id is still written.
  // Deriving leaves the parent unchanged, which the last expected line shows.
  const Logger twice = call.WithTaskID("");
  call.Info("got a new task", "k", "v"), twice.Info("again"), logger.Info("parent");
  EXPECT_EQ(Written(),
            (std::vector<std::string>{
                Line("info", "got a new task", R"(,"task_id":"t-1","new_pki_tree":true,"k":"v")"),
                Line("info", "again", R"(,"task_id":"t-1","new_pki_tree":true,"task_id":"")"),
                Line("info", "parent", "")}));
}

TEST_F(LoggerTest, WithWithoutFieldsWritesLikeItsParent) {
  const Logger logger = NewLogger().WithRequestID("r");
  // Read in pairs, the empty NamedError takes "x" with it, "" with 1 is dropped for its empty key,
  // and "dangling" has no value, so nothing is added to the parent's context.
  logger.With().Info("m"), logger.With(NamedError(std::nullopt), "x", "", 1, "dangling").Info("m"),
      logger.Info("m");
  const std::string expected = Line("info", "m", R"(,"request_id":"r")");
  EXPECT_EQ(Written(), (std::vector<std::string>{expected, expected, expected}));
}

TEST_F(LoggerTest, ContextIsRenderedWhenDerivedCallFieldsWhenWritten) {
  int ticks = 1;
  const Logger derived = NewLogger().With(Stringer("at_derive", Signal{&ticks}));
  const LogField call_field = Stringer("at_write", Signal{&ticks});
  // Changed after With() and before Info(): the context field was already turned into text and
  // stays at 1, while the call field reads the number during Info() and shows 2.
  ticks = 2;
  derived.Info("m", call_field);
  EXPECT_EQ(Written(), std::vector<std::string>{
                           Line("info", "m", R"(,"at_derive":"signal 1","at_write":"signal 2")")});
}

TEST_F(LoggerTest, ContextMethodsUseTheirKeys) {
  const struct {
    // Some keys differ from the method's name, such as zvs_node_id and nats_subject, so the table
    // spells each one out.
    Logger (Logger::*method)(std::string_view) const;
    std::string_view key;
  } methods[] = {
      {&Logger::WithTaskID, "task_id"},
      {&Logger::WithClusterID, "cluster_id"},
      {&Logger::WithRequestID, "request_id"},
      {&Logger::WithProjectID, "project_id"},
      {&Logger::WithNodegroupID, "nodegroup_id"},
      {&Logger::WithNodeID, "zvs_node_id"},
      {&Logger::WithDomainID, "domain_id"},
      {&Logger::WithSubject, "nats_subject"},
      {&Logger::WithRegistryID, "registry_id"},
      {&Logger::WithServerID, "server_id"},
      {&Logger::WithNodeHostname, "node_hostname"},
      {&Logger::WithAddonID, "addon_id"},
      {&Logger::WithAddonType, "addon_type"},
      {&Logger::WithAddonVersion, "addon_version"},
      {&Logger::WithNamespace, "namespace"},
  };
  const Logger logger = NewLogger();
  std::vector<std::string> expected;
  for (const auto& m : methods) {
    (logger.*m.method)("v\"1").Info("m");
    expected.push_back(Line("info", "m", ",\"" + std::string(m.key) + R"(":"v\"1")"));
  }
  EXPECT_EQ(Written(), expected);
}

// POSIX TZ offsets count westward, so XST-5:30 is 5:30 ahead of UTC: 22:13:27 plus 5:30 is
// 03:43:27 on the next day.
TEST_F(LoggerTest, EntryTimeUsesTheLocalZoneOffset) {
  ::setenv("TZ", "XST-5:30", 1);
  ::tzset();
  fake_now = kFixedNanos + 7'000'000'000;  // a second no other test has cached
  NewLogger().Info("m");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // TZ is back at UTC by now because ASSERT_EQ returns on failure and would otherwise leave later
  // tests in the wrong zone.
  const auto lines = Written();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("ts":"2023-11-15T03:43:27.123+0530")"), std::string::npos) << lines[0];
}

TEST_F(LoggerTest, MissingCallerIsLeftOutAndReported) {
  // A default source_location names no file or line. The entry is still written, without its
  // caller key, and the failure goes to the report file with the full nanoseconds. Line() does not
  // fit here because it always adds a caller.
  NewLogger().Info(Message("m", std::source_location()));
  EXPECT_EQ(Written(), std::vector<std::string>{
                           R"({"level":"info","ts":"2023-11-14T22:13:20.123Z","msg":"m"})"});
  EXPECT_EQ(Reports(),
            "2023-11-14 22:13:20.123456789 +0000 UTC Logger.check error: failed to get caller\n");
}

}  // namespace
}  // namespace kestrune::log
