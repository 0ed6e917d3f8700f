/*
 * Adds the date and a line feed to each text and hands the line to the installed sink, or to
 * standard error if there is none. One mutex guards both the sink and the output.
 */
#include "util/log.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace korvel::util {
namespace {

// Built on first use, so logging also works during static initialization.
std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

std::string datePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void writeAll(int fd, std::string_view data) {
  // write may accept only part of the data, so the rest is tried again.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;  // nowhere left to report it
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void LogLine(std::string_view text) {
  std::string line = datePrefix();
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // Held while the sink runs: a sink must not call LogLine or SetLogSink.
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(line);
  } else {
    writeAll(STDERR_FILENO, line);  // one write per line keeps lines whole
  }
}

void SetLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}

}  // namespace korvel::util
