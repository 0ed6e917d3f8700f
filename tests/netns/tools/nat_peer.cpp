// A host for NAT tests, run inside network namespaces and driven over JSON
// lines: commands {"id": n, "cmd": "...", ...} on standard input, answers
// {"id": n, ...} (or {"id": n, "error": "..."}) and events {"event": ...} on
// standard output. Ends when its input ends, closing everything it started.
//
//   nat_peer [--listen <multiaddr>]... [--portmap] [--lease <s>]
//            [--retry-min <s>] [--retry-max <s>] [--upnp-wait <ms>]
//            [--relay-service] [--relay-client] [--reserve <relay multiaddr>]
//            [--autonat-service] [--autonat-client] [--dcutr] [--no-unilateral]
//            [--relay-grace <ms>]
//
// Events: ready {peerId, addrs}, mapped {addrs} (each change of the port
// mapper's addresses), log {line}, reachability {reachability} (each change
// of the host's), reservation {relay, addrs} (each change of the circuit
// addresses kept on the relay), dcutr {peer, direct, initiator, attempts,
// error} (each hole punch that ended).
// Commands: addrs, mapped (addresses and mapper status), connect {addr},
// ping {peer}, peers, conns {peer}, stream {peer[, via: "limited"]},
// disconnect {peer}, reachability, reserve {relay}, close_portmap, quit.
//
// Each optional piece of the stack is a feature: a flag that switches it on,
// the options it reads and the commands it adds: the port mapper, the relay
// service and client, AutoNAT both ways and hole punching below.
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "p2p/host.hpp"
#include "p2p/nat/port_mapper.hpp"
#include "p2p/protocols/autonat/client.hpp"
#include "p2p/protocols/autonat/service.hpp"
#include "p2p/protocols/dcutr/service.hpp"
#include "p2p/protocols/ping.hpp"
#include "p2p/protocols/relay/auto_relay.hpp"
#include "p2p/protocols/relay/client.hpp"
#include "p2p/protocols/relay/service.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr auto kDialTimeout = 15s;
constexpr std::size_t kMaxCommandBytes = 64 * 1024;
// How often the kept circuit addresses are compared with the last report.
constexpr auto kReservationPoll = 200ms;

std::mutex outputMu;

void emit(const json::object& line) {
  const std::string text = json::serialize(line) + "\n";
  std::lock_guard lock(outputMu);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

json::array addrList(const std::vector<p2p::Multiaddr>& addrs) {
  json::array out;
  for (const auto& a : addrs) out.emplace_back(a.ToString());
  return out;
}

json::object event(const char* name) {
  json::object o;
  o["event"] = name;
  return o;
}

json::object failure(const std::string& message) {
  json::object o;
  o["error"] = message;
  return o;
}

struct Options {
  std::vector<p2p::Multiaddr> listen;
  // Features: one flag each.
  bool portmap = false;
  p2p::nat::PortMapperConfig portmapConfig;
  bool relayService = false;
  bool relayClient = false;
  std::optional<p2p::Multiaddr> reserveOn;  // implies the relay client
  bool autonatService = false;
  bool autonatClient = false;
  bool dcutr = false;
  bool unilateral = true;
  std::chrono::milliseconds relayGrace{3000};
};

using Handler = std::function<asio::awaitable<json::object>(const json::object&)>;

// Everything the peer runs; commands reach it through `handlers`.
struct Peer {
  Peer(asio::io_context& context, std::shared_ptr<p2p::Host> h) : ioc(context), host(std::move(h)) {}

  asio::io_context& ioc;
  std::shared_ptr<p2p::Host> host;
  std::shared_ptr<p2p::nat::PortMapper> mapper;
  std::shared_ptr<p2p::relay::Service> relayService;
  std::shared_ptr<p2p::relay::Client> relayClient;
  std::shared_ptr<p2p::relay::AutoRelay> autoRelay;
  std::shared_ptr<p2p::autonat::Service> autonatService;
  std::shared_ptr<p2p::autonat::Client> autonatClient;
  std::shared_ptr<p2p::dcutr::Service> dcutr;
  std::map<std::string, Handler> handlers;
  bool quitting = false;
  bool closed = false;

  void Close() {
    closed = true;
    if (dcutr) dcutr->Close();
    if (autoRelay) autoRelay->Close();
    if (relayClient) relayClient->Close();
    if (relayService) relayService->Close();
    if (autonatClient) autonatClient->Close();
    if (autonatService) autonatService->Close();
    if (mapper) mapper->Close();
    host->Close();
  }
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool hasValue = i + 1 < argc;
    if (flag == "--portmap") {
      o.portmap = true;
    } else if (flag == "--listen" && hasValue) {
      auto addr = p2p::Multiaddr::Parse(argv[++i]);
      if (!addr) return std::nullopt;
      o.listen.push_back(*addr);
    } else if (flag == "--lease" && hasValue) {
      o.portmapConfig.lease = std::chrono::seconds(std::stoi(argv[++i]));
    } else if (flag == "--retry-min" && hasValue) {
      o.portmapConfig.retryMin = std::chrono::seconds(std::stoi(argv[++i]));
    } else if (flag == "--retry-max" && hasValue) {
      o.portmapConfig.retryMax = std::chrono::seconds(std::stoi(argv[++i]));
    } else if (flag == "--upnp-wait" && hasValue) {
      o.portmapConfig.upnpWait = std::chrono::milliseconds(std::stoi(argv[++i]));
    } else if (flag == "--relay-service") {
      o.relayService = true;
    } else if (flag == "--relay-client") {
      o.relayClient = true;
    } else if (flag == "--reserve" && hasValue) {
      auto addr = p2p::Multiaddr::Parse(argv[++i]);
      if (!addr || !addr->PeerIdPart()) return std::nullopt;
      o.reserveOn = *addr;
      o.relayClient = true;
    } else if (flag == "--autonat-service") {
      o.autonatService = true;
    } else if (flag == "--autonat-client") {
      o.autonatClient = true;
    } else if (flag == "--dcutr") {
      o.dcutr = true;
    } else if (flag == "--no-unilateral") {
      o.unilateral = false;
    } else if (flag == "--relay-grace" && hasValue) {
      o.relayGrace = std::chrono::milliseconds(std::stoi(argv[++i]));
    } else {
      return std::nullopt;
    }
  }
  if (o.listen.empty()) o.listen.push_back(*p2p::Multiaddr::Parse("/ip4/0.0.0.0/tcp/0"));
  return o;
}

