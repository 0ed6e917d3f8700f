#include "ai/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "util/strings.hpp"

namespace korvel::ai {

namespace asio = boost::asio;

namespace {

constexpr auto kConnectTimeout = std::chrono::milliseconds(std::chrono::seconds(30));
// A slow reader stops the transfer once this much body waits unread, and lets
// it go on when it has read down to kResumeBytes: memory stays bounded and
// the pauses stay few.
constexpr std::size_t kPauseBytes = 256 << 10;
constexpr std::size_t kResumeBytes = 64 << 10;
// curl_multi_poll's longest sleep; commands and curl's own timers end it sooner.
constexpr int kIdlePollMs = 1000;
// Read buffers are compacted once this much has been handed out from their front.
constexpr std::size_t kCompactBytes = 64 << 10;

constexpr const char* kClientClosed = "el cliente HTTP se ha cerrado";
constexpr const char* kCancelled = "petición HTTP cancelada";

// Wakes the waiting coroutine; one pending wakeup is enough, since the waiter
// looks at the whole state each time. It belongs to the caller's side: a
// channel lives on its executor's context, which may be gone by the time the
// curl thread lets go of a transfer.
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One request in flight. The caller and the curl thread share it; the curl
// thread's reference keeps it, and the buffers curl writes into, alive for as
// long as its easy handle is in the multi.
struct Transfer {
  Transfer(std::size_t maxBody, bool wholeBody) : maxBody(maxBody), wholeBody(wholeBody) {}
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Owned by the curl thread once the transfer is handed over.
  CURL* easy = nullptr;
  std::unique_ptr<curl_slist, SlistFree> headers;
  std::string requestBody;
  char errorText[CURL_ERROR_SIZE] = {};
  const std::size_t maxBody;
  const bool wholeBody;  // Fetch: never paused, the caller wants it all at once

  std::mutex mu;
  Signal* waiter = nullptr;  // the caller's, while it has one
  long status = 0;
  std::string contentType;
  bool headersDone = false;
  std::string body;  // received, not yet handed out from bodyHead on
  std::size_t bodyHead = 0;
  std::size_t bodyTotal = 0;  // every byte received, for the limit
  bool paused = false;
  bool resumeQueued = false;
  bool tooLarge = false;
  bool abandoned = false;  // nobody waits any more: callbacks abort at once
  bool finished = false;
  std::optional<Error> failure;

  void NotifyLocked() {
    if (waiter != nullptr) waiter->try_send(boost::system::error_code{});
  }
  std::size_t Unread() const { return body.size() - bodyHead; }
};

enum class CommandKind { Add, Cancel, Resume };

struct Command {
  CommandKind kind;
  std::shared_ptr<Transfer> transfer;
};

// What callers and streams share with the curl thread. It outlives the
// client when a stream does, and then takes no more commands.
struct CommandQueue {
  CURLM* multi = nullptr;
  std::mutex mu;
  std::deque<Command> commands;
  bool stopRequested = false;
  bool stopped = false;

