#include "mail/clamav.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "util/log.hpp"
#include "util/strings.hpp"

extern char** environ;

namespace korvel::mail {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The verdict line is short; a scanner that floods its output must not make
// us hold all of it.
inline constexpr std::size_t kMaxOutputBytes = 64 * 1024;
inline constexpr std::size_t kLogCutBytes = 300;
inline constexpr auto kExitPollInterval = std::chrono::milliseconds(10);

inline constexpr const char* kDaemonClient = "clamdscan";
inline constexpr const char* kStandalone = "clamscan";

inline constexpr const char* kClean = "ClamAV limpio";
inline constexpr const char* kNotInstalled = "ClamAV no instalado";
inline constexpr const char* kCouldNotScan = "ClamAV no pudo analizar";
inline constexpr const char* kHelpLinux =
    "sudo apt install clamav clamav-daemon  (Fedora: sudo dnf install clamav clamd)";
inline constexpr const char* kHelpMacOS = "brew install clamav";
inline constexpr const char* kHelpWindows =
    "Descarga ClamAV desde https://www.clamav.net/downloads e instálalo; reinicia Korvel.";

struct ChildOutcome {
  bool exited = false;  // false: it could not start, was killed or died of a signal
  int code = -1;
  std::string output;  // standard output and error together, at most kMaxOutputBytes
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int millisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// Reads the child's output until it closes it or the deadline passes.
// Returns false at the deadline.
bool drain(int fd, Clock::time_point deadline, std::string& output) {
  char buffer[4096];
  while (true) {
    if (Clock::now() >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, millisUntil(deadline));
    if (ready < 0 && errno != EINTR) return true;  // nothing more can be read; the exit status decides
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    std::size_t room = kMaxOutputBytes - std::min(kMaxOutputBytes, output.size());
    output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
}

// Waits for the child until the deadline, then kills it. A child that
// closed its output may still be running, so this too is bounded.
std::optional<int> reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(kExitPollInterval);
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// Runs program with a plain argument list (no shell), standard input from
// /dev/null, and kills it when the limit passes.
ChildOutcome runChild(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds limit) {
  ChildOutcome outcome;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return outcome;
  Fd readEnd(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  // The node blocks its stop signals in every thread and may ignore SIGPIPE;
  // the scanner starts with neither.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const auto deadline = Clock::now() + limit;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    outcome.output = std::error_code(spawned, std::generic_category()).message();
    return outcome;
  }
  writeEnd.reset();  // so that the child's exit ends the read

  bool finished = drain(readEnd.get(), deadline, outcome.output);
  auto code = reap(pid, finished ? deadline : Clock::now());
  outcome.exited = code.has_value();
  outcome.code = code.value_or(-1);
  return outcome;
}

std::string_view afterLastColon(std::string_view line) {
  auto colon = line.rfind(':');
  if (colon != std::string_view::npos) line.remove_prefix(colon + 1);
  return util::TrimSpace(line);
}

// "<file>: <signature> FOUND" gives "<signature> FOUND". The first such line
// wins; warnings mixed into the output are skipped.
std::string detectionOf(std::string_view output) {
  std::string_view rest = output;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = util::TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with(" FOUND")) return std::string(afterLastColon(line));
  }
  std::string detection(afterLastColon(util::TrimSpace(output)));
  // Exit 1 means a find even when the output says nothing useful.
  return detection.empty() ? "FOUND" : detection;
}

// A file name starting with "-" would be read as an option.
std::string fileArgument(const fs::path& file) {
  std::string s = file.string();
  return s.starts_with('-') ? "./" + s : s;
}

std::vector<std::string> searchPath(const std::vector<std::string>& configured) {
  if (!configured.empty()) return configured;
  std::vector<std::string> dirs;
  const char* env = std::getenv("PATH");
  std::string_view rest = env ? env : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    dirs.emplace_back(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return dirs;
}

}  // namespace

ClamAV::ClamAV(Options o) : options_(std::move(o)) {}

std::string ClamAV::find(std::string_view program) const {
  for (const auto& dir : searchPath(options_.path)) {
    // An empty entry would mean the working directory: never a place to run
    // a scanner from.
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / program;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

std::string ClamAV::Available() const {
  auto daemonClient = find(kDaemonClient);
  return daemonClient.empty() ? find(kStandalone) : daemonClient;
}

std::optional<ClamResult> ClamAV::run(const std::string& program, const fs::path& file) const {
  const bool daemonClient = fs::path(program).filename() == kDaemonClient;
  std::vector<std::string> args;
  if (daemonClient && !options_.clamdConfig.empty()) args.push_back("--config-file=" + options_.clamdConfig);
  if (!daemonClient && !options_.database.empty()) args.push_back("--database=" + options_.database);
  args.push_back("--no-summary");
  // The daemon may run as another user: it gets our open file, not the path.
  if (daemonClient) args.push_back("--fdpass");
  args.push_back(fileArgument(file));

  auto outcome = runChild(program, args, options_.limit);
  if (outcome.exited && outcome.code == 0) return ClamResult{"", kClean};
  if (outcome.exited && outcome.code == 1) return ClamResult{detectionOf(outcome.output), ""};
  util::Log("[correo] {} no pudo analizar {} (salida {}): {}", fs::path(program).filename().string(),
            file.filename().string(), outcome.code, util::Abbreviate(util::TrimSpace(outcome.output), kLogCutBytes));
  return std::nullopt;
}

ClamResult ClamAV::Scan(const fs::path& file) const {
  auto program = Available();
  if (program.empty()) return ClamResult{"", kNotInstalled};
  if (auto result = run(program, file)) return *result;
  // Without its daemon the client cannot scan; the standalone scanner can,
  // only slower.
  if (fs::path(program).filename() == kDaemonClient) {
    auto standalone = find(kStandalone);
    if (!standalone.empty()) {
      if (auto result = run(standalone, file)) return *result;
    }
  }
  return ClamResult{"", kCouldNotScan};
}

boost::json::object ClamAV::Status() const {
  auto program = Available();
  boost::json::object help{{"linux", kHelpLinux}, {"macos", kHelpMacOS}, {"windows", kHelpWindows}};
  boost::json::object status;
  status["installed"] = !program.empty();
  status["engine"] = program.empty() ? std::string() : fs::path(program).filename().string();
  status["install_help"] = std::move(help);
  return status;
}

}  // namespace korvel::mail
