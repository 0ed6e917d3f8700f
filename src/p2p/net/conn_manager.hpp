#pragma once
// Keeps the number of connections in bounds: above the high water mark it
// closes connections down to the low water mark, sparing protected peers and
// connections younger than the grace period, oldest first.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "p2p/net/swarm.hpp"

namespace p2p::net {

struct ConnManagerConfig {
  std::size_t lowWater = 64;
  std::size_t highWater = 256;
  Clock::duration gracePeriod = std::chrono::seconds(60);
};

class ConnManager {
 public:
  ConnManager(std::shared_ptr<Swarm> swarm, ConnManagerConfig config);
  ~ConnManager();

  void Protect(const PeerId& peer, const std::string& tag);
  // True while the peer keeps other tags.
  bool Unprotect(const PeerId& peer, const std::string& tag);
  bool IsProtected(const PeerId& peer) const;

  // Closes connections now if above the high water mark; returns how many.
  std::size_t TrimOpenConns();

 private:
  std::weak_ptr<Swarm> swarm_;
  ConnManagerConfig config_;
  int subscription_ = 0;
  mutable std::mutex mu_;
  std::map<PeerId, std::set<std::string>> protected_;
};

}  // namespace p2p::net