  // False once the curl thread has stopped: nothing will run the command.
  bool Post(Command command) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    commands.push_back(std::move(command));
    curl_multi_wakeup(multi);
    return true;
  }
};

bool isContentType(std::string_view name) { return util::ToLowerASCII(name) == "content-type"; }

// "HTTP/1.1 200 OK" or "HTTP/2 200": the code after the first space.
long statusOfLine(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long code = 0;
  for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// Header names and values must not carry line breaks into the request.
bool safeHeaderText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  std::lock_guard lock(t.mu);
  if (t.abandoned) return 0;
  // Later lines are trailers; interim (1xx) answers are skipped whole.
  if (t.headersDone) return line.size();
  if (line.starts_with("HTTP/")) {
    t.status = statusOfLine(line);
    t.contentType.clear();
  } else if (util::TrimSpace(line).empty()) {
    if (t.status >= 200) {
      t.headersDone = true;
      t.NotifyLocked();
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && isContentType(line.substr(0, colon))) {
    t.contentType = std::string(util::TrimSpace(line.substr(colon + 1)));
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::lock_guard lock(t.mu);
  if (t.abandoned) return 0;
  if (n > t.maxBody - t.bodyTotal) {
    // Aborts the transfer: nothing past the limit is kept.
    t.tooLarge = true;
    return 0;
  }
  // curl hands the same bytes again after the resume.
  if (!t.wholeBody && t.Unread() >= kPauseBytes) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.headersDone = true;
  t.body.append(data, n);
  t.bodyTotal += n;
  // Fetch wakes only for the end.
  if (!t.wholeBody) t.NotifyLocked();
  return n;
}

constexpr long kKeptConnections = 256;

Error transportError(CURLcode code, const char* errorText) {
  std::string detail = errorText[0] != '\0' ? std::string(util::TrimSpace(errorText)) : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return Error{"el proveedor no respondió a tiempo (" + detail + ")", ErrorKind::Timeout};
  }
  return Error{"no se pudo hablar con el proveedor: " + detail, ErrorKind::Unavailable};
}

// Ends the transfer on the caller's side: its waiters wake and see why.
void finish(Transfer& t, std::optional<Error> failure) {
  std::lock_guard lock(t.mu);
  if (t.finished) return;
  t.finished = true;
  if (t.tooLarge)
    t.failure = Error{kAnswerTooLarge, ErrorKind::Unavailable};
  else
    t.failure = std::move(failure);
  t.NotifyLocked();
}

template <class T>
bool setopt(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

// The owner's proxy settings apply to outside providers, never to servers
// on this computer: their no_proxy list, plus loopback.
const std::string& noProxy() {
  static const std::string list = [] {
    std::string l;
    for (const char* var : {"no_proxy", "NO_PROXY"}) {
      if (const char* v = std::getenv(var); v != nullptr && *v != '\0') {
        l = v;
        break;
      }
    }
    if (l == "*") return l;
    return l + (l.empty() ? "" : ",") + "localhost,127.0.0.0/8,::1";
  }();
  return list;
}

Result<void> configure(Transfer& t, const HTTPRequest& req) {
  CURL* e = t.easy;
  const long timeoutMs = std::max<long>(1, static_cast<long>(req.timeout.count()));
  const long connectMs = std::min<long>(timeoutMs, static_cast<long>(kConnectTimeout.count()));
  bool ok = setopt(e, CURLOPT_URL, req.url.c_str()) && setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
            setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") && setopt(e, CURLOPT_FOLLOWLOCATION, 0L) &&
            setopt(e, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L) && setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) &&
            setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) && setopt(e, CURLOPT_NOSIGNAL, 1L) &&
            setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs) && setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectMs) &&
            setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L) && setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
            setopt(e, CURLOPT_ERRORBUFFER, t.errorText) && setopt(e, CURLOPT_HEADERFUNCTION, onHeader) &&
            setopt(e, CURLOPT_HEADERDATA, &t) && setopt(e, CURLOPT_WRITEFUNCTION, onBody) &&
            setopt(e, CURLOPT_WRITEDATA, &t) && setopt(e, CURLOPT_NOPROXY, noProxy().c_str());
  // An answer that announces a longer body fails before any of it is read.
  if (req.maxBody < static_cast<std::size_t>(INT64_MAX))
    ok = ok && setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxBody));

  const bool isPost = req.method == "POST";
  const bool sendsBody = !req.body.empty() || isPost || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "HEAD") {
    ok = ok && setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    // Sent from our own copy, by length: binary bodies arrive exact.
    t.requestBody = req.body;
    ok = ok && setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.requestBody.size())) &&
         setopt(e, CURLOPT_POSTFIELDS, t.requestBody.data());
    if (!isPost) ok = ok && setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    ok = ok && setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // The caller's headers, and no others of curl's choosing: no
  // "Expect: 100-continue", no form type on a body sent without one.
  bool hasContentType = false;
  std::vector<std::string> lines;
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name) || !safeHeaderText(value)) return Fail("cabecera HTTP no válida");
    hasContentType = hasContentType || isContentType(name);
    // "Name;" is curl's way to send a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  lines.emplace_back("Expect:");
  if (sendsBody && !hasContentType) lines.emplace_back("Content-Type:");
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(t.headers.get(), line.c_str());
    if (grown == nullptr) return Fail("sin memoria para la petición HTTP", ErrorKind::Internal);
    if (t.headers == nullptr) t.headers.reset(grown);  // later appends keep the head
  }
  ok = ok && setopt(e, CURLOPT_HTTPHEADER, t.headers.get());
  if (!ok) return Fail("no se pudo preparar la petición HTTP", ErrorKind::Internal);
  return {};
}

