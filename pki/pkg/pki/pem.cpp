#include "pki/pkg/pki/internal/pem.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "lib/pkg/text/text.h"

namespace kestrune::pki {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kBeginAfterNewline = "\n-----BEGIN ";
constexpr std::string_view kEndAfterNewline = "\n-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kAlphabet = lib::text::Base64Alphabet;

constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return values;
}();

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

bool isBlank(char c) { return isBlankOrTab(c) || c == '\r' || c == '\n'; }

// The line at the start of `data` without its line end ("\n" or "\r\n") and
// without trailing blanks and tabs, and the text after the line.
std::pair<std::string_view, std::string_view> splitLine(std::string_view data) {
  const size_t newline = data.find('\n');
  std::string_view line = data.substr(0, newline);
  std::string_view rest =
      newline == std::string_view::npos ? std::string_view{} : data.substr(newline + 1);
  if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  const size_t last = line.find_last_not_of(" \t");
  line = last == std::string_view::npos ? std::string_view{} : line.substr(0, last + 1);
  return {line, rest};
}

// The number of bytes that `text` decodes to as standard base64 with padding
// (blanks, tabs and line ends ignored), or nullopt when it is not such text.
// Stops at the first character that makes it invalid.
std::optional<size_t> decodedBase64Size(std::string_view text) {
  size_t digits = 0;
  size_t padding = 0;
  for (const char c : text) {
    if (kValues[static_cast<unsigned char>(c)] >= 0 && padding == 0) {
      ++digits;
      continue;
    }
    if (isBlank(c)) continue;
    // Padding completes a group of two or three digits; nothing follows it.
    const bool finished = padding > 0 && (digits + padding) % 4 == 0;
    if (c != '=' || finished || (digits + padding) % 4 < 2) return std::nullopt;
    ++padding;
  }
  if ((digits + padding) % 4 != 0) return std::nullopt;
  return (digits + padding) / 4 * 3 - padding;
}

// Decodes `text`, which decodedBase64Size accepted, into exactly `size` bytes.
// The output is allocated once, so no copy of the bytes is left behind in
// freed memory.
std::string decodeValidBase64(std::string_view text, size_t size) {
  std::string out(size, '\0');
  char* cursor = out.data();
  char* const end = cursor + size;
  uint32_t bits = 0;
  size_t digits = 0;
  for (const char c : text) {
    const int8_t value = kValues[static_cast<unsigned char>(c)];
    if (value < 0) continue;  // blanks and padding
    bits = bits << 6 | static_cast<uint32_t>(value);
    if (++digits % 4 != 0) continue;
    *cursor++ = static_cast<char>(bits >> 16);
    *cursor++ = static_cast<char>(bits >> 8);
    *cursor++ = static_cast<char>(bits);
    bits = 0;
  }
  // The padded group: two digits for one byte, three for two.
  bits <<= 6 * (4 - digits % 4);
  for (int shift = 16; cursor < end; shift -= 8) *cursor++ = static_cast<char>(bits >> shift);
  return out;
}

// Finds the PEM blocks of one input in a single forward pass. The candidates
// are tried from the start of the input; every search below moves forward
// only, and what is learnt about an END line is kept for the candidates that
// reach the same line, so the whole selection is linear in the input's size.
class BlockFinder {
 public:
  explicit BlockFinder(std::string_view data) : data_(data) {}

