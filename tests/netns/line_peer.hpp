/*
 * Starts a child with pipes on its three standard streams and talks to it without a reader thread:
 * output is taken in only while a caller waits. Waiting for events, for answers and for the exit
 * all go through readOnce, which cuts the stream into lines and sorts the parsed objects into two
 * lists. Nothing is removed from these lists here, so each wait begins at the oldest line and may
 * match one that came long before. Finish closes the input, then keeps reading until the child is
 * gone.
 */
#pragma once
// A peer program in a child process driven by JSON lines: commands with an
// "id" on its standard input, answers carrying that id and {"event": ...}
// lines on its standard output. Used for nat_peer inside namespaces.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace p2p::testing {

class LinePeer {
 public:
  // Starts program with args and waits for its {"event": "ready"} line.
  LinePeer(const std::string& program, const std::vector<std::string>& args,
           std::chrono::milliseconds readyLimit = std::chrono::seconds(20)) {
    int in[2], out[2], err[2];
    // Close-on-exec leaves the child only the copies made by dup2. If it inherited the write end
    // of its own input, closing stdin_ would never show it an end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // Holds pointers into argv, which must not change from here until the spawn.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends were closed above; a write end left open here would keep its output from
    // ever reporting the end.
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    if (pid_ < 0) throw std::runtime_error("cannot start " + program);
    auto ready = WaitForEvent([](const boost::json::object& o) { return o.at("event") == "ready"; }, readyLimit);
    if (!ready) throw std::runtime_error("peer not ready in time: " + err_);
    peerId = std::string(ready->at("peerId").as_string());
  }

  ~LinePeer() {
    Finish(std::chrono::seconds(10));
    if (stdout_ >= 0) ::close(stdout_);
    if (stderr_ >= 0) ::close(stderr_);
  }
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  // Sends a command and waits for its answer; nullopt on time-out.
  std::optional<boost::json::object> Call(boost::json::object command,
                                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // Each call has a new id, so a late answer to a call that timed out is not taken for this
    // one's.
    const int id = nextId_++;
    command["id"] = id;
    const std::string line = boost::json::serialize(command) + "\n";
    if (stdin_ < 0 || ::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return std::nullopt;
    return waitFor([id](const boost::json::object& o) { return o.contains("id") && o.at("id") == id; }, answers_,
                   limit);
  }
  boost::json::object Call(const std::string& cmd) {
    boost::json::object o;
    o["cmd"] = cmd;
    return Call(std::move(o)).value_or(boost::json::object());
  }

  // The first event, seen before or arriving within limit, that pred accepts.
  template <class Pred>
  std::optional<boost::json::object> WaitForEvent(Pred pred, std::chrono::milliseconds limit) {
    return waitFor(pred, events, limit);
  }

  // Ends the peer's input and waits for it to exit (killing it after
  // limit); its exit code, or -1.
  int Finish(std::chrono::milliseconds limit) {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    // A repeated call, such as the destructor's after an explicit Finish, returns the stored code.
    if (pid_ <= 0) return exitCode_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      // Reading on keeps the child from blocking on a full pipe while it shuts down. Once its
      // output has ended readOnce returns at once, and the sleep stops the loop from spinning.
      if (!readOnce(std::chrono::milliseconds(50))) ::usleep(50000);
    }
    pid_ = -1;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exitCode_;
  }

  const std::string& Stderr() const { return err_; }

  std::string peerId;
  std::vector<boost::json::object> events;

 private:
  template <class Pred>
  std::optional<boost::json::object> waitFor(Pred pred, const std::vector<boost::json::object>& lines,
                                             std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The index outlives each read, so pred sees every line once per wait. Stored lines are tried
    // before the deadline, so even a limit of zero finds an earlier match.
    for (std::size_t seen = 0;;) {
      for (; seen < lines.size(); ++seen)
        if (pred(lines[seen])) return lines[seen];
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readOnce(left)) return std::nullopt;
    }
  }

  // Waits up to limit for output and takes in the whole lines that came;
  // false once standard output has ended.
  bool readOnce(std::chrono::milliseconds limit) {
    if (stdout_ < 0) return false;
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    const int nfds = stderr_ >= 0 ? 2 : 1;
    // Waits 200 ms at most and returns true on silence, leaving the deadline to the caller: a
    // quiet second takes about five rounds.
    if (::poll(fds, nfds, static_cast<int>(std::min<long long>(limit.count(), 200))) <= 0) return true;
    char buf[65536];
    if (nfds == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::read(stderr_, buf, sizeof buf);
      if (n > 0) {
        err_.append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(stderr_);
        stderr_ = -1;
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
    const ssize_t n = ::read(stdout_, buf, sizeof buf);
    if (n <= 0) {
      ::close(stdout_);
      stdout_ = -1;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    // An unfinished line stays in buffer_ until a later read brings its newline.
    for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
      boost::system::error_code ec;
      auto value = boost::json::parse(buffer_.substr(0, nl), ec);
      buffer_.erase(0, nl + 1);
      // Lines that are not JSON objects are dropped silently.
      if (ec || !value.is_object()) continue;
      auto& o = value.as_object();
      if (o.contains("event"))
        events.push_back(std::move(o));
      else
        answers_.push_back(std::move(o));
    }
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  int nextId_ = 1;
  int exitCode_ = -1;
  std::string buffer_;
  std::string err_;
  std::vector<boost::json::object> answers_;
};

}  // namespace p2p::testing
