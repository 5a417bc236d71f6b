/*
 * Encodes a string or a time with the log line encoder into a local LineBuffer, then appends the
 * finished JSON to the caller's string, keeping its earlier content.
 */
#include "log/pkg/log/json.h"

#include "log/pkg/log/internal/encoder.h"

namespace kestrune::log {

void AppendJSONString(std::string& out, std::string_view text) {
  internal::LineBuffer buffer;
  internal::AppendString(buffer, text);
  out.append(buffer.view());
}

void AppendJSONTime(std::string& out, std::chrono::system_clock::time_point t) {
  internal::LineBuffer buffer;
  internal::AppendEntryTime(
      buffer, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  out.append(buffer.view());
}

}  // namespace kestrune::log
