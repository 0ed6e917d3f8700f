// The node's stream protocols: the server pattern every handler shares, the
// one-question client, and the table of what this node serves.
#include <boost/json.hpp>

#include "node/node.hpp"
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

void Node::serveProtocol(const std::string& protocol, std::size_t limit, FrameHandler handler) {
  auto host = Host();
  if (!host) return;
  host->SetStreamHandler(protocol, [this, limit, handler](p2p::net::IncomingStream in) -> asio::awaitable<void> {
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
    auto& stream = *in.stream;
    // The whole exchange, reading included, ends within the deadline.
    auto exchange = [&]() -> asio::awaitable<p2p::Result<bool>> {
      FrameReader reader(stream, kServerReadBytes);
      auto req = co_await reader.readMsg(limit);
      if (!req) co_return false;
      Inbound inbound{from, std::move(*req), stream, reader};
      co_await handler(inbound);
      co_return true;
    };
    auto served = co_await p2p::net::WithTimeout(exchange(), kStreamDeadline, "korvel stream");
    if (!served || !*served) {
      stream.Reset();
      co_return;
    }
    (void)co_await stream.CloseWrite();
  });
}

asio::awaitable<Result<json::value>> Node::request(p2p::PeerId peer, std::string protocol, json::value question,
                                                   std::size_t max, Clock::duration timeout) {
  auto host = Host();
  if (!host) co_return Fail("la red del nodo no está en marcha", ErrorKind::Unavailable);
  timeout = std::min<Clock::duration>(timeout, kStreamDeadline);
  auto start = Clock::now();
  // Relayed connections are allowed: a peer behind NAT may have no other.
  auto opened = co_await host->NewStream(peer, only(protocol), timeout, true);
  if (!opened) co_return Fail(opened.error().message, ErrorKind::Unavailable);
  auto stream = std::move(opened->stream);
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
