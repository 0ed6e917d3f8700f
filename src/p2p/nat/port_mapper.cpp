/*
 * Keeps the host's listen ports open on the home router and the resulting external addresses
 * advertised, from one thread that lives as long as the mapper is open. That thread loops in run:
 * find a gateway, refresh the mappings, sleep until the next renewal or retry, and start over with
 * a new gateway search after a failure. The gateway and the working table of mappings are locals
 * of run, so router calls need no lock. Other threads see only the copies publish leaves under
 * mu_. Closing sets closed_, which is never cleared, and each wait in the loop watches it.
 */
#include "p2p/nat/port_mapper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <set>
#include <thread>

namespace p2p::nat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Halving a one-second lease in whole seconds gives zero; this floor keeps the loop from renewing
// without pause.
constexpr auto kMinRenewal = 1s;

Result<std::unique_ptr<Gateway>> discoverAny(std::chrono::milliseconds upnpWait, const std::string& description) {
  auto upnp = DiscoverUpnp(upnpWait, description);
  if (upnp) return upnp;
  auto natPmp = DiscoverNatPmp();
  if (natPmp) return natPmp;
  return Fail(upnp.error().message + "; " + natPmp.error().message);
}

}  // namespace

std::vector<LocalPort> PortsToMap(const std::vector<Multiaddr>& listenAddrs) {
  std::set<LocalPort> ports;
  auto consider = [&](const Multiaddr& addr, Protocol protocol, const asio::ip::address& ip, std::uint16_t port) {
    // The family test must come first, since to_v4 throws for an IPv6 address.
    if (!ip.is_v4() || port == 0) return;
    if (ip.to_v4().is_unspecified() || addr.IsPrivate()) ports.insert(LocalPort{protocol, port});
  };
  for (const auto& addr : listenAddrs) {
    if (auto tcp = addr.ToTcpEndpoint()) {
      consider(addr, Protocol::Tcp, tcp->address(), tcp->port());
    } else if (auto quic = addr.ToQuicEndpoint()) {
      consider(addr, Protocol::Udp, quic->address(), quic->port());
    }
  }
  return {ports.begin(), ports.end()};
}

std::optional<Multiaddr> MappedAddr(const asio::ip::address_v4& external, Protocol protocol,
                                    std::uint16_t externalPort) {
  if (externalPort == 0) return std::nullopt;
  auto addr = protocol == Protocol::Udp ? Multiaddr::FromQuicEndpoint(asio::ip::udp::endpoint(external, externalPort))
                                        : Multiaddr::FromTcpEndpoint(asio::ip::tcp::endpoint(external, externalPort));
  if (!addr.IsPublic()) return std::nullopt;
  return addr;
}

// A 3600 s grant is renewed after 1800 s, a 1 s grant after 1 s rather than 0.
std::chrono::seconds RenewalDelay(std::chrono::seconds granted, std::chrono::seconds requested) {
  if (granted.count() <= 0) return std::max(requested, std::chrono::seconds(kMinRenewal));
  return std::max(granted / 2, std::chrono::seconds(kMinRenewal));
}

// With min 60 and max 3600 the delays run 60, 120, 240 and so on to 1920, then 3600, as the
// seventh value, 3840, is capped. Doubling stops once max is reached, so a large failure count
// cannot overflow.
std::chrono::seconds RetryDelay(int failures, std::chrono::seconds min, std::chrono::seconds max) {
  auto delay = min;
  for (int i = 1; i < failures && delay < max; ++i) delay *= 2;
  return std::min(delay, max);
}

Result<std::shared_ptr<PortMapper>> PortMapper::Start(std::shared_ptr<Host> host, PortMapperConfig config) {
  if (!host) return Fail("port mapper: no host");
  if (!config.discover) {
    // The values are captured by copy because the search runs on a detached thread that may
    // outlive the mapper.
    config.discover = [wait = config.upnpWait, description = config.description] {
      return discoverAny(wait, description);
    };
  }
  std::shared_ptr<PortMapper> mapper(new PortMapper(std::move(host), std::move(config)));
  mapper->self_ = mapper;
  // The host keeps the source; a weak reference lets the mapper go first.
  mapper->addrSource_ = mapper->host_->AddAddrSource([weak = std::weak_ptr<PortMapper>(mapper)] {
    auto self = weak.lock();
    return self ? self->MappedAddrs() : std::vector<Multiaddr>{};
  });
  // Started last, because run reads self_ and the other fields without further setup. The pointer
  // is raw since a shared one held by the thread would keep the mapper from ever being destroyed.
  mapper->thread_ = std::thread([raw = mapper.get()] { raw->run(); });
  return mapper;
}

