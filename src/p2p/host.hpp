#pragma once
// The host: what an application needs of the libp2p stack, in one place.
// Identity, listen and advertised addresses, stream handlers, new streams to
// a peer (over one of several protocols, with a deadline), connecting,
// connectedness, notifications, the peerstore and local events.
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

#include "p2p/net/conn_manager.hpp"
#include "p2p/net/peerstore.hpp"
#include "p2p/net/swarm.hpp"
#include "p2p/protocols/identify_service.hpp"

namespace p2p {

namespace asio = boost::asio;

enum class Connectedness { NotConnected, Connected, Limited };
enum class Reachability { Unknown, Public, Private };

struct HostOptions {
  crypto::PrivateKey identity = crypto::PrivateKey::GenerateEd25519();
  std::vector<Multiaddr> listenAddrs;
  std::string agentVersion = "p2p/0.1.0";
  std::string protocolVersion = "ipfs/0.1.0";
  net::ConnManagerConfig connManager;
  net::SwarmConfig swarm;
  // Rewrites the advertised addresses (e.g. to add relay addresses).
  std::function<std::vector<Multiaddr>(std::vector<Multiaddr>)> addrsFactory;
};

struct PeerAddrs {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Creates the host and opens its listeners.
  static Result<std::shared_ptr<Host>> Create(asio::io_context& ioc, HostOptions options);
  ~Host();

  const PeerId& ID() const { return swarm_->LocalPeer(); }
  const crypto::PrivateKey& Identity() const { return swarm_->Identity(); }
  // Addresses as bound (unspecified ones kept as such).
  std::vector<Multiaddr> ListenAddrs() const { return swarm_->ListenAddrs(); }
  // Addresses others can dial: interface addresses, confirmed observed
  // addresses, through the address factory.
  std::vector<Multiaddr> Addrs() const;
  // More addresses to advertise, asked for each time (port mappings, relay
  // circuits); the source must be cheap and thread-safe.
  int AddAddrSource(std::function<std::vector<Multiaddr>()> source);
  void RemoveAddrSource(int id);

  void SetStreamHandler(const std::string& protocol, net::StreamHandler handler);
  void RemoveStreamHandler(const std::string& protocol);

  asio::awaitable<Result<net::OpenedStream>> NewStream(PeerId peer, std::vector<std::string> protocols,
                                                       net::Clock::duration timeout, bool allowLimited = false);
  // Adds the addresses to the peerstore and connects.
  asio::awaitable<Result<void>> Connect(PeerAddrs peer, net::Clock::duration timeout);
  asio::awaitable<Result<std::chrono::microseconds>> Ping(PeerId peer, net::Clock::duration timeout);

  Connectedness ConnectednessOf(const PeerId& peer) const;
  std::vector<PeerId> ConnectedPeers() const { return swarm_->ConnectedPeers(); }
  int Notify(net::Notifiee n) { return swarm_->Subscribe(std::move(n)); }
  void StopNotify(int id) { swarm_->Unsubscribe(id); }
  int OnIdentified(std::function<void(const net::ConnectionPtr&, const protocols::IdentifyInfo&)> cb) {
    return identify_->OnIdentified(std::move(cb));
  }
  // Our observed addresses as peers report them, for reachability checks.
  protocols::IdentifyService& Identify() { return *identify_; }

  // Local reachability as the stack believes it; subscribers hear changes.
  Reachability LocalReachability() const;
  void SetReachability(Reachability r);
  // Fixes the reachability: later SetReachability calls change nothing.
  void ForceReachability(Reachability r);
  bool ReachabilityForced() const;
  int OnReachabilityChanged(std::function<void(Reachability)> callback);
  void RemoveReachabilityCallback(int id);

  net::Peerstore& Peerstore() { return *peerstore_; }
  net::Swarm& Network() { return *swarm_; }
  net::ConnManager& ConnManager() { return *connManager_; }
  asio::io_context& Context() { return ioc_; }

  void Close();

 private:
  Host(asio::io_context& ioc, HostOptions options);
  void startIdentify();

  asio::io_context& ioc_;
  HostOptions options_;
  std::shared_ptr<net::Peerstore> peerstore_;
  std::shared_ptr<net::Swarm> swarm_;
  std::unique_ptr<net::ConnManager> connManager_;
  std::shared_ptr<protocols::IdentifyService> identify_;

  mutable std::mutex mu_;
  Reachability reachability_ = Reachability::Unknown;
  bool reachabilityForced_ = false;
  std::map<int, std::function<std::vector<Multiaddr>()>> addrSources_;
  std::map<int, std::function<void(Reachability)>> reachabilityCallbacks_;
  int nextCallback_ = 1;
  bool started_ = false;
};

}  // namespace p2p