// Tells the curl thread to drop a transfer nobody waits for any more.
void abandon(CommandQueue& queue, const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lock(t->mu);
    if (t->finished || t->abandoned) return;
    t->abandoned = true;
  }
  queue.Post(Command{CommandKind::Cancel, t});
}

// The caller's end of a transfer: the channel the curl thread wakes it
// through, and the transfer ended when the caller leaves early (cancelled, or
// an exception out of the coroutine).
class Waiter {
 public:
  Waiter(std::shared_ptr<CommandQueue> queue, std::shared_ptr<Transfer> transfer, asio::any_io_executor executor)
      : queue_(std::move(queue)), transfer_(std::move(transfer)), signal_(std::move(executor), 1) {
    std::lock_guard lock(transfer_->mu);
    transfer_->waiter = &signal_;
  }
  ~Waiter() {
    {
      std::lock_guard lock(transfer_->mu);
      transfer_->waiter = nullptr;
    }
    abandon(*queue_, transfer_);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  Transfer& transfer() { return *transfer_; }
  CommandQueue& queue() { return *queue_; }
  const std::shared_ptr<Transfer>& shared() { return transfer_; }

  // Waits for news from the curl thread; false when the caller was cancelled.
  asio::awaitable<bool> News() {
    auto [ec] = co_await signal_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

 private:
  std::shared_ptr<CommandQueue> queue_;
  std::shared_ptr<Transfer> transfer_;
  Signal signal_;
};

class CurlStream final : public HTTPStream {
 public:
  CurlStream(std::unique_ptr<Waiter> waiter, long status, std::string contentType)
      : waiter_(std::move(waiter)), status_(status), contentType_(std::move(contentType)) {}

  long Status() const override { return status_; }
  const std::string& ContentType() const override { return contentType_; }

  asio::awaitable<Result<std::string>> Read(std::size_t maxPiece) override {
    maxPiece = std::max<std::size_t>(maxPiece, 1);
    for (;;) {
      std::optional<Result<std::string>> outcome = takePiece(maxPiece);
      if (outcome) co_return std::move(*outcome);
      bool woke = co_await waiter_->News();
      if (!woke) {
        abandon(waiter_->queue(), waiter_->shared());
        co_return Fail(kCancelled, ErrorKind::Unavailable);
      }
    }
  }

 private:
  // A piece when one has arrived, the end or the failure when the transfer
  // is over, nothing when the reader has to wait.
  std::optional<Result<std::string>> takePiece(std::size_t maxPiece) {
    Transfer& t = waiter_->transfer();
    bool resume = false;
    std::string piece;
    {
      std::lock_guard lock(t.mu);
      if (t.Unread() == 0) {
        if (!t.finished) return std::nullopt;
        if (t.failure) return std::unexpected(*t.failure);
        return std::string();
      }
      const std::size_t n = std::min(maxPiece, t.Unread());
      piece.assign(t.body, t.bodyHead, n);
      t.bodyHead += n;
      if (t.bodyHead == t.body.size()) {
        t.body.clear();
        t.bodyHead = 0;
      } else if (t.bodyHead >= kCompactBytes && t.bodyHead * 2 >= t.body.size()) {
        t.body.erase(0, t.bodyHead);
        t.bodyHead = 0;
      }
      if (t.paused && !t.resumeQueued && t.Unread() <= kResumeBytes) resume = t.resumeQueued = true;
    }
    if (resume) waiter_->queue().Post(Command{CommandKind::Resume, waiter_->shared()});
    return piece;
  }

  std::unique_ptr<Waiter> waiter_;
  long status_;
  std::string contentType_;
};

}  // namespace

Result<void> CheckURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail("URL no válida: sintaxis incorrecta");
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
    return Fail("sólo se admiten URL http o https");
  if (parsed->has_userinfo()) return Fail("la URL no puede llevar usuario ni contraseña");
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return Fail("URL no válida: falta el servidor");
  return {};
}

