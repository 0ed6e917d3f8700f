#pragma once
// Wall-clock time as records, files and replies carry it.
#include <chrono>
#include <cstdint>

namespace korvel::util {

// Seconds since the Unix epoch.
inline std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace korvel::util
