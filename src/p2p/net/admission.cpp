#include "p2p/net/admission.hpp"

#include <algorithm>

namespace p2p::net {

namespace {
constexpr std::size_t kIpv6PrefixBytes = 8;  // a /64
}

std::string AdmissionSource(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + kIpv6PrefixBytes, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::size_t PendingHandshakes::CountOf(const std::string& source) const {
  auto it = perSource_.find(source);
  return it == perSource_.end() ? 0 : it->second;
}

PendingHandshakes::Decision PendingHandshakes::Admit(std::uint64_t id, const std::string& source) {
  const std::size_t mine = CountOf(source);
  if (mine >= limits_.perSource || limits_.total == 0) return {};
  Decision decision{.admitted = true, .evicted = std::nullopt};
  if (entries_.size() >= limits_.total) {
    std::size_t most = 0;
    for (const auto& [s, n] : perSource_) most = std::max(most, n);
    // A source as big as the biggest would only displace its equal: the
    // newcomer waits instead (its own source is the one to shed).
    if (mine >= most) return {};
    // Oldest first, so the first entry of a biggest source is its oldest.
    auto victim =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return perSource_.at(e.source) == most; });
    decision.evicted = victim->id;
    erase(victim);
  }
  entries_.push_back(Entry{id, source});
  ++perSource_[source];
  return decision;
}

void PendingHandshakes::Remove(std::uint64_t id) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (it != entries_.end()) erase(it);
}

void PendingHandshakes::erase(std::vector<Entry>::iterator it) {
  auto count = perSource_.find(it->source);
  if (--count->second == 0) perSource_.erase(count);
  entries_.erase(it);
}

}  // namespace p2p::net
