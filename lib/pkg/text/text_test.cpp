/*
 * Checks the text helpers against tables of inputs and expected results. The cases sit at the
 * edges of each rule: sequence starts just inside and outside the valid ranges, each base64
 * remainder, numbers without a signal name, and times before the epoch.
 */
#include "lib/pkg/text/text.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <utility>

namespace kestrune::lib::text {
namespace {

TEST(Utf8SequenceLengthTest, WellFormedAndMalformedStarts) {
  const std::pair<std::string_view, size_t> cases[] = {
      {"", 0},
      {"a", 1},
      {"\x7f", 1},
      {"\xc2\xa9", 2},           // U+00A9
      {"\xc1\xbf", 0},           // overlong two-byte form
      {"\xc2", 0},               // cut short
      {"\xc2\x41", 0},           // not a continuation byte
      {"\xe2\x82\xac", 3},       // U+20AC
      {"\xe0\x9f\xbf", 0},       // overlong three-byte form
      {"\xed\xa0\x80", 0},       // surrogate
      {"\xef\xbf\xbf", 3},       // U+FFFF
      {"\xf0\x9f\x98\x80", 4},   // U+1F600
      {"\xf0\x8f\xbf\xbf", 0},   // overlong four-byte form
      {"\xf4\x90\x80\x80", 0},   // above U+10FFFF
      {"\xf5\x80\x80\x80", 0},   // no such lead byte
      {"\x80", 0},               // a lone continuation byte
      {"\xe2\x82\xac tail", 3},  // only the first sequence counts
  };
  for (const auto& [text, want] : cases) {
    // The bytes are printed through PrintToString because many of the cases aren't valid text.
    EXPECT_EQ(Utf8SequenceLength(text), want) << testing::PrintToString(std::string(text));
  }
}

TEST(EncodeBase64Test, StandardAlphabetWithPadding) {
  // The lengths run from 0 to 6, so each remainder of 3 occurs twice. The last case gives the
  // indexes 62, 63, 62, 63 and so covers the two symbols of the alphabet.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, want] : cases) {
    // The buffer has exactly the computed size, so comparing the returned end with its end checks
    // both functions against each other.
    std::string out(Base64EncodedSize(bytes.size()), '\0');
    const char* end = EncodeBase64(bytes, out.data());
    EXPECT_EQ(end, out.data() + out.size()) << bytes;
    EXPECT_EQ(out, want) << bytes;
  }
}

TEST(SignalNameTest, ConventionalLowerCaseNames) {
  // glibc keeps 32 and 33 for itself, so SIGRTMIN is 34 there.
  const std::pair<int, std::string_view> cases[] = {
      {SIGHUP, "hangup"},          {SIGINT, "interrupt"},
      {SIGKILL, "killed"},         {SIGSEGV, "segmentation fault"},
      {SIGTERM, "terminated"},     {SIGXCPU, "CPU time limit exceeded"},
      {SIGSYS, "bad system call"}, {0, "signal 0"},
      {SIGRTMIN, "signal 34"},     {-1, "signal -1"},
  };
  for (const auto& [signo, want] : cases) EXPECT_EQ(SignalName(signo), want) << signo;
}

TEST(UTCTimeTest, ToTheSecondInUTCAndBack) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point t = Clock::from_time_t(1'700'000'000);
  EXPECT_EQ(UTCTime(t), "2023-11-14T22:13:20Z");
  // A fraction is dropped, before the epoch too.
  EXPECT_EQ(UTCTime(t + std::chrono::milliseconds(999)), "2023-11-14T22:13:20Z");
  // One millisecond before the epoch floors to second -1; truncation toward zero would give
  // 1970-01-01T00:00:00Z.
  EXPECT_EQ(UTCTime(Clock::from_time_t(0) - std::chrono::milliseconds(1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(ParseUTCTime("2023-11-14T22:13:20Z"), t);
  // Besides the empty text, these have a space for the 'T', no 'Z', and one character too many.
  for (const std::string_view bad : {"", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-11-14T22:13:20Zx"}) {
    EXPECT_EQ(ParseUTCTime(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace kestrune::lib::text
