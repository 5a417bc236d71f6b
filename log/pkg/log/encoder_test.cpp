/*
 * Pins down the exact bytes the encoder produces for JSON strings, floats and base64, and the text
 * forms of floats, durations, times and source paths. The Append functions write into a
 * LineBuffer, so each call gets a fresh buffer and its view is compared or copied out; the other
 * functions return their text directly. Most tests walk a table of inputs and expected results. No
 * test shares state with another.
 */
#include "log/pkg/log/internal/encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace kestrune::log::internal {
namespace {

using namespace std::chrono_literals;

// Copies the text out, so the result does not depend on the local buffer, which is gone after the
// return.
std::string JsonString(std::string_view text) {
  LineBuffer out;
  AppendString(out, text);
  return std::string(out.view());
}

TEST(AppendStringTest, EscapesExactlyQuotesBackslashesControlsAndInvalidUtf8) {
  const struct {
    // An input with NUL bytes needs an explicit length, as a view made from a bare literal stops
    // at the first NUL.
    std::string_view input;
    std::string_view json;
  } cases[] = {
      {"", R"("")"},
      {"plain text / slash", R"("plain text / slash")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\b\f\v", R"("\u0008\u000c\u000b")"},
      {"del\x7f", "\"del\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself stays
      {"a\xff"
       "b",
       R"("a\ufffdb")"},                                      // not a lead byte
      {"\x80", R"("\ufffd")"},                                // lone continuation
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut-off sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82\xacx\xe2", "\"\xe2\x82\xacx\\ufffd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.input), c.json) << testing::PrintToString(std::string(c.input));
  }
}

// Moves each special through all 25 positions of a 24-letter text, so one missed at a certain
// offset or near the end shows up. The last two are valid UTF-8 and must come out unchanged.
TEST(AppendStringTest, SpecialBytesAreFoundAtEveryPositionOfLongText) {
  const std::string plain = "abcdefghijklmnopqrstuvwx";
  const struct {
    std::string_view raw;
    std::string_view escaped;
  } specials[] = {{"\"", "\\\""},
                  {"\\", "\\\\"},
                  {"\n", "\\n"},
                  {"\x1f", "\\u001f"},
                  {"\xff", "\\ufffd"},
                  {"\xc3\xa9", "\xc3\xa9"},
                  {"\xf0\x9f\x94\x91", "\xf0\x9f\x94\x91"}};
  for (const auto& special : specials) {
    for (size_t at = 0; at <= plain.size(); ++at) {
      // Built by appending: GCC 12 at -O3 warns (-Wrestrict) on the
      // equivalent chain of operator+ with a leading literal.
      std::string input(plain, 0, at);
      // For a std::string the second argument of append is a start position, not a count. At 24
      // the rest is empty but the position is still valid; 25 would throw std::out_of_range.
      input.append(special.raw).append(plain, at);
      std::string expected = "\"";
      expected.append(plain, 0, at).append(special.escaped).append(plain, at).append("\"");
      EXPECT_EQ(JsonString(input), expected) << "at " << at;
    }
  }
}

// The newline comes last so that an escape and the closing quote are also checked after 5000 plain
// bytes.
TEST(AppendStringTest, LongTextGrowsTheBufferIntact) {
  const std::string text(5000, 'x');
  EXPECT_EQ(JsonString(text + "\n"), "\"" + text + "\\n\"");
}

std::string Float64Json(double value) {
  LineBuffer out;
  AppendFloat64(out, value);
  return std::string(out.view());
}

// Kept apart from the double helper because widening changes the digits: 0.1f as a double would
// print as 0.10000000149011612.
std::string Float32Json(float value) {
  LineBuffer out;
  AppendFloat32(out, value);
  return std::string(out.view());
}

// NaN and the infinities become quoted strings, as JSON has no numbers for them. Finite values are
// written out in full: the largest double takes 17 digits and 292 zeros.
TEST(AppendFloatTest, ShortestRoundTripDecimalNeverInExponentNotation) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    // An owning string, since some expected values are concatenated and a view of such a temporary
    // would dangle.
    std::string json;
  } doubles[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},
      {1e-7, "0.0000001"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {std::nan(""), R"("NaN")"},
      {inf, R"("+Inf")"},
      {-inf, R"("-Inf")"},
  };
  for (const auto& c : doubles) EXPECT_EQ(Float64Json(c.value), c.json) << c.value;

