/*
 * Encodes log values as JSON text into a LineBuffer, and formats times, durations and floats as
 * short texts. Most functions append in place; where the size is known ahead they reserve room,
 * write through a raw pointer and commit what they wrote. Floats go from the shortest scientific
 * form through its digits to a layout without an exponent. Times are split with FloorDiv and
 * FloorMod, so instants before 1970 come out right too. The one shared state is a per-thread cache
 * of the text for the current second.
 */
#include "log/pkg/log/internal/encoder.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "lib/pkg/text/text.h"

namespace kestrune::log::internal {

// Capacity at least doubles, so a long line built from small pieces is copied only a few times. An
// append larger than that gets exactly the room it needs.
void LineBuffer::Grow(size_t extra) {
  const size_t capacity = std::max(capacity_ * 2, size_ + extra);
  auto heap = std::make_unique<char[]>(capacity);
  std::memcpy(heap.get(), data_, size_);
  // The copy has to come first: data_ may point into the old heap block, which this assignment
  // frees.
  heap_ = std::move(heap);
  data_ = heap_.get();
  capacity_ = capacity;
}

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Bytes copied into a JSON string as they are (printable ASCII but '"', '\').
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  // The range includes 0x7F, which JSON doesn't require to be escaped.
  for (size_t c = 0x20; c < 0x80; ++c) plain[c] = true;
  plain['"'] = false;
  plain['\\'] = false;
  return plain;
}();

// True when any of the 8 bytes in `word` is not plain: below 0x20, '"', '\\'
// or not ASCII. May say true for plain words near such bytes, never false
// for a word that holds one.
bool HasSpecialByte(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighBits = 0x8080808080808080;
  // A zero byte minus 1 borrows and sets its high bit, while ~v rules out bytes that had it set
  // already. The xor below turns each byte equal to the wanted character into zero. A borrow can
  // spill into the next byte, hence the false alarms.
  const auto has_zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  // Works the same way: 0x1F - 0x20 sets the high bit, 0x20 - 0x20 does not. Bytes from 0x80 up
  // are masked out here, as kHighBits catches them itself.
  const uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighBits;
  return ((word & kHighBits) | below_space | has_zero_byte(word ^ (kOnes * '"')) |
          has_zero_byte(word ^ (kOnes * '\\'))) != 0;
}

void AppendEscape(LineBuffer& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out.Append("\\\"");
      return;
    case '\\':
      out.Append("\\\\");
      return;
    case '\n':
      out.Append("\\n");
      return;
    case '\r':
      out.Append("\\r");
      return;
    case '\t':
      out.Append("\\t");
      return;
    default:
      break;
  }
  // AppendEscaped comes here with such a byte only when it starts no valid sequence, so each bad
  // byte becomes one replacement character.
  if (c >= 0x80) {
    out.Append("\\ufffd");
    return;
  }
  const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.Append(std::string_view(escape, sizeof escape));
}

// The shortest digits of a float and its decimal exponent, as in d.ddd x 10^exponent.
struct ShortestDigits {
  bool negative = false;
  char digits[32];
  size_t count = 0;
  int exponent = 0;
};

// Splits the shortest scientific form ("-1.2345e+06") into its parts.
ShortestDigits SplitScientific(std::string_view scientific) {
  ShortestDigits parts;
  if (scientific.front() == '-') {
    parts.negative = true;
    scientific.remove_prefix(1);
  }
  // "-1.2345e+06" gives negative, the digits "12345" and the exponent 6.
  const size_t e = scientific.find('e');
  for (const char c : scientific.substr(0, e)) {
    if (c != '.') parts.digits[parts.count++] = c;
  }
  std::string_view exponent = scientific.substr(e + 1);
  const bool negative_exponent = exponent.front() == '-';
  // The sign is removed by hand because from_chars doesn't accept a plus.
  exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), parts.exponent);
  if (negative_exponent) parts.exponent = -parts.exponent;
  return parts;
}

// Without a precision, to_chars gives the fewest digits that read back as the same value of this
// type. Keeping Float as it is matters: 0.1f gives 1e-01, but widened to double it would show
// digits the float never had.
template <class Float>
FloatText ScientificText(Float value) {
  FloatText text;
  const auto result =
      std::to_chars(text.data, text.data + sizeof text.data, value, std::chars_format::scientific);
  text.size = static_cast<size_t>(result.ptr - text.data);
  return text;
}

