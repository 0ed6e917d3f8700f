#pragma once
// A small peer score: invalid messages and misbehaviour (broken IWANT
// promises, GRAFT during backoff, IHAVE floods) count against a peer, decay
// over time, and are kept a while after the peer leaves so reconnecting does
// not wipe them. Not thread-safe: the router's lock covers it.
#include <chrono>
#include <optional>
#include <unordered_map>

#include "p2p/multiformats/peer_id.hpp"

namespace p2p::gossipsub {

struct ScoreParams {
  double invalidMessageWeight = -10;  // times the squared count of invalid messages
  double behaviourPenaltyWeight = -5;  // times the squared excess of penalties
  double behaviourPenaltyThreshold = 1;  // penalties tolerated before they count
  double decay = 0.95;  // per Refresh (one heartbeat)
  double decayToZero = 0.05;
  std::chrono::steady_clock::duration retain = std::chrono::minutes(2);
};

class PeerScores {
 public:
  explicit PeerScores(ScoreParams params = {}) : params_(params) {}

  void AddInvalidMessage(const PeerId& peer);
  void AddBehaviourPenalty(const PeerId& peer, double count = 1);
  double Score(const PeerId& peer) const;

  void Connected(const PeerId& peer);
  void Disconnected(const PeerId& peer, std::chrono::steady_clock::time_point now);
  // Decays every counter and forgets peers gone longer than the retention.
  void Refresh(std::chrono::steady_clock::time_point now);
  std::size_t Size() const { return records_.size(); }

 private:
  struct Record {
    double invalidMessages = 0;
    double behaviourPenalty = 0;
    std::optional<std::chrono::steady_clock::time_point> goneSince;
  };

  ScoreParams params_;
  std::unordered_map<PeerId, Record> records_;
};

}  // namespace p2p::gossipsub