  const struct {
    float value;
    std::string json;
  } floats[] = {
      {0.1f, "0.1"},
      {1.5f, "1.5"},
      {16777216.0f, "16777216"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {1e-45f, "0." + std::string(44, '0') + "1"},
      {std::numeric_limits<float>::quiet_NaN(), R"("NaN")"},
      {-std::numeric_limits<float>::infinity(), R"("-Inf")"},
  };
  for (const auto& c : floats) EXPECT_EQ(Float32Json(c.value), c.json) << c.value;
}

// Unlike the JSON form, this one may use an exponent, of at least two digits, and leaves infinity
// unquoted. The cases sit on both sides of the switch: 0.0001 stays plain, 0.00001 does not.
TEST(FloatTextTest, DefaultTextFormSwitchesToExponentLikePercentV) {
  EXPECT_EQ(Float64Text(123456).view(), "123456");
  EXPECT_EQ(Float64Text(1e6).view(), "1e+06");
  EXPECT_EQ(Float64Text(1234567.5).view(), "1.2345675e+06");
  EXPECT_EQ(Float64Text(0.0001).view(), "0.0001");
  EXPECT_EQ(Float64Text(0.00001).view(), "1e-05");
  EXPECT_EQ(Float64Text(-std::numeric_limits<double>::infinity()).view(), "-Inf");
  EXPECT_EQ(Float32Text(0.1f).view(), "0.1");
}

// The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, which tell the standard "+" and
// "/" from the URL-safe "-" and "_".
TEST(AppendBase64Test, StandardAlphabetWithPadding) {
  const struct {
    std::string_view bytes;
    std::string_view json;
  } cases[] = {
      {"", R"("")"},
      {"f", R"("Zg==")"},
      {"fo", R"("Zm8=")"},
      {"foo", R"("Zm9v")"},
      {"foob", R"("Zm9vYg==")"},
      {"\xfb\xff\xbf", R"("+/+/")"},
      {std::string_view("\x00\x00", 2), R"("AAA=")"},
  };
  for (const auto& c : cases) {
    LineBuffer out;
    AppendBase64(out, c.bytes);
    EXPECT_EQ(out.view(), c.json);
  }
}

// Below one second a single unit is used; from there on hours, minutes and seconds, with no days
// and inner zeros kept, as in 100h0m0s. 3723500ms is 3600s + 120s + 3.5s.
TEST(DurationTextTest, TextFormByMagnitude) {
  const struct {
    // The smallest int64 has no positive counterpart, so the last case catches code that simply
    // negates the count.
    std::chrono::nanoseconds duration;
    std::string_view text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {90s, "1m30s"},
      {3723500ms, "1h2m3.5s"},
      {-2s, "-2s"},
      {100h, "100h0m0s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DurationText(c.duration).view(), c.text) << c.duration.count();
}

// Digits past the millisecond are dropped, not rounded. Offset 0 is written as Z, others as sign,
// hours and minutes without a colon.
TEST(TimeTextTest, MillisecondsCutOffAndZoneOffset) {
  constexpr int64_t kNanos = 1'700'000'000'123'999'999;  // 2023-11-14T22:13:20.123999999Z
  EXPECT_EQ(TimeText(kNanos, 0).view(), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(TimeText(kNanos, 5 * 3600 + 1800).view(), "2023-11-15T03:43:20.123+0530");
  EXPECT_EQ(TimeText(kNanos, -3600).view(), "2023-11-14T21:13:20.123-0100");
  // One nanosecond before the epoch must round down to .999 of the previous second; dividing
  // toward zero would give 1970 instead.
  EXPECT_EQ(TimeText(-1, 0).view(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(TimeText(0, -(9 * 3600 + 30 * 60)).view(), "1969-12-31T14:30:00.000-0930");
}

TEST(TimeTextTest, EndsOfTheRange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Rounded down to whole seconds, kMin is -9223372037s, which no longer fits int64 as
  // nanoseconds.
  EXPECT_EQ(TimeText(kMin, 0).view(), "1677-09-21T00:12:43.145Z");
  EXPECT_EQ(TimeText(kMax, 0).view(), "2262-04-11T23:47:16.854Z");
  EXPECT_TRUE(ReportTimeText(kMin, true).view().starts_with("1677-09-21 00:12:43.145224192 "));
}

// Cuts after the second slash from the end; a path with fewer than two slashes stays whole, so
// "/log.cpp" keeps its slash.
TEST(TrimmedPathTest, KeepsLastDirectoryAndFileName) {
  EXPECT_EQ(TrimmedPath("/work/src/log/pkg/log/log.cpp"), "log/log.cpp");
  EXPECT_EQ(TrimmedPath("pkg/log.cpp"), "pkg/log.cpp");
  EXPECT_EQ(TrimmedPath("log.cpp"), "log.cpp");
  EXPECT_EQ(TrimmedPath("/log.cpp"), "/log.cpp");
}

}  // namespace
}  // namespace kestrune::log::internal
