#include "pki/pkg/pki/pem.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace kestrune::pki {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kBeginAfterNewline = "\n-----BEGIN ";
constexpr std::string_view kEndAfterNewline = "\n-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return values;
}();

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

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Standard base64 with padding; blanks, tabs and line ends are ignored.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::array<uint32_t, 4> group{};
  size_t filled = 0;
  size_t padding = 0;
  bool finished = false;  // a padded group ends the data
  for (const char c : text) {
    if (isBlank(c)) continue;
    if (finished) return std::nullopt;
    if (c == '=') {
      if (filled < 2) return std::nullopt;
      ++padding;
      group[filled++] = 0;
    } else {
      const int8_t value = kValues[static_cast<unsigned char>(c)];
      if (value < 0 || padding > 0) return std::nullopt;
      group[filled++] = static_cast<uint32_t>(value);
    }
    if (filled == 4) {
      const uint32_t bits = group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
      const std::array<char, 3> bytes = {static_cast<char>(bits >> 16 & 0xFF),
                                         static_cast<char>(bits >> 8 & 0xFF),
                                         static_cast<char>(bits & 0xFF)};
      out.append(bytes.data(), 3 - padding);
      finished = padding > 0;
      filled = 0;
    }
  }
  if (filled != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> decodeFirstPEMBlock(std::string_view data) {
  // `rest` always starts at the beginning of a line.
  std::string_view rest = data;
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

    // The END line: directly after an empty body without headers, or after a
    // line feed.
    size_t body_end = 0;
    size_t trailer_start = 0;
    if (!has_headers && rest.starts_with(kEnd)) {
      trailer_start = kEnd.size();
    } else {
      const size_t end = rest.find(kEndAfterNewline);
      if (end == std::string_view::npos) continue;
      body_end = end;
      trailer_start = end + kEndAfterNewline.size();
    }
    std::string_view trailer = rest.substr(trailer_start);
    const size_t trailer_size = label.size() + kDashes.size();
    if (trailer.size() < trailer_size) continue;
    const std::string_view rest_of_end_line = trailer.substr(trailer_size);
    trailer = trailer.substr(0, trailer_size);
    if (!trailer.starts_with(label) || !trailer.ends_with(kDashes)) continue;
    if (!splitLine(rest_of_end_line).first.empty()) continue;

    if (auto bytes = decodeBase64(rest.substr(0, body_end))) return bytes;
  }
}

std::string encodePEMBlock(std::string_view label, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 / 3 + bytes.size() / 48 + 2 * (label.size() + 20));
  out.append(kBegin).append(label).append(kDashes).push_back('\n');
  for (size_t offset = 0; offset < bytes.size(); offset += 48) {
    const std::string_view chunk = bytes.substr(offset, 48);
    for (size_t i = 0; i < chunk.size(); i += 3) {
      const size_t n = std::min<size_t>(3, chunk.size() - i);
      uint32_t bits = 0;
      for (size_t j = 0; j < 3; ++j) {
        bits = bits << 8 | (j < n ? static_cast<unsigned char>(chunk[i + j]) : 0u);
      }
      for (size_t j = 0; j < 4; ++j) {
        out.push_back(j <= n ? kAlphabet[bits >> (18 - 6 * j) & 0x3F] : '=');
      }
    }
    out.push_back('\n');
  }
  out.append(kEnd).append(label).append(kDashes).push_back('\n');
  return out;
}

}  // namespace kestrune::pki
