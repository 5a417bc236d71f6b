// The logger's JSON text forms, for other records written as JSON lines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kestrune::log {

// Appends `text` to `out` as a JSON string, escaped as in log lines.
void AppendJSONString(std::string& out, std::string_view text);

// Appends `t` to `out` as a JSON string in the form of the "ts" member of
// log lines (local time, milliseconds, zone offset).
void AppendJSONTime(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace kestrune::log
