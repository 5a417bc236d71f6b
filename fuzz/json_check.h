// A strict JSON reader for the fuzz targets' checks on log lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::fuzz {

// One member of a JSON object: its decoded key and its raw value text.
struct JsonMember {
  std::string key;
  std::string_view value;
};

// The members of `text` when it is exactly one JSON object (RFC 8259: valid
// UTF-8, escapes, numbers, nesting), in order; nullopt otherwise.
std::optional<std::vector<JsonMember>> ParseJsonObject(std::string_view text);

// The decoded text of `text` when it is exactly one JSON string; nullopt
// otherwise.
std::optional<std::string> DecodeJsonString(std::string_view text);

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace kestrune::fuzz