// The shortest round-trip digits of `value` laid out without an exponent.
template <class Float>
FloatText FixedNotation(Float value) {
  const FloatText scientific = ScientificText(value);
  const ShortestDigits parts = SplitScientific(scientific.view());
  const std::string_view digits(parts.digits, parts.count);
  const auto zeros = [](FloatText& text, int count) {
    for (int i = 0; i < count; ++i) text.Append('0');
  };
  FloatText text;
  if (parts.negative) text.Append('-');
  // 1.5e-03 has point -2 and becomes "0." + "00" + "15". 1.2345e+06 has point 7 and 5 digits and
  // becomes "12345" + "00". 1.25e+01 has point 2 and becomes "12.5".
  const int point = parts.exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(parts.count);
  if (point <= 0) {
    text.Append("0.");
    zeros(text, -point);
    text.Append(digits);
  } else if (point >= count) {
    text.Append(digits);
    zeros(text, point - count);
  } else {
    const auto split = static_cast<size_t>(point);
    text.Append(digits.substr(0, split));
    text.Append('.');
    text.Append(digits.substr(split));
  }
  return text;
}

// The word for a float that is not a finite number, or nullptr.
template <class Float>
const char* NonFiniteWord(Float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return nullptr;
}

// JSON has no number for NaN or the infinities, so they are written as strings.
template <class Float>
void AppendFloat(LineBuffer& out, Float value) {
  if (const char* word = NonFiniteWord(value)) {
    out.Append('"');
    out.Append(word);
    out.Append('"');
    return;
  }
  out.Append(FixedNotation(value).view());
}

template <class Float>
FloatText FloatDefaultText(Float value) {
  if (const char* word = NonFiniteWord(value)) {
    FloatText text;
    text.Append(word);
    return text;
  }
  const FloatText scientific = ScientificText(value);
  const int exponent = SplitScientific(scientific.view()).exponent;
  // 0.0001 (exponent -4) and 123456 (exponent 5) are written out; 1e-05 and 1e+06 keep their
  // exponent.
  return exponent < -4 || exponent >= 6 ? scientific : FixedNotation(value);
}

// A calendar date and clock time.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil ToCivil(int64_t seconds_since_epoch) {
  using namespace std::chrono;
  const sys_seconds instant{seconds{seconds_since_epoch}};
  // Floor and not truncation: second -1 belongs to the day before the epoch, at 23:59:59, and the
  // clock part is never negative.
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss clock{instant - day};
  return Civil{static_cast<int>(date.year()),
               static_cast<unsigned>(date.month()),
               static_cast<unsigned>(date.day()),
               static_cast<unsigned>(clock.hours().count()),
               static_cast<unsigned>(clock.minutes().count()),
               static_cast<unsigned>(clock.seconds().count())};
}

// Division in C++ rounds toward zero, so -1 / 1'000'000'000 is 0 and has to be lowered to -1. The
// divisor must be positive.
int64_t FloorDiv(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// The remainder that goes with FloorDiv, in [0, divisor). Unlike
// value - FloorDiv(value, divisor) * divisor it cannot overflow.
int64_t FloorMod(int64_t value, int64_t divisor) {
  // -1 has the remainder -1, which becomes 999'999'999.
  const int64_t remainder = value % divisor;
  return remainder < 0 ? remainder + divisor : remainder;
}

// Appends "+hhmm"/"-hhmm", or "Z" for a zero offset when `z_for_utc`.
template <class Text>
void AppendZone(Text& text, int32_t offset_seconds, bool z_for_utc) {
  if (offset_seconds == 0 && z_for_utc) {
    text.Append('Z');
    return;
  }
  const char sign = offset_seconds < 0 ? '-' : '+';
  // The sign is handled apart, so that -12600 seconds give 210 minutes and "-0330". Seconds of an
  // offset are dropped.
  const int32_t minutes = std::abs(offset_seconds) / 60;
  char zone[16];
  const auto result =
      fmt::format_to_n(zone, sizeof zone, "{}{:02}{:02}", sign, minutes / 60, minutes % 60);
  text.Append(std::string_view(zone, result.size));
}

// "YYYY-MM-DDThh:mm:ss." for the local clock reading `local_seconds`.
template <class Text>
void AppendDateAndClock(Text& text, int64_t local_seconds, char separator) {
  const Civil civil = ToCivil(local_seconds);
  char head[48];
  const auto result =
      fmt::format_to_n(head, sizeof head, "{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}.", civil.year,
                       civil.month, civil.day, separator, civil.hour, civil.minute, civil.second);
  // format_to_n returns the size the full text would have had, which may be more than it wrote.
  text.Append(std::string_view(head, std::min(result.size, sizeof head)));
}

// Fills exactly `width` characters from the right, with leading zeros: 7 in width 3 is "007". The
// caller provides the room and advances its own size.
void AppendDigits(char* out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The per-second part of entry times, kept per thread.
struct EntryTimeCache {
  // No nanosecond count in 64 bits divides down to this value, so a thread's first entry always
  // fills the cache.
  int64_t second = INT64_MIN;
  FixedText<40> head;  // "YYYY-MM-DDThh:mm:ss."
  FixedText<8> zone;   // "Z" or "+hhmm"
};

thread_local EntryTimeCache entry_time_cache;

}  // namespace

void AppendString(LineBuffer& out, std::string_view text) {
  out.Append('"');
  AppendEscaped(out, text);
  out.Append('"');
}

void AppendEscaped(LineBuffer& out, std::string_view text) {
  // Bytes that need no change are only passed over, and are copied in one piece when an escape or
  // the end of the text comes up.
  size_t run_start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < text.size()) {
    // Plain runs go eight bytes at a time; a word with a special byte in it
    // is looked at byte by byte.
    if (uint64_t word; i + sizeof word <= text.size()) {
      // memcpy reads the word whatever the alignment of the text.
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!HasSpecialByte(word)) {
        i += sizeof word;
        continue;
      }
    }
    const size_t word_end = std::min(i + sizeof(uint64_t), text.size());
    while (i < word_end) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (kPlainBytes[c]) {
        ++i;
        continue;
      }
      if (c >= 0x80) {
        // The whole rest of the text is passed, as a sequence may reach beyond the current word.
        // `i` may then end up past word_end, and the next round goes on from there.
        if (const size_t length = lib::text::Utf8SequenceLength(text.substr(i)); length != 0) {
          i += length;
          continue;
        }
      }
      out.Append(text.substr(run_start, i - run_start));
      AppendEscape(out, c);
      // The escaped byte itself is left out of the next run.
      run_start = ++i;
    }
  }
  out.Append(text.substr(run_start));
}