json::object mapperStatus(const p2p::nat::PortMapper& mapper) {
  const auto status = mapper.Status();
  json::object o;
  o["gateway"] = status.gateway;
  o["failed_attempts"] = status.failedAttempts;
  o["retry_in_s"] = status.retryIn.count();
  json::array mappings;
  for (const auto& m : status.mappings) {
    json::object entry;
    entry["internal"] = m.internalPort;
    entry["external"] = m.externalPort;
    entry["lease_s"] = m.lease.count();
    mappings.push_back(std::move(entry));
  }
  o["mappings"] = std::move(mappings);
  return o;
}

// Built outside the coroutines: GCC 12 mishandles braced aggregates there.
p2p::PeerAddrs dialTarget(const p2p::PeerId& id, const p2p::Multiaddr& addr) {
  return p2p::PeerAddrs{id, {addr.Decapsulate(p2p::Multiaddr::Protocol::P2p)}};
}

void addCoreCommands(Peer& peer) {
  peer.handlers["addrs"] = [&peer](const json::object&) -> asio::awaitable<json::object> {
    json::object o;
    o["addrs"] = addrList(peer.host->Addrs());
    co_return o;
  };
  peer.handlers["peers"] = [&peer](const json::object&) -> asio::awaitable<json::object> {
    json::array ids;
    for (const auto& id : peer.host->ConnectedPeers()) ids.emplace_back(id.ToBase58());
    json::object o;
    o["peers"] = std::move(ids);
    co_return o;
  };
  peer.handlers["connect"] = [&peer](const json::object& request) -> asio::awaitable<json::object> {
    auto addr = p2p::Multiaddr::Parse(json::value_to<std::string>(request.at("addr")));
    if (!addr) co_return failure(addr.error().message);
    auto id = addr->PeerIdPart();
    if (!id) co_return failure("the address has no /p2p part");
    p2p::PeerAddrs target = dialTarget(*id, *addr);
    auto connected = co_await peer.host->Connect(std::move(target), kDialTimeout);
    if (!connected) co_return failure(connected.error().message);
    json::object o;
    o["connected"] = id->ToBase58();
    co_return o;
  };
  peer.handlers["ping"] = [&peer](const json::object& request) -> asio::awaitable<json::object> {
    auto id = p2p::PeerId::Parse(json::value_to<std::string>(request.at("peer")));
    if (!id) co_return failure(id.error().message);
    auto rtt = co_await peer.host->Ping(*id, kDialTimeout);
    if (!rtt) co_return failure(rtt.error().message);
    json::object o;
    o["rtt_us"] = rtt->count();
    co_return o;
  };
  peer.handlers["quit"] = [&peer](const json::object&) -> asio::awaitable<json::object> {
    peer.quitting = true;
    co_return json::object();
  };
}

