/*
 * Keeps a misbehaviour record per peer and turns it into a score of zero or, with the default
 * weights, below. The Add methods raise two counters, Score reads them without changing anything,
 * and Refresh shrinks them and drops records of departed peers. Connected and Disconnected
 * maintain goneSince, which decides whether Refresh may erase a record.
 */
#include "p2p/protocols/gossipsub/score.hpp"

#include <algorithm>

namespace p2p::gossipsub {

namespace {

// Cuts small remainders to exactly 0, which Refresh tests for: with the defaults a count of 1 gets
// there after 59 calls.
double decayed(double value, const ScoreParams& params) {
  value *= params.decay;
  return value < params.decayToZero ? 0 : value;
}

}  // namespace

void PeerScores::AddInvalidMessage(const PeerId& peer) { records_[peer].invalidMessages += 1; }

void PeerScores::AddBehaviourPenalty(const PeerId& peer, double count) { records_[peer].behaviourPenalty += count; }

// An unknown peer scores 0. With the defaults, 2 invalid messages and 3 penalties give -10*4 +
// -5*(3-1)^2 = -60.
double PeerScores::Score(const PeerId& peer) const {
  const auto found = records_.find(peer);
  if (found == records_.end()) return 0;
  const Record& r = found->second;
  const double excess = std::max(0.0, r.behaviourPenalty - params_.behaviourPenaltyThreshold);
  return params_.invalidMessageWeight * r.invalidMessages * r.invalidMessages +
         params_.behaviourPenaltyWeight * excess * excess;
}

void PeerScores::Connected(const PeerId& peer) { records_[peer].goneSince.reset(); }

void PeerScores::Disconnected(const PeerId& peer, std::chrono::steady_clock::time_point now) {
  const auto found = records_.find(peer);
  if (found != records_.end()) found->second.goneSince = now;
}

void PeerScores::Refresh(std::chrono::steady_clock::time_point now) {
  for (auto it = records_.begin(); it != records_.end();) {
    Record& r = it->second;
    r.invalidMessages = decayed(r.invalidMessages, params_);
    r.behaviourPenalty = decayed(r.behaviourPenalty, params_);
    const bool clean = r.invalidMessages == 0 && r.behaviourPenalty == 0;
    // A connected peer's record stays even when clean.
    const bool expired = r.goneSince && (clean || now - *r.goneSince > params_.retain);
    it = expired ? records_.erase(it) : std::next(it);
  }
}

}  // namespace p2p::gossipsub