void AppendInt(LineBuffer& out, int64_t value) {
  // The longest 64-bit values, signed or not, take 20 characters, so 24 are enough.
  char* start = out.Reserve(24);
  out.Commit(static_cast<size_t>(std::to_chars(start, start + 24, value).ptr - start));
}

void AppendUint(LineBuffer& out, uint64_t value) {
  char* start = out.Reserve(24);
  out.Commit(static_cast<size_t>(std::to_chars(start, start + 24, value).ptr - start));
}

void AppendFloat64(LineBuffer& out, double value) { AppendFloat(out, value); }
void AppendFloat32(LineBuffer& out, float value) { AppendFloat(out, value); }

FloatText Float64Text(double value) { return FloatDefaultText(value); }
FloatText Float32Text(float value) { return FloatDefaultText(value); }

void AppendBase64(LineBuffer& out, std::string_view bytes) {
  // The 2 extra characters are the quotes.
  char* start = out.Reserve(lib::text::Base64EncodedSize(bytes.size()) + 2);
  char* p = start;
  *p++ = '"';
  p = lib::text::EncodeBase64(bytes, p);
  *p++ = '"';
  out.Commit(static_cast<size_t>(p - start));
}

ShortText DurationText(std::chrono::nanoseconds duration) {
  // Built from the end: digits of the smallest unit first.
  char buffer[40];
  size_t w = sizeof buffer;
  const bool negative = duration.count() < 0;
  uint64_t u = static_cast<uint64_t>(duration.count());
  // Negating as unsigned also works for the smallest int64_t, whose magnitude doesn't fit in the
  // signed type.
  if (negative) u = 0 - u;

  // Writes the fraction of u / 10^precision without trailing zeros (and
  // without the point when it is zero), leaving the integer part in u.
  const auto fraction = [&](int precision) {
    bool print = false;
    for (int i = 0; i < precision; ++i) {
      const uint64_t digit = u % 10;
      // Digits are skipped until the first one that isn't zero, which drops the trailing zeros:
      // 1'500'000'000 with precision 9 writes "5", then the point, and leaves 1 in u.
      print = print || digit != 0;
      if (print) buffer[--w] = static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) buffer[--w] = '.';
  };
  const auto integer = [&](uint64_t value) {
    do {
      buffer[--w] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
  };

  ShortText text;
  // Zero would otherwise come out as "0ns".
  if (u == 0) {
    text.Append("0s");
    return text;
  }
  buffer[--w] = 's';
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int precision = 0;
    if (u < 1'000) {
      buffer[--w] = 'n';
    } else if (u < 1'000'000) {
      precision = 3;
      // The micro sign takes two bytes in UTF-8, which must stand in forward order although the
      // text is built backward.
      w -= 2;
      buffer[w] = '\xC2';  // U+00B5, the micro sign
      buffer[w + 1] = '\xB5';
    } else {
      precision = 6;
      buffer[--w] = 'm';
    }
    fraction(precision);
    integer(u);
  } else {
    // 5400 seconds write "0s", then 90 % 60 as "30m", then "1h": "1h30m0s". Smaller units stay
    // even when they are zero; larger ones appear only when needed.
    fraction(9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buffer[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buffer[--w] = 'h';
        integer(u);
      }
    }
  }
  if (negative) buffer[--w] = '-';
  text.Append(std::string_view(buffer + w, sizeof buffer - w));
  return text;
}

