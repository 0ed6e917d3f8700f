// A host for NAT tests, run inside network namespaces and driven over JSON
// lines: commands {"id": n, "cmd": "...", ...} on standard input, answers
// {"id": n, ...} (or {"id": n, "error": "..."}) and events {"event": ...} on
// standard output. Ends when its input ends, closing everything it started.
//
//   nat_peer [--listen <multiaddr>]... [--portmap] [--lease <s>]
//            [--retry-min <s>] [--upnp-wait <ms>]
//
// Events: ready {peerId, addrs}, mapped {addrs} (each change of the port
// mapper's addresses), log {line}.
// Commands: addrs, mapped (addresses and mapper status), connect {addr},
// ping {peer}, peers, close_portmap, quit.
//
// Each optional piece of the stack is a feature: a flag that switches it on,
// the options it reads and the commands it adds. Relay, AutoNAT and hole
// punching plug in the same way as the port mapper below.
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "p2p/host.hpp"
#include "p2p/nat/port_mapper.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr auto kDialTimeout = 15s;
constexpr std::size_t kMaxCommandBytes = 64 * 1024;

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
};

using Handler = std::function<asio::awaitable<json::object>(const json::object&)>;

// Everything the peer runs; commands reach it through `handlers`.
struct Peer {
  asio::io_context& ioc;
  std::shared_ptr<p2p::Host> host;
  std::shared_ptr<p2p::nat::PortMapper> mapper;
  std::map<std::string, Handler> handlers;
  bool quitting = false;

  void Close() {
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
    } else if (flag == "--upnp-wait" && hasValue) {
      o.portmapConfig.upnpWait = std::chrono::milliseconds(std::stoi(argv[++i]));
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
  config.onChange = [](const std::vector<p2p::Multiaddr>& addrs) {
    json::object o = event("mapped");
    o["addrs"] = addrList(addrs);
    emit(o);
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
        "[--upnp-wait <ms>]\n",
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
  Peer peer{ioc, *host, nullptr, {}, false};
  addCoreCommands(peer);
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