// The port mapper feature: maps our listen ports on the home router.
bool startPortmap(Peer& peer, p2p::nat::PortMapperConfig config) {
  config.log = [](const std::string& line) {
    json::object o = event("log");
    o["line"] = line;
    emit(o);
  };
  config.onChange = [&peer](const std::vector<p2p::Multiaddr>& addrs) {
    json::object o = event("mapped");
    o["addrs"] = addrList(addrs);
    emit(o);
    // A new address deserves a verdict now, not at the next refresh.
    if (peer.autonatClient) peer.autonatClient->ProbeSoon();
  };
  auto mapper = p2p::nat::PortMapper::Start(peer.host, std::move(config));
  if (!mapper) {
    std::fputs((mapper.error().message + "\n").c_str(), stderr);
    return false;
  }
  peer.mapper = *mapper;
  peer.handlers["mapped"] = [&peer](const json::object&) -> asio::awaitable<json::object> {
    json::object o;
    o["addrs"] = addrList(peer.mapper->MappedAddrs());
    o["status"] = mapperStatus(*peer.mapper);
    co_return o;
  };
  // Runs on the io thread while the router is asked to remove the
  // mappings; a test tool can afford that.
  peer.handlers["close_portmap"] = [&peer](const json::object&) -> asio::awaitable<json::object> {
    peer.mapper->Close();
    json::object o;
    o["closed"] = true;
    co_return o;
  };
  return true;
}

const char* reachabilityName(p2p::Reachability r) {
  switch (r) {
    case p2p::Reachability::Public:
      return "Public";
    case p2p::Reachability::Private:
      return "Private";
    case p2p::Reachability::Unknown:
      break;
  }
  return "Unknown";
}

json::object connectionInfo(const p2p::net::Connection& conn) {
  json::object o;
  o["id"] = conn.id;
  o["limited"] = conn.limited;
  o["remote"] = conn.remoteAddr.ToString();
  o["local"] = conn.localAddr.ToString();
  o["direction"] = conn.direction == p2p::net::Direction::Inbound ? "inbound" : "outbound";
  return o;
}

std::vector<std::string> pingOnly() { return {std::string(p2p::protocols::kPingProtocol)}; }

p2p::Result<p2p::PeerId> peerOf(const json::object& request) {
  return p2p::PeerId::Parse(json::value_to<std::string>(request.at("peer")));
}

p2p::PeerAddrs relayTarget(const p2p::Multiaddr& addr) {
  return p2p::PeerAddrs{*addr.PeerIdPart(), {addr.Decapsulate(p2p::Multiaddr::Protocol::P2p)}};
}

