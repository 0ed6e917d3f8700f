/*
 * Two bounded stores keyed by message id, with ids copied into strings for hashing. SeenCache
 * pairs a hash map for lookup with a queue in insertion order, and both change together so they
 * hold the same ids. MessageCache keeps the messages in one map and lists their ids in windows:
 * Put fills the front window, Shift drops the back one along with its messages. Neither class
 * locks.
 */
#include "p2p/protocols/gossipsub/caches.hpp"

#include <algorithm>
#include <stdexcept>

namespace p2p::gossipsub {

namespace {

std::string key(ByteView id) { return std::string(id.begin(), id.end()); }

}  // namespace

SeenCache::SeenCache(Clock::duration ttl, std::size_t maxIds) : ttl_(ttl), maxIds_(std::max<std::size_t>(maxIds, 1)) {}

void SeenCache::expire(Clock::time_point now) {
  // One ttl for all ids and a clock that never goes back keep order_ sorted by expiry, so the loop
  // can stop at the first live entry.
  while (!order_.empty() && order_.front().second <= now) {
    expiry_.erase(order_.front().first);
    order_.pop_front();
  }
}

bool SeenCache::Add(ByteView id, Clock::time_point now) {
  expire(now);
  std::string name = key(id);
  // A repeat does not extend the expiry: with a 120 s ttl, an id added at 0 s is new again at 120
  // s.
  if (expiry_.contains(name)) return false;
  if (order_.size() >= maxIds_) {
    expiry_.erase(order_.front().first);
    order_.pop_front();
  }
  expiry_.emplace(name, now + ttl_);
  order_.emplace_back(std::move(name), now + ttl_);
  return true;
}

bool SeenCache::Contains(ByteView id, Clock::time_point now) const {
  const auto found = expiry_.find(key(id));
  return found != expiry_.end() && found->second > now;
}

MessageCache::MessageCache(std::size_t historyWindows, std::size_t gossipWindows, std::size_t maxMessages)
    : gossipWindows_(gossipWindows), maxMessages_(maxMessages), windows_(std::max<std::size_t>(historyWindows, 1)) {
  // GossipIds indexes windows_ up to this count without a bounds check.
  if (gossipWindows_ > windows_.size()) throw std::invalid_argument("message cache: more gossip than history windows");
}

bool MessageCache::Put(ByteView id, Message message) {
  if (messages_.size() >= maxMessages_) return false;
  std::string name = key(id);
  std::string topic = message.topic;
  if (!messages_.emplace(name, std::move(message)).second) return false;
  windows_.front().push_back(Entry{std::move(name), std::move(topic)});
  return true;
}

const Message* MessageCache::Get(ByteView id) const {
  const auto found = messages_.find(key(id));
  return found == messages_.end() ? nullptr : &found->second;
}

std::vector<Bytes> MessageCache::GossipIds(std::string_view topic) const {
  std::vector<Bytes> ids;
  for (std::size_t i = 0; i < gossipWindows_; ++i) {
    for (const auto& entry : windows_[i]) {
      if (entry.topic == topic) ids.emplace_back(entry.id.begin(), entry.id.end());
    }
  }
  return ids;
}

void MessageCache::Shift() {
  // With 5 windows, a message is dropped by the fifth Shift after its Put.
  for (const auto& entry : windows_.back()) messages_.erase(entry.id);
  windows_.pop_back();
  windows_.emplace_front();
}

}  // namespace p2p::gossipsub
