// Small text helpers shared by the error values, the logger and the PKI
// library, systemd and the daemon: UTF-8 sequence lengths, base64, the names
// of signals and times in UTC.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::lib::text {

// The length of the valid UTF-8 sequence that starts `text`: 1 for an ASCII
// byte, 2 to 4 for a well-formed multi-byte sequence (no overlong form, no
// surrogate, nothing above U+10FFFF), 0 when the first byte starts none or
// `text` is empty.
size_t Utf8SequenceLength(std::string_view text);

// The 64 characters of standard base64, in the order of their values.
inline constexpr std::string_view Base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The number of characters that EncodeBase64 writes for `size` bytes.
constexpr size_t Base64EncodedSize(size_t size) { return (size + 2) / 3 * 4; }

// Writes `bytes` at `out` as standard base64 with padding, no line breaks:
// exactly Base64EncodedSize(bytes.size()) characters. Returns the end of
// what it wrote.
char* EncodeBase64(std::string_view bytes, char* out);

// The conventional lower-case name of signal `signo`, as in "interrupt",
// "killed" or "terminated"; "signal <signo>" for a number without one (0 and
// the real-time signals).
std::string SignalName(int signo);

// `time` in UTC to the second, as "2026-12-16T09:30:00Z"; a fraction of a
// second is dropped (rounded down).
std::string UTCTime(std::chrono::system_clock::time_point time);

// The time that `text` spells in UTCTime's form; nullopt for any other text.
std::optional<std::chrono::system_clock::time_point> ParseUTCTime(std::string_view text);

}  // namespace kestrune::lib::text