// Connections to a peer and the reachability, for the tests to look at.
void addObservationCommands(Peer& peer) {
  peer.handlers["conns"] = [&peer](const json::object& request) -> asio::awaitable<json::object> {
    auto id = peerOf(request);
    if (!id) co_return failure(id.error().message);
    json::array conns;
    for (const auto& c : peer.host->Network().Connections(*id)) conns.push_back(connectionInfo(*c));
    json::object o;
    o["conns"] = std::move(conns);
    co_return o;
  };
  // A ping on a new stream; limited connections are allowed, and with
  // via "limited" the stream goes over a relayed connection even when a
  // direct one exists.
  peer.handlers["stream"] = [&peer](const json::object& request) -> asio::awaitable<json::object> {
    auto id = peerOf(request);
    if (!id) co_return failure(id.error().message);
    const auto* via = request.if_contains("via");
    const bool overRelay = via != nullptr && *via == "limited";
    p2p::Result<p2p::net::OpenedStream> opened = p2p::Fail("no relayed connection");
    if (overRelay) {
      for (const auto& c : peer.host->Network().Connections(*id)) {
        if (!c->limited) continue;
        opened = co_await peer.host->Network().NewStreamOn(c, pingOnly(), kDialTimeout);
        break;
      }
    } else {
      opened = co_await peer.host->NewStream(*id, pingOnly(), kDialTimeout, true);
    }
    if (!opened) co_return failure(opened.error().message);
    auto rtt = co_await p2p::protocols::PingOnce(*opened->stream);
    opened->stream->Reset();
    if (!rtt) co_return failure(rtt.error().message);
    json::object o;
    o["rtt_us"] = rtt->count();
    o["conn"] = connectionInfo(*opened->conn);
    co_return o;
  };
  peer.handlers["disconnect"] = [&peer](const json::object& request) -> asio::awaitable<json::object> {
    auto id = peerOf(request);
    if (!id) co_return failure(id.error().message);
    peer.host->Network().ClosePeer(*id);
    json::object o;
    o["closed"] = true;
    co_return o;
  };
  peer.handlers["reachability"] = [&peer](const json::object&) -> asio::awaitable<json::object> {
    json::object o;
    o["reachability"] = reachabilityName(peer.host->LocalReachability());
    if (peer.autonatClient) {
      const auto stats = peer.autonatClient->Stats();
      o["verdict"] = reachabilityName(peer.autonatClient->Verdict());
      o["reached"] = stats.reached;
      o["unreached"] = stats.unreached;
      o["no_evidence"] = stats.noEvidence;
    }
    co_return o;
  };
  peer.host->OnReachabilityChanged([](p2p::Reachability r) {
    json::object o = event("reachability");
    o["reachability"] = reachabilityName(r);
    emit(o);
  });
}

// The relay service: circuits for peers behind NATs, advertising only
// addresses others can reach.
void startRelayService(Peer& peer) {
  p2p::relay::ServiceConfig config;
  config.reservationAddrFilter = [](const p2p::Multiaddr& a) { return !a.IsLoopback(); };
  peer.relayService = p2p::relay::Service::Start(peer.host, std::move(config));
}