struct HTTPClient::Impl {
  Impl() {
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    queue = std::make_shared<CommandQueue>();
    queue->multi = curl_multi_init();
    // Left alone, curl keeps only four idle connections per transfer in
    // flight, so a burst of concurrent calls would close and reopen its
    // connections to the provider over and over.
    curl_multi_setopt(queue->multi, CURLMOPT_MAXCONNECTS, kKeptConnections);
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(queue->mu);
      queue->stopRequested = true;
      curl_multi_wakeup(queue->multi);
    }
    thread.join();
  }

  // A transfer for req, handed to the curl thread, and the caller's end of it.
  Result<std::unique_ptr<Waiter>> Start(const HTTPRequest& req, asio::any_io_executor executor, bool wholeBody) {
    if (!isToken(req.method)) return Fail("método HTTP no válido");
    auto t = std::make_shared<Transfer>(req.maxBody, wholeBody);
    t->easy = curl_easy_init();
    if (t->easy == nullptr) return Fail("no se pudo preparar la petición HTTP", ErrorKind::Internal);
    if (auto ok = configure(*t, req); !ok) return std::unexpected(ok.error());
    auto waiter = std::make_unique<Waiter>(queue, t, std::move(executor));
    if (!queue->Post(Command{CommandKind::Add, t})) return Fail(kClientClosed, ErrorKind::Unavailable);
    return waiter;
  }

  void run() {
    for (;;) {
      std::deque<Command> batch;
      {
        std::lock_guard lock(queue->mu);
        if (queue->stopRequested) break;
        batch.swap(queue->commands);
      }
      for (auto& command : batch) apply(command);
      int running = 0;
      curl_multi_perform(queue->multi, &running);
      collectFinished();
      curl_multi_poll(queue->multi, nullptr, 0, kIdlePollMs, nullptr);
    }
    shutDown();
  }

  void apply(const Command& command) {
    auto& t = command.transfer;
    switch (command.kind) {
      case CommandKind::Add:
        if (curl_multi_add_handle(queue->multi, t->easy) != CURLM_OK) {
          finish(*t, Error{"no se pudo iniciar la petición HTTP", ErrorKind::Internal});
          return;
        }
        active.emplace(t->easy, t);
        return;
      case CommandKind::Cancel:
        if (active.contains(t->easy)) drop(t, Error{kCancelled, ErrorKind::Unavailable});
        return;
      case CommandKind::Resume:
        if (!active.contains(t->easy)) return;
        {
          std::lock_guard lock(t->mu);
          t->paused = false;
          t->resumeQueued = false;
        }
        // May call onBody at once, which may pause again.
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
        return;
    }
  }

  void collectFinished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(queue->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active.find(msg->easy_handle);
      if (it == active.end()) continue;
      const CURLcode code = msg->data.result;
      auto t = it->second;
      std::optional<Error> failure;
      if (code == CURLE_FILESIZE_EXCEEDED)
        failure = Error{kAnswerTooLarge, ErrorKind::Unavailable};
      else if (code != CURLE_OK)
        failure = transportError(code, t->errorText);
      drop(t, std::move(failure));
    }
  }

  // Takes the transfer out of the multi (no callbacks after this) and tells
  // its caller how it ended.
  void drop(const std::shared_ptr<Transfer>& t, std::optional<Error> failure) {
    long connects = 0;
    if (curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) connectionsOpened += connects;
    {
      std::lock_guard lock(t->mu);
      if (t->status == 0) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
    }
    curl_multi_remove_handle(queue->multi, t->easy);
    active.erase(t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    finish(*t, std::move(failure));
  }

  void shutDown() {
    std::deque<Command> pending;
    {
      std::lock_guard lock(queue->mu);
      queue->stopped = true;
      pending.swap(queue->commands);
    }
    const Error closed{kClientClosed, ErrorKind::Unavailable};
    for (auto& command : pending)
      if (command.kind == CommandKind::Add) finish(*command.transfer, closed);
    while (!active.empty()) {
      auto t = active.begin()->second;
      drop(t, closed);
    }
    curl_multi_cleanup(queue->multi);
    queue->multi = nullptr;
  }

  std::shared_ptr<CommandQueue> queue;
  std::atomic<long> connectionsOpened{0};
  // Curl thread only: every easy handle now in the multi.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::thread thread;
};