int32_t LocalUtcOffset(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  // A time that can't be converted is treated as UTC.
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

ShortText TimeText(int64_t unix_nanos, int32_t utc_offset_seconds) {
  const int64_t seconds = FloorDiv(unix_nanos, kNanosPerSecond);
  const int32_t offset =
      utc_offset_seconds == kLocalZone ? LocalUtcOffset(seconds) : utc_offset_seconds;
  ShortText text;
  // Adding the offset first and then converting as if in UTC yields the local clock reading.
  AppendDateAndClock(text, seconds + offset, 'T');
  // The digits go straight behind the text, and the size is raised by hand afterward.
  AppendDigits(text.data + text.size,
               static_cast<uint64_t>(FloorMod(unix_nanos, kNanosPerSecond) / 1'000'000), 3);
  text.size += 3;
  AppendZone(text, offset, /*z_for_utc=*/true);
  return text;
}

void AppendEntryTime(LineBuffer& out, int64_t unix_nanos) {
  EntryTimeCache& cache = entry_time_cache;
  const int64_t seconds = FloorDiv(unix_nanos, kNanosPerSecond);
  // Zone lookup and date formatting run once per second and thread; within a second only the
  // milliseconds change. Any other second refills the cache, including an earlier one after the
  // clock was set back.
  if (seconds != cache.second) {
    const int32_t offset = LocalUtcOffset(seconds);
    cache.head.size = 0;
    AppendDateAndClock(cache.head, seconds + offset, 'T');
    cache.zone.size = 0;
    AppendZone(cache.zone, offset, /*z_for_utc=*/true);
    cache.second = seconds;
  }
  // Three digits of milliseconds and two quotes come on top of the cached parts.
  const size_t size = cache.head.size + 3 + cache.zone.size + 2;
  char* p = out.Reserve(size);
  *p++ = '"';
  std::memcpy(p, cache.head.data, cache.head.size);
  p += cache.head.size;
  AppendDigits(p, static_cast<uint64_t>(FloorMod(unix_nanos, kNanosPerSecond) / 1'000'000), 3);
  p += 3;
  std::memcpy(p, cache.zone.data, cache.zone.size);
  p += cache.zone.size;
  *p = '"';
  out.Commit(size);
}

ShortText ReportTimeText(int64_t unix_nanos, bool utc) {
  const int64_t seconds = FloorDiv(unix_nanos, kNanosPerSecond);
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  int32_t offset = 0;
  std::string_view zone = "UTC";
  // Without a local conversion the text stays in UTC, so the offset and the name still agree.
  if (!utc && localtime_r(&t, &parts) != nullptr) {
    offset = static_cast<int32_t>(parts.tm_gmtoff);
    if (parts.tm_zone != nullptr) zone = parts.tm_zone;
  }
  ShortText text;
  AppendDateAndClock(text, seconds + offset, ' ');
  AppendDigits(text.data + text.size, static_cast<uint64_t>(FloorMod(unix_nanos, kNanosPerSecond)),
               9);
  text.size += 9;
  text.Append(' ');
  // The offset is written as digits even when it is zero, giving "+0000 UTC".
  AppendZone(text, offset, /*z_for_utc=*/false);
  text.Append(' ');
  // The cut bounds the length of the text, however long the zone's name is.
  text.Append(zone.substr(0, 8));
  return text;
}

std::string_view TrimmedPath(std::string_view path) {
  const size_t last = path.rfind('/');
  // A slash at position 0 returns early, because last - 1 would wrap around and search the whole
  // path again.
  if (last == std::string_view::npos || last == 0) return path;
  const size_t previous = path.rfind('/', last - 1);
  if (previous == std::string_view::npos) return path;
  // Keeps the last directory and the file name: "/src/log/core.cpp" becomes "log/core.cpp".
  return path.substr(previous + 1);
}

}  // namespace kestrune::log::internal
