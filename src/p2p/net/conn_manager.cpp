/*
 * Trims connections from the swarm's connected callback, so the count is checked when a connection
 * arrives and no timer is needed. Tags set by Protect feed IsProtected, which the trim asks about
 * connections past their grace period. The lock covers only the tag map.
 */
#include "p2p/net/conn_manager.hpp"

#include <algorithm>

namespace p2p::net {

ConnManager::ConnManager(std::shared_ptr<Swarm> swarm, ConnManagerConfig config)
    : swarm_(swarm), config_(config) {
  subscription_ = swarm->Subscribe(Notifiee{
      .connected = [this](const ConnectionPtr&) { TrimOpenConns(); },
      .disconnected = {},
  });
}

ConnManager::~ConnManager() {
  // The callback holds a bare this, so the subscription has to end before the object does; a swarm
  // already gone needs no call.
  if (auto s = swarm_.lock()) s->Unsubscribe(subscription_);
}

void ConnManager::Protect(const PeerId& peer, const std::string& tag) {
  std::lock_guard lock(mu_);
  protected_[peer].insert(tag);
}

bool ConnManager::Unprotect(const PeerId& peer, const std::string& tag) {
  std::lock_guard lock(mu_);
  auto it = protected_.find(peer);
  if (it == protected_.end()) return false;
  it->second.erase(tag);
  if (it->second.empty()) {
    protected_.erase(it);
    return false;
  }
  return true;
}

bool ConnManager::IsProtected(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  return protected_.contains(peer);
}

std::size_t ConnManager::TrimOpenConns() {
  auto swarm = swarm_.lock();
  if (!swarm) return 0;
  auto conns = swarm->AllConnections();
  if (conns.size() <= config_.highWater) return 0;
  auto now = Clock::now();
  std::vector<ConnectionPtr> candidates;
  // mu_ must not be held here, since IsProtected locks it.
  for (const auto& c : conns)
    if (now - c->opened >= config_.gracePeriod && !IsProtected(c->remote)) candidates.push_back(c);
  std::sort(candidates.begin(), candidates.end(),
            [](const ConnectionPtr& a, const ConnectionPtr& b) { return a->opened < b->opened; });
  // With the defaults, 300 connections give 300 - 64 = 236 to close; fewer go when there are not
  // enough candidates.
  std::size_t excess = conns.size() - config_.lowWater;
  std::size_t closed = 0;
  for (const auto& c : candidates) {
    if (closed >= excess) break;
    swarm->CloseConnection(c);
    ++closed;
  }
  return closed;
}

}  // namespace p2p::net