PortMapper::PortMapper(std::shared_ptr<Host> host, PortMapperConfig config)
    : host_(std::move(host)), config_(std::move(config)), notifyStrand_(asio::make_strand(host_->Context())) {}

PortMapper::~PortMapper() { Close(); }

void PortMapper::Close() {
  {
    // Setting the flag under the mutex keeps a thread about to sleep from missing the wake-up.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake_.notify_all();
  // mu_ is released by now: the address source takes it in MappedAddrs, and run needs it to finish
  // before the join below can return.
  host_->RemoveAddrSource(addrSource_);
  // A thread cannot join itself, so a call made from a callback on the mapper's thread returns
  // without waiting.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::vector<Multiaddr> PortMapper::MappedAddrs() const {
  std::lock_guard lock(mu_);
  return addrs_;
}

PortMapperStatus PortMapper::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void PortMapper::run() {
  std::unique_ptr<Gateway> gateway;
  std::map<LocalPort, Mapping> mappings;  // by protocol and internal port
  int failures = 0;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
    }
    if (!gateway) {
      auto discovered = discoverUnlessClosed();
      // An empty outer optional means closed; a failed inner result means no gateway was found.
      if (!discovered) break;
      auto found = std::move(*discovered);
      if (!found) {
        ++failures;
        const auto retry = RetryDelay(failures, config_.retryMin, config_.retryMax);
        // Only the first miss is worth a line: most networks simply have no gateway.
        if (failures == 1) log(fmt::format("[nat] sin pasarela UPnP ni NAT-PMP ({}); reintento en {} s",
                                           found.error().message, retry.count()));
        noteFailure(failures, retry);
        if (!sleepFor(retry)) break;
        continue;
      }
      gateway = std::move(*found);
    }
    auto next = refresh(*gateway, mappings);
    if (!next) {
      ++failures;
      const auto retry = RetryDelay(failures, config_.retryMin, config_.retryMax);
      log(fmt::format("[nat] la pasarela {} falló: {}; reintento en {} s", gateway->Kind(), next.error().message,
                      retry.count()));
      // Mappings can remain here when the external address query failed, so they are given back
      // while the gateway object still exists.
      for (const auto& [local, mapping] : mappings) gateway->Unmap(mapping);
      mappings.clear();
      gateway.reset();
      publish({}, "", mappings);
      noteFailure(failures, retry);
      if (!sleepFor(retry)) break;
      continue;
    }
    failures = 0;
    if (!sleepFor(*next)) break;
  }
  if (gateway && !mappings.empty()) {
    for (const auto& [local, mapping] : mappings) gateway->Unmap(mapping);
    log(fmt::format("[nat] {} mapeos retirados de la pasarela {}", mappings.size(), gateway->Kind()));
  }
  std::lock_guard lock(mu_);
  addrs_.clear();
  status_.mappings.clear();
}

// Finding a router blocks for seconds in the libraries. It runs on a thread
// of its own so that Close never waits for it: nothing is mapped yet, so
// there is nothing to give back.
std::optional<Result<std::unique_ptr<Gateway>>> PortMapper::discoverUnlessClosed() {
  struct Outcome {
    std::mutex mu;
    std::condition_variable done;
    std::optional<Result<std::unique_ptr<Gateway>>> result;
  };
  // Shared with the search thread, which may still write its result after this function has
  // returned.
  auto outcome = std::make_shared<Outcome>();
  std::thread([outcome, discover = config_.discover] {
    auto r = discover();
    std::lock_guard lock(outcome->mu);
    outcome->result = std::move(r);
    outcome->done.notify_all();
  }).detach();
  while (true) {
    {
      std::unique_lock lock(outcome->mu);
      // Close signals wake_, not this condition, so the wait is cut into 50 ms slices with a look
      // at closed_ between them.
      if (outcome->done.wait_for(lock, 50ms, [&] { return outcome->result.has_value(); }))
        return std::move(outcome->result);
    }
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
  }
}

