// JSON encoding primitives of the logger: the line buffer and the text forms
// of every value a log line can carry. Internal to the logging library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace kestrune::log::internal {

// A growable byte buffer with inline room for a typical log line, so that
// encoding one entry allocates nothing unless the line is long.
class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  void Append(std::string_view text) {
    std::memcpy(Reserve(text.size()), text.data(), text.size());
    size_ += text.size();
  }
  void Append(char c) {
    if (size_ == capacity_) Grow(1);
    data_[size_++] = c;
  }
  // Room for `n` more bytes at the end; Commit() then adds the bytes written.
  char* Reserve(size_t n) {
    if (capacity_ - size_ < n) Grow(n);
    return data_ + size_;
  }
  void Commit(size_t n) { size_ += n; }

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  static constexpr size_t kInlineSize = 1024;

  void Grow(size_t extra);

  char* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = kInlineSize;
  std::unique_ptr<char[]> heap_;
  char inline_[kInlineSize];
};

// Zone offset meaning "the process's local zone at that instant".
inline constexpr int32_t kLocalZone = INT32_MIN;

// Text of bounded length made by one of the formatters below.
template <size_t N>
struct FixedText {
  char data[N];
  size_t size = 0;

  std::string_view view() const { return {data, size}; }
  void Append(std::string_view text) {
    std::memcpy(data + size, text.data(), text.size());
    size += text.size();
  }
  void Append(char c) { data[size++] = c; }
};
using ShortText = FixedText<64>;
using FloatText = FixedText<400>;

// Appends `text` as a JSON string: quoted, with '"' and '\' escaped, \n \r \t,
// other control bytes as \u00XX and bytes that do not start a valid UTF-8
// sequence as \ufffd; everything else is copied unchanged.
void AppendString(LineBuffer& out, std::string_view text);

// Appends `text` escaped as in AppendString, without the quotes.
void AppendEscaped(LineBuffer& out, std::string_view text);

void AppendInt(LineBuffer& out, int64_t value);
void AppendUint(LineBuffer& out, uint64_t value);

// Appends the shortest decimal that reads back to `value` at its width, never
// in exponent notation; NaN and the infinities as the strings "NaN", "+Inf"
// and "-Inf".
void AppendFloat64(LineBuffer& out, double value);
void AppendFloat32(LineBuffer& out, float value);

// Appends `bytes` as a JSON string in standard padded base64.
void AppendBase64(LineBuffer& out, std::string_view bytes);

// Appends the entry time of a log line in the local zone as a JSON string.
// The date, clock and zone are worked out once per second and thread.
void AppendEntryTime(LineBuffer& out, int64_t unix_nanos);

// The duration's text form ("1h2m3.5s", "1.5ms", "0s").
ShortText DurationText(std::chrono::nanoseconds duration);

// "YYYY-MM-DDThh:mm:ss.mmm" then "Z" or "+hhmm": the instant `unix_nanos`
// shown at `utc_offset_seconds` east of UTC (kLocalZone: the local zone).
ShortText TimeText(int64_t unix_nanos, int32_t utc_offset_seconds);

// "YYYY-MM-DD hh:mm:ss.nnnnnnnnn +hhmm ZONE": the human-readable time of the
// logger's own failure reports, in the local zone or in UTC.
ShortText ReportTimeText(int64_t unix_nanos, bool utc);

// The default text form of a float: the shortest digits, in exponent notation
// below 1e-4 and from 1e6 on ("1e+06"); "NaN", "+Inf" and "-Inf".
FloatText Float64Text(double value);
FloatText Float32Text(float value);

// The offset east of UTC, in seconds, of the local zone at `unix_seconds`.
int32_t LocalUtcOffset(int64_t unix_seconds);

// The caller form of a source file: its last directory and its name
// ("pkg/file.cpp"); a path with fewer than two '/' is returned whole.
std::string_view TrimmedPath(std::string_view path);

}  // namespace kestrune::log::internal
