#pragma once
// Identify as a service: asks every new connection's peer who it is,
// answers the same question, takes pushes, and pushes our own changes.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "p2p/net/swarm.hpp"
#include "p2p/protocols/identify.hpp"

namespace p2p::protocols {

struct IdentifyConfig {
  std::string protocolVersion = "ipfs/0.1.0";
  std::string agentVersion;
  // Our advertised addresses at the moment of answering.
  std::function<std::vector<Multiaddr>()> addrs;
  // Distinct peers that must report the same observed address before we
  // believe it.
  std::size_t observedThreshold = 2;
};

class IdentifyService : public std::enable_shared_from_this<IdentifyService> {
 public:
  static std::shared_ptr<IdentifyService> Create(std::shared_ptr<net::Swarm> swarm, IdentifyConfig config);
  ~IdentifyService();

  // Called once per identified connection, with what the peer said.
  int OnIdentified(std::function<void(const net::ConnectionPtr&, const IdentifyInfo&)> callback);
  // Our addresses as enough peers see them, or as a dial-back proved.
  std::vector<Multiaddr> ObservedAddrs() const;
  // Every address peers saw us at, most observers first, believed or not:
  // what a node behind a NAT can ask others to test, never to advertise.
  std::vector<Multiaddr> ObservedCandidates() const;
  // A dial-back reached us at this observed address (or stopped doing so);
  // a proven address is advertised whatever its number of observers.
  // True when that changed what we advertise.
  bool SetObservedDialable(const Multiaddr& addr, bool dialable);
  // Tells every connected peer about changed protocols or addresses.
  void PushToAll();

 private:
  IdentifyService(std::shared_ptr<net::Swarm> swarm, IdentifyConfig config);
  void start();
  IdentifyInfo ourInfo(const net::ConnectionPtr& conn) const;
  asio::awaitable<void> identifyConn(net::ConnectionPtr conn);
  asio::awaitable<void> answer(net::IncomingStream in);
  asio::awaitable<void> takePush(net::IncomingStream in);
  asio::awaitable<void> pushTo(net::ConnectionPtr conn);
  void apply(const net::ConnectionPtr& conn, const IdentifyInfo& info, bool push);
  void recordObserved(const net::ConnectionPtr& conn, const Multiaddr& observed);

  std::weak_ptr<net::Swarm> swarm_;
  IdentifyConfig config_;
  int subscription_ = 0;
  mutable std::mutex mu_;
  std::map<int, std::function<void(const net::ConnectionPtr&, const IdentifyInfo&)>> callbacks_;
  int nextCallback_ = 1;
  std::map<Multiaddr, std::set<PeerId>> observed_;
  std::set<Multiaddr> dialable_;  // a subset of observed_'s keys
};

}  // namespace p2p::protocols
