#pragma once
// The process-wide logger: one line per call on standard error, each line
// prefixed with the local date and time ("2006/01/02 15:04:05 ").
// Subsystem lines carry their prefix in the text itself ("[relé] ...").
#include <fmt/format.h>
#include <functional>
#include <string>
#include <string_view>

namespace korvel::util {

void LogLine(std::string_view text);

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces the output (standard error by default); tests capture lines here.
// The sink receives the whole line with its date prefix and line feed.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace korvel::util
