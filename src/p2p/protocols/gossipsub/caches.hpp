#pragma once
// The two memories of a pubsub router: which message IDs it has already seen
// (so a message is handled once), and the recent messages it can gossip about
// and hand out on request. Both are bounded; time is passed in so tests can
// drive it.
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/protocols/gossipsub/rpc.hpp"

namespace p2p::gossipsub {

using Clock = std::chrono::steady_clock;

inline constexpr auto kDefaultSeenTtl = std::chrono::minutes(2);
inline constexpr std::size_t kDefaultMaxSeenIds = 100'000;

class SeenCache {
 public:
  explicit SeenCache(Clock::duration ttl = kDefaultSeenTtl, std::size_t maxIds = kDefaultMaxSeenIds);

  // Records the id; false when it was already seen within the TTL. When the
  // cache is full the oldest id is forgotten first. `now` must not go back.
  bool Add(ByteView id, Clock::time_point now);
  bool Contains(ByteView id, Clock::time_point now) const;
  std::size_t Size() const { return expiry_.size(); }

 private:
  void expire(Clock::time_point now);

  Clock::duration ttl_;
  std::size_t maxIds_;
  std::unordered_map<std::string, Clock::time_point> expiry_;
  // Ids in the order they were added, with the time each one expires.
  std::deque<std::pair<std::string, Clock::time_point>> order_;
};

inline constexpr std::size_t kDefaultHistoryWindows = 5;
inline constexpr std::size_t kDefaultGossipWindows = 3;
inline constexpr std::size_t kDefaultMaxCachedMessages = 10'000;

class MessageCache {
 public:
  // Keeps messages for historyWindows shifts and gossips about those of the
  // newest gossipWindows windows (at most historyWindows).
  MessageCache(std::size_t historyWindows = kDefaultHistoryWindows,
               std::size_t gossipWindows = kDefaultGossipWindows,
               std::size_t maxMessages = kDefaultMaxCachedMessages);

  // False when the id is already cached or the cache is full.
  bool Put(ByteView id, Message message);
  // Null when the id is not (or no longer) cached.
  const Message* Get(ByteView id) const;
  // IDs of the topic's messages in the gossip windows, newest window first.
  std::vector<Bytes> GossipIds(std::string_view topic) const;
  // Starts a new window and forgets the messages of the oldest.
  void Shift();
  std::size_t Size() const { return messages_.size(); }

 private:
  struct Entry {
    std::string id;
    std::string topic;
  };

  std::size_t gossipWindows_;
  std::size_t maxMessages_;
  std::unordered_map<std::string, Message> messages_;
  std::deque<std::vector<Entry>> windows_;  // newest first
};

}  // namespace p2p::gossipsub