Result<std::chrono::seconds> PortMapper::refresh(Gateway& gateway, std::map<LocalPort, Mapping>& mappings) {
  auto external = gateway.ExternalAddress();
  if (!external) return std::unexpected(external.error());
  // Read afresh each round, so listeners added or dropped since are noticed at the next renewal.
  const auto ports = config_.ports ? config_.ports() : PortsToMap(host_->ListenAddrs());
  // Ports we no longer listen on are given back.
  for (auto it = mappings.begin(); it != mappings.end();) {
    if (std::find(ports.begin(), ports.end(), it->first) != ports.end()) {
      ++it;
      continue;
    }
    gateway.Unmap(it->second);
    it = mappings.erase(it);
  }
  std::string firstError;
  for (const auto& local : ports) {
    const auto existing = mappings.find(local);
    // A renewal asks for the port granted before: if 4001 was given as 4002, asking for 4002 again
    // keeps the advertised address stable.
    const std::uint16_t wanted = existing != mappings.end() ? existing->second.externalPort : local.port;
    auto granted = gateway.Map(local.protocol, local.port, wanted, config_.lease);
    if (!granted) {
      if (firstError.empty()) firstError = granted.error().message;
      // A mapping that failed to renew is no longer advertised, while the other ports carry on.
      if (existing != mappings.end()) mappings.erase(existing);
      continue;
    }
    if (existing == mappings.end() || existing->second.externalPort != granted->externalPort)
      log(fmt::format("[nat] puerto {} {} abierto en {}:{} por {} ({} s)", ProtocolName(local.protocol), local.port,
                      external->to_string(), granted->externalPort, gateway.Kind(), granted->lease.count()));
    mappings[local] = *granted;
  }
  // One granted port is enough for success, and so is having no ports to map.
  if (mappings.empty() && !ports.empty()) return Fail(firstError);

  std::vector<Multiaddr> addrs;
  // The shortest delay wins: grants of 3600 s and 600 s give 1800 and 300, so every mapping is
  // renewed after 300 s.
  auto next = config_.lease;
  for (const auto& [local, mapping] : mappings) {
    if (auto addr = MappedAddr(*external, local.protocol, mapping.externalPort)) addrs.push_back(*addr);
    next = std::min(next, RenewalDelay(mapping.lease, config_.lease));
  }
  if (addrs.empty() && !mappings.empty())
    log(fmt::format("[nat] la dirección externa {} no es pública: no se anuncia", external->to_string()));
  publish(std::move(addrs), std::string(gateway.Kind()), mappings);
  return next;
}

void PortMapper::publish(std::vector<Multiaddr> addrs, std::string gateway,
                         const std::map<LocalPort, Mapping>& mappings) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // A round that ends after Close must not bring addresses back.
    if (closed_) return;
    changed = addrs != addrs_;
    addrs_ = addrs;
    status_.gateway = std::move(gateway);
    status_.mappings.clear();
    for (const auto& [local, mapping] : mappings) status_.mappings.push_back(mapping);
    // An empty name means the gateway was lost; the failure figures are then left to noteFailure.
    if (!status_.gateway.empty()) {
      status_.failedAttempts = 0;
      status_.retryIn = std::chrono::seconds(0);
    }
  }
  if (!changed || !config_.onChange) return;
  // Posting runs the callback without mu_ held, so it may call MappedAddrs or Status. The strand
  // keeps the order, and each call carries its own copy of the addresses.
  asio::post(notifyStrand_, [weak = self_, addrs = std::move(addrs)] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) return;
    }
    self->config_.onChange(addrs);
  });
}

void PortMapper::noteFailure(int attempts, std::chrono::seconds retryIn) {
  std::lock_guard lock(mu_);
  status_.failedAttempts = attempts;
  status_.retryIn = retryIn;
}

bool PortMapper::sleepFor(std::chrono::seconds d) {
  std::unique_lock lock(mu_);
  // The predicate ignores spurious wake-ups and returns at once if Close came before the sleep.
  return !wake_.wait_for(lock, d, [this] { return closed_; });
}

void PortMapper::log(const std::string& line) const {
  if (config_.log) config_.log(line);
}

}  // namespace p2p::nat
