/*
 * Checks and converts small pieces of text: UTF-8 sequences, base64, signal names and UTC times.
 * The functions share no state and don't call one another. EncodeBase64 writes into a buffer that
 * the caller has sized with Base64EncodedSize, and ParseUTCTime reads back the form that UTCTime
 * writes, to the whole second.
 */
#include "lib/pkg/text/text.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <ctime>

namespace kestrune::lib::text {

// The lead byte fixes the length and, for some leads, a narrower range for the second byte. E0 9F
// BF gives 0 because after E0 the second byte must be at least A0.
size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    // The index is tested before the byte is read, so a sequence cut short gives 0 and nothing
    // past the end is touched.
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

char* EncodeBase64(std::string_view bytes, char* out) {
  constexpr std::string_view kAlphabet = Base64Alphabet;
  const auto byte = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes: "foo" is 0x666F6F, which gives 25, 38,
    // 61, 47 and so "Zm9v".
    const uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *out++ = kAlphabet[group >> 18 & 63];
    *out++ = kAlphabet[group >> 12 & 63];
    *out++ = kAlphabet[group >> 6 & 63];
    *out++ = kAlphabet[group & 63];
  }
  if (const size_t rest = bytes.size() - i; rest != 0) {
    // Absent bytes count as zero bits: "f" gives the indexes 25 and 32, then two pads, "Zg==".
    const uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    *out++ = kAlphabet[group >> 18 & 63];
    *out++ = kAlphabet[group >> 12 & 63];
    *out++ = rest == 2 ? kAlphabet[group >> 6 & 63] : '=';
    *out++ = '=';
  }
  return out;
}

std::string SignalName(int signo) {
  static constexpr std::array<std::string_view, 32> kNames = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // The sign is tested before the cast, since a negative number would turn into a huge index.
  if (signo > 0 && static_cast<size_t>(signo) < kNames.size()) {
    return std::string(kNames[static_cast<size_t>(signo)]);
  }
  return fmt::format("signal {}", signo);
}

std::string UTCTime(std::chrono::system_clock::time_point time) {
  // fmt formats a time_point in local time: go through UTC fields instead.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(time));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
}

std::optional<std::chrono::system_clock::time_point> ParseUTCTime(std::string_view text) {
  // strptime needs a terminating NUL, which a string_view doesn't promise.
  const std::string copy(text);
  std::tm utc{};
  const char* end = ::strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  // strptime stops after the last character it matched, so text left over means another form.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the local zone.
  return std::chrono::system_clock::from_time_t(::timegm(&utc));
}

}  // namespace kestrune::lib::text
