// A host with mDNS discovery and nothing else, for tests that run it inside
// network namespaces. Listens on 0.0.0.0, prints one JSON line per event
// ({"self"}, {"found"}, {"connected"} or {"connect_error"}, {"timeout"}),
// and exits 0 once it has connected to a peer it found (after lingering so
// that the peer can find and reach it too), or 1 when time runs out.
//
//   mdns_peer --service <name> [--timeout <s>] [--linger <s>]
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <string>

#include "p2p/discovery/mdns.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr auto kDialTimeout = 10s;

struct Options {
  std::string service = "korvel/v1";
  std::chrono::seconds timeout{20};
  std::chrono::seconds linger{3};
};

void emit(const json::object& line) {
  std::fputs((json::serialize(line) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--service") {
      o.service = value;
    } else if (flag == "--timeout") {
      o.timeout = std::chrono::seconds(std::stoi(value));
    } else if (flag == "--linger") {
      o.linger = std::chrono::seconds(std::stoi(value));
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fputs("usage: mdns_peer --service <name> [--timeout <s>] [--linger <s>]\n", stderr);
    return 2;
  }
  asio::io_context ioc;
  p2p::HostOptions hostOptions;
  hostOptions.listenAddrs.push_back(*p2p::Multiaddr::Parse("/ip4/0.0.0.0/tcp/0"));
  auto host = p2p::Host::Create(ioc, std::move(hostOptions));
  if (!host) {
    std::fputs((host.error().message + "\n").c_str(), stderr);
    return 2;
  }
  json::object self;
  self["self"] = (*host)->ID().ToBase58();
  emit(self);

  int exitCode = 1;
  bool connecting = false;
  asio::steady_timer deadline(ioc, options->timeout);
  deadline.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;
    json::object line;
    line["timeout"] = true;
    emit(line);
    ioc.stop();
  });

  auto connect = [&, h = *host](p2p::PeerAddrs peer) -> asio::awaitable<void> {
    const std::string id = peer.id.ToBase58();
    auto result = co_await h->Connect(std::move(peer), kDialTimeout);
    json::object line;
    if (!result) {
      line["connect_error"] = id;
      line["error"] = result.error().message;
      emit(line);
      connecting = false;  // the next report may bring better addresses
      co_return;
    }
    line["connected"] = id;
    emit(line);
    exitCode = 0;
    deadline.expires_after(options->linger);
    deadline.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) ioc.stop();
    });
  };

  p2p::discovery::MdnsConfig config;
  config.serviceName = options->service;
  auto service = p2p::discovery::MdnsService::Start(*host, config, [&](const p2p::PeerAddrs& peer) {
    json::object line;
    line["found"] = peer.id.ToBase58();
    json::array addrs;
    for (const auto& a : peer.addrs) addrs.emplace_back(a.ToString());
    line["addrs"] = std::move(addrs);
    emit(line);
    if (connecting || exitCode == 0) return;
    connecting = true;
    asio::co_spawn(ioc, connect(peer), asio::detached);
  });
  if (!service) {
    std::fputs((service.error().message + "\n").c_str(), stderr);
    return 2;
  }
  ioc.run();
  // A moment more for the goodbye to go out and connections to close.
  (*service)->Close();
  (*host)->Close();
  ioc.restart();
  ioc.run_for(200ms);
  return exitCode;
}