HTTPClient::HTTPClient() : impl_(std::make_unique<Impl>()) {}

HTTPClient::~HTTPClient() = default;

long HTTPClient::ConnectionsOpened() const { return impl_->connectionsOpened.load(); }

asio::awaitable<Result<HTTPResponse>> HTTPClient::Fetch(HTTPRequest req) {
  if (auto ok = CheckURL(req.url); !ok) co_return std::unexpected(ok.error());
  auto executor = co_await asio::this_coro::executor;
  auto started = impl_->Start(req, executor, /*wholeBody=*/true);
  if (!started) co_return std::unexpected(started.error());
  std::unique_ptr<Waiter> waiter = std::move(*started);
  Transfer& t = waiter->transfer();
  for (;;) {
    {
      std::lock_guard lock(t.mu);
      if (t.finished) break;
    }
    bool woke = co_await waiter->News();
    if (!woke) co_return Fail(kCancelled, ErrorKind::Unavailable);
  }
  std::lock_guard lock(t.mu);
  if (t.failure) co_return std::unexpected(*t.failure);
  HTTPResponse response;
  response.status = t.status;
  response.contentType = std::move(t.contentType);
  response.body = std::move(t.body);
  co_return response;
}

asio::awaitable<Result<std::unique_ptr<HTTPStream>>> HTTPClient::Open(HTTPRequest req) {
  if (auto ok = CheckURL(req.url); !ok) co_return std::unexpected(ok.error());
  auto executor = co_await asio::this_coro::executor;
  auto started = impl_->Start(req, executor, /*wholeBody=*/false);
  if (!started) co_return std::unexpected(started.error());
  std::unique_ptr<Waiter> waiter = std::move(*started);
  Transfer& t = waiter->transfer();
  for (;;) {
    {
      std::lock_guard lock(t.mu);
      if (t.headersDone || t.finished) break;
    }
    bool woke = co_await waiter->News();
    if (!woke) co_return Fail(kCancelled, ErrorKind::Unavailable);
  }
  long status = 0;
  std::string contentType;
  {
    std::lock_guard lock(t.mu);
    if (!t.headersDone && t.failure) co_return std::unexpected(*t.failure);
    status = t.status;
    contentType = t.contentType;
  }
  std::unique_ptr<HTTPStream> stream = std::make_unique<CurlStream>(std::move(waiter), status, std::move(contentType));
  co_return stream;
}

}  // namespace korvel::ai