// Reports the circuit addresses auto relay keeps whenever they change.
asio::awaitable<void> watchReservations(Peer& peer, std::string relay) {
  asio::steady_timer timer(peer.ioc);
  std::vector<p2p::Multiaddr> last;
  while (!peer.closed) {
    auto now = peer.autoRelay->CircuitAddrs();
    if (now != last) {
      last = now;
      json::object o = event("reservation");
      o["relay"] = relay;
      o["addrs"] = addrList(now);
      emit(o);
    }
    timer.expires_after(kReservationPoll);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

// The relay client: dials /p2p-circuit addresses, accepts circuits and, with
// a relay to reserve on, keeps a reservation there while we are private.
void startRelayClient(Peer& peer, const std::optional<p2p::Multiaddr>& reserveOn) {
  peer.relayClient = p2p::relay::Client::Attach(peer.host);
  // One explicit reservation, answered with what the relay granted.
  peer.handlers["reserve"] = [&peer](const json::object& request) -> asio::awaitable<json::object> {
    auto addr = p2p::Multiaddr::Parse(json::value_to<std::string>(request.at("relay")));
    if (!addr) co_return failure(addr.error().message);
    if (!addr->PeerIdPart()) co_return failure("the relay address has no /p2p part");
    auto reservation = co_await peer.relayClient->Reserve(relayTarget(*addr), kDialTimeout);
    if (!reservation) co_return failure(reservation.error().message);
    json::array circuits;
    for (const auto& a : reservation->relayAddrs) circuits.emplace_back(p2p::relay::CircuitAddrVia(a).ToString());
    json::object o;
    o["expiry_unix"] = std::chrono::duration_cast<std::chrono::seconds>(reservation->expiry.time_since_epoch()).count();
    o["addrs"] = std::move(circuits);
    if (reservation->limit) {
      o["limit_duration_s"] = reservation->limit->durationSeconds;
      o["limit_data_bytes"] = reservation->limit->dataBytes;
    }
    co_return o;
  };
  if (!reserveOn) return;
  std::vector<p2p::PeerAddrs> relays(1, relayTarget(*reserveOn));
  peer.autoRelay = p2p::relay::AutoRelay::Start(peer.host, peer.relayClient, std::move(relays));
  asio::co_spawn(peer.ioc, watchReservations(peer, reserveOn->ToString()), asio::detached);
}

// AutoNAT both ways, with the private ranges left out as in a real node
// (the namespaces give us a public range), and the intervals and
// thresholds of a test: a verdict within seconds, still from two answers.
void startAutonatService(Peer& peer) {
  p2p::autonat::ServiceConfig config;
  config.maxRequestsPerPeerPerMinute = 60;
  config.dialBackTimeout = 3s;
  peer.autonatService = p2p::autonat::Service::Start(peer.host, config);
}

void startAutonatClient(Peer& peer) {
  p2p::autonat::ClientConfig config;
  config.bootDelay = 1s;
  config.retryInterval = 2s;
  config.refreshInterval = 3s;
  config.requestTimeout = 10s;
  config.successThreshold = 2;
  config.failureThreshold = 2;
  peer.autonatClient = p2p::autonat::Client::Start(peer.host, config);
}

// Hole punching, reporting how each attempt ended.
void startDcutr(Peer& peer, std::chrono::milliseconds relayGrace, bool unilateral) {
  p2p::dcutr::ServiceConfig config;
  config.relayGrace = relayGrace;
  config.unilateral = unilateral;
  config.onResult = [](const p2p::dcutr::Outcome& outcome) {
    json::object o = event("dcutr");
    o["peer"] = outcome.peer.ToBase58();
    o["direct"] = outcome.direct;
    o["initiator"] = outcome.initiator;
    o["attempts"] = outcome.attempts;
    o["error"] = outcome.error;
    emit(o);
  };
  peer.dcutr = p2p::dcutr::Service::Start(peer.host, std::move(config));
}

asio::awaitable<void> answer(Peer& peer, json::object request) {
  json::object reply;
  const auto* cmd = request.if_contains("cmd");
  const auto handler = cmd != nullptr && cmd->is_string() ? peer.handlers.find(std::string(cmd->as_string()))
                                                          : peer.handlers.end();
  if (handler == peer.handlers.end()) {
    reply = failure("unknown command");
  } else {
    try {
      reply = co_await handler->second(request);
    } catch (const std::exception& e) {
      reply = failure(e.what());  // a malformed command, e.g. a missing field
    }
  }
  if (auto* id = request.if_contains("id")) reply["id"] = *id;
  emit(reply);
  if (peer.quitting) peer.ioc.stop();
}

asio::awaitable<void> readCommands(Peer& peer) {
  asio::posix::stream_descriptor input(peer.ioc, ::dup(STDIN_FILENO));
  std::string buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(input, asio::dynamic_buffer(buffer, kMaxCommandBytes), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    const std::string line = buffer.substr(0, n);
    buffer.erase(0, n);
    boost::system::error_code parseError;
    auto value = json::parse(line, parseError);
    if (parseError || !value.is_object()) {
      emit(failure("not a JSON object"));
      continue;
    }
    asio::co_spawn(peer.ioc, answer(peer, std::move(value.as_object())), asio::detached);
  }
  peer.ioc.stop();  // input ended: the test is done with us
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fputs(
        "usage: nat_peer [--listen <multiaddr>]... [--portmap] [--lease <s>] [--retry-min <s>] "
        "[--retry-max <s>] [--upnp-wait <ms>] [--relay-service] [--relay-client] [--reserve <multiaddr>] "
        "[--autonat-service] [--autonat-client] [--dcutr] [--no-unilateral] [--relay-grace <ms>]\n",
        stderr);
    return 2;
  }
  asio::io_context ioc;
  p2p::HostOptions hostOptions;
  hostOptions.listenAddrs = options->listen;
  auto host = p2p::Host::Create(ioc, std::move(hostOptions));
  if (!host) {
    std::fputs((host.error().message + "\n").c_str(), stderr);
    return 2;
  }
  Peer peer(ioc, *host);
  addCoreCommands(peer);
  addObservationCommands(peer);
  if (options->autonatService) startAutonatService(peer);
  if (options->autonatClient) startAutonatClient(peer);
  if (options->relayService) startRelayService(peer);
  if (options->relayClient) startRelayClient(peer, options->reserveOn);
  if (options->dcutr) startDcutr(peer, options->relayGrace, options->unilateral);
  if (options->portmap && !startPortmap(peer, options->portmapConfig)) return 2;

  json::object ready = event("ready");
  ready["peerId"] = peer.host->ID().ToBase58();
  ready["addrs"] = addrList(peer.host->Addrs());
  emit(ready);

  asio::co_spawn(ioc, readCommands(peer), asio::detached);
  ioc.run();
  peer.Close();
  // A moment for connections to close.
  ioc.restart();
  ioc.run_for(200ms);
  return 0;
}
