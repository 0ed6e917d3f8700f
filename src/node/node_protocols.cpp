// The node's stream protocols: the server pattern every handler shares, the
// one-question client, and the table of what this node serves.
#include <boost/json.hpp>

#include "node/node.hpp"
#include "service/async_semaphore.hpp"
#include "p2p/net/async_util.hpp"

namespace korvel::node {
namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// Handlers running at once, per peer and in all; beyond them a stream is
// reset before anything is read.
inline constexpr std::size_t kMaxHandlersPerPeer = 32;
inline constexpr std::size_t kMaxHandlers = 512;

inline constexpr const char* kNoSharedAI = "este nodo no comparte modelos de IA con la red";

std::vector<std::string> only(const std::string& protocol) { return {protocol}; }

}  // namespace

bool Node::admitHandler(const p2p::PeerId& peer) {
  std::lock_guard lock(handlersMu_);
  auto& mine = handlersPerPeer_[peer];
  if (mine >= kMaxHandlersPerPeer || handlersTotal_ >= kMaxHandlers) {
    if (mine == 0) handlersPerPeer_.erase(peer);
    return false;
  }
  ++mine;
  ++handlersTotal_;
  return true;
}

void Node::releaseHandler(const p2p::PeerId& peer) {
  std::lock_guard lock(handlersMu_);
  auto it = handlersPerPeer_.find(peer);
  if (it != handlersPerPeer_.end() && --it->second == 0) handlersPerPeer_.erase(it);
  --handlersTotal_;
}

namespace {

// One protocol's own caps: streams per peer (beyond: reset) and requests in
// progress in all (beyond: wait for a turn).
class ProtocolGate {
 public:
  ProtocolGate(asio::any_io_executor ex, const service::ServeLimits& limits)
      : perPeer_(limits.perPeer), active_(limits.active ? std::make_unique<service::AsyncSemaphore>(ex, limits.active)
                                                        : nullptr) {}

  bool admit(const p2p::PeerId& peer) {
    if (perPeer_ == 0) return true;
    std::lock_guard lock(mu_);
    auto& n = streams_[peer];
    if (n >= perPeer_) return false;
    ++n;
    return true;
  }
  void release(const p2p::PeerId& peer) {
    if (perPeer_ == 0) return;
    std::lock_guard lock(mu_);
    auto it = streams_.find(peer);
    if (it != streams_.end() && --it->second == 0) streams_.erase(it);
  }
  // Empty hold when there is no cap of its own; nullopt when cancelled.
  asio::awaitable<std::optional<service::AsyncSemaphore::Held>> turn() {
    if (!active_) co_return service::AsyncSemaphore::Held{};
    const bool got = co_await active_->Acquire();
    if (!got) co_return std::nullopt;
    co_return service::AsyncSemaphore::Held{active_.get()};
  }

 private:
  const std::size_t perPeer_;
  std::unique_ptr<service::AsyncSemaphore> active_;
  std::mutex mu_;
  std::unordered_map<p2p::PeerId, std::size_t> streams_;
};

}  // namespace

void Node::serveProtocol(const std::string& protocol, service::ServeLimits limits, FrameHandler handler) {
  auto host = Host();
  if (!host) return;
  auto gate = std::make_shared<ProtocolGate>(ioc_.get_executor(), limits);
  const std::size_t limit = limits.requestBytes;
  const auto deadline = limits.deadline;
  host->SetStreamHandler(protocol, [this, limit, deadline, gate, handler](p2p::net::IncomingStream in) -> asio::awaitable<void> {
    const p2p::PeerId from = in.conn->remote;
    if (!admitHandler(from)) {
      in.stream->Reset();
      co_return;
    }
    struct Release {
      Node* n;
      const p2p::PeerId& peer;
      ~Release() { n->releaseHandler(peer); }
    } release{this, from};
    if (!gate->admit(from)) {
      in.stream->Reset();
      co_return;
    }
    struct ReleaseGate {
      ProtocolGate& g;
      const p2p::PeerId& peer;
      ~ReleaseGate() { g.release(peer); }
    } releaseGate{*gate, from};
    auto& stream = *in.stream;
    // The whole exchange, waiting for a turn and reading included, ends
    // within the deadline.
    auto exchange = [&]() -> asio::awaitable<p2p::Result<bool>> {
      auto held = co_await gate->turn();
      if (!held) co_return false;
      FrameReader reader(stream, kServerReadBytes);
      auto req = co_await reader.readMsg(limit);
      if (!req) co_return false;
      Inbound inbound{from, std::move(*req), stream, reader};
      co_await handler(inbound);
      co_return true;
    };
    auto served = co_await p2p::net::WithTimeout(exchange(), deadline, "korvel stream");
    if (!served || !*served) {
      stream.Reset();
      co_return;
    }
    (void)co_await stream.CloseWrite();
  });
}

asio::awaitable<Result<p2p::ByteStreamPtr>> Node::OpenStream(p2p::PeerId peer, std::string protocol,
                                                               Clock::duration timeout) {
  auto host = Host();
  if (!host) co_return Fail("la red del nodo no está en marcha", ErrorKind::Unavailable);
  // Relayed connections are allowed: a peer behind NAT may have no other.
  auto opened = co_await host->NewStream(peer, only(protocol), timeout, true);
  if (!opened) co_return Fail(opened.error().message, ErrorKind::Unavailable);
  co_return std::move(opened->stream);
}

asio::awaitable<Result<json::value>> Node::request(p2p::PeerId peer, std::string protocol, json::value question,
                                                   std::size_t max, Clock::duration timeout) {
  timeout = std::min<Clock::duration>(timeout, kStreamDeadline);
  auto start = Clock::now();
  auto opened = co_await OpenStream(std::move(peer), std::move(protocol), timeout);
  if (!opened) co_return std::unexpected(opened.error());
  auto stream = std::move(*opened);
  auto left = timeout - (Clock::now() - start);
  auto exchange = [&]() -> asio::awaitable<p2p::Result<Result<json::value>>> {
    auto wrote = co_await writeMsg(*stream, question);
    if (!wrote) co_return Result<json::value>(std::unexpected(wrote.error()));
    (void)co_await stream->CloseWrite();
    FrameReader reader(*stream, kClientReadBytes);
    co_return co_await reader.readMsg(max);
  };
  auto answered = co_await p2p::net::WithTimeout(exchange(), left, "korvel request");
  if (!answered) {
    stream->Reset();
    co_return Fail(answered.error().message, ErrorKind::Unavailable);
  }
  if (!*answered) stream->Reset();
  co_return std::move(*answered);
}

// Each service adds its row here once it exists; an id nobody serves is
// simply not offered to peers.
void Node::registerProtocols() {
  serveProtocol(protocol::kAI, protocol::kAIRequestLimit, [this](Inbound& in) { return handleAI(in); });
}

// AI stays on the owner's machine: every remote request is refused.
asio::awaitable<void> Node::handleAI(Inbound& in) {
  json::object error;
  error["message"] = kNoSharedAI;
  error["code"] = 403;
  json::object body;
  body["error"] = std::move(error);
  json::object reply;
  reply["code"] = 403;
  reply["body"] = std::move(body);
  (void)co_await writeMsg(in.stream, reply);
}

}  // namespace korvel::node