  std::optional<std::string> decodeFirst() {
    std::string_view rest = data_;  // always starts at the beginning of a line
    while (true) {
      if (rest.starts_with(kBegin)) {
        rest.remove_prefix(kBegin.size());
      } else if (const size_t begin = rest.find(kBeginAfterNewline);
                 begin != std::string_view::npos) {
        rest.remove_prefix(begin + kBeginAfterNewline.size());
      } else {
        return std::nullopt;
      }

      auto [begin_line, after_begin] = splitLine(rest);
      rest = after_begin;
      if (!begin_line.ends_with(kDashes)) continue;
      const std::string_view label = begin_line.substr(0, begin_line.size() - kDashes.size());

      bool has_headers = false;
      while (true) {
        if (rest.empty()) return std::nullopt;
        auto [line, next] = splitLine(rest);
        if (line.find(':') == std::string_view::npos) break;
        has_headers = true;
        rest = next;
      }

      // The END line: directly after an empty body without headers, or after
      // a line feed.
      size_t body_end = 0;
      size_t trailer_start = 0;
      if (!has_headers && rest.starts_with(kEnd)) {
        trailer_start = kEnd.size();
      } else {
        const size_t end = findEnd(rest);
        if (end == std::string_view::npos) continue;
        body_end = end;
        trailer_start = end + kEndAfterNewline.size();
      }
      const size_t trailer_offset = offsetOf(rest) + trailer_start;
      if (!isEndTrailer(trailer_offset, label)) continue;

      const std::string_view body = rest.substr(0, body_end);
      if (auto size = decodedBase64Size(body)) return decodeValidBase64(body, *size);
    }
  }

 private:
  size_t offsetOf(std::string_view part) const {
    return static_cast<size_t>(part.data() - data_.data());
  }

  // The position in `rest` of the next "\n-----END ", or npos. The answer of
  // the previous search is reused while it still lies ahead.
  size_t findEnd(std::string_view rest) {
    const size_t from = offsetOf(rest);
    if (!end_searched_ || (end_ != std::string_view::npos && end_ < from)) {
      end_ = data_.find(kEndAfterNewline, from);
      end_searched_ = true;
    }
    return end_ == std::string_view::npos ? end_ : end_ - from;
  }

  // Whether the text at `offset` is `label` and the closing dashes followed
  // only by blanks and tabs up to the end of the line.
  bool isEndTrailer(size_t offset, std::string_view label) {
    const std::string_view trailer = data_.substr(offset);
    if (trailer.size() < label.size() + kDashes.size()) return false;
    if (!trailer.starts_with(label) || !trailer.substr(label.size()).starts_with(kDashes)) {
      return false;
    }
    return isBlankToLineEnd(offset, offset + label.size() + kDashes.size());
  }

  // Whether only blanks and tabs stand between `from` and the end of the line
  // whose END trailer starts at `line_offset` (a carriage return right before
  // the line feed counts as the line end). The last other character of the
  // line is found once per line.
  bool isBlankToLineEnd(size_t line_offset, size_t from) {
    if (line_offset != trailer_line_) {
      trailer_line_ = line_offset;
      size_t content_end = data_.find('\n', line_offset);
      if (content_end == std::string_view::npos) {
        content_end = data_.size();
      } else if (content_end > line_offset && data_[content_end - 1] == '\r') {
        --content_end;
      }
      last_not_blank_ = std::string_view::npos;
      for (size_t i = content_end; i > line_offset; --i) {
        if (!isBlankOrTab(data_[i - 1])) {
          last_not_blank_ = i - 1;
          break;
        }
      }
    }
    return last_not_blank_ == std::string_view::npos || last_not_blank_ < from;
  }

  std::string_view data_;
  bool end_searched_ = false;
  size_t end_ = std::string_view::npos;
  size_t trailer_line_ = std::string_view::npos;
  size_t last_not_blank_ = std::string_view::npos;
};

}  // namespace

std::optional<std::string> decodeFirstPEMBlock(std::string_view data) {
  return BlockFinder(data).decodeFirst();
}

std::string encodePEMBlock(std::string_view label, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 / 3 + bytes.size() / 48 + 2 * (label.size() + 20));
  out.append(kBegin).append(label).append(kDashes).push_back('\n');
  for (size_t offset = 0; offset < bytes.size(); offset += 48) {
    const std::string_view chunk = bytes.substr(offset, 48);
    const size_t line_start = out.size();
    out.resize(line_start + lib::text::Base64EncodedSize(chunk.size()));
    lib::text::EncodeBase64(chunk, out.data() + line_start);
    out.push_back('\n');
  }
  out.append(kEnd).append(label).append(kDashes).push_back('\n');
  return out;
}

}  // namespace kestrune::pki
