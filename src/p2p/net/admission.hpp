#pragma once
// Admission of inbound connections while their handshakes run. There is room
// for a bounded number of pending handshakes in all and per source address.
// When all the room is taken, a newcomer still gets in by pushing out the
// oldest pending handshake of the source holding the most: whoever floods us
// from a few addresses only ever displaces itself, never a peer with one
// connection in flight.
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace p2p::net {

// What pending handshakes are counted by: an IPv4 address, or the /64 of an
// IPv6 address (one host commonly holds a whole /64). A v4-mapped IPv6
// address counts as its IPv4 address.
std::string AdmissionSource(const boost::asio::ip::address& address);

struct AdmissionLimits {
  std::size_t total = 64;
  std::size_t perSource = 8;
};

// The pending handshakes by source. Not thread-safe: the swarm holds its lock.
class PendingHandshakes {
 public:
  explicit PendingHandshakes(AdmissionLimits limits) : limits_(limits) {}

  struct Decision {
    bool admitted = false;
    // A handshake to drop to make room; already forgotten here.
    std::optional<std::uint64_t> evicted;
  };
  // Ids must grow with time: the smallest of a source is its oldest.
  Decision Admit(std::uint64_t id, const std::string& source);
  // The handshake ended (finished, failed or dropped); unknown ids are ignored.
  void Remove(std::uint64_t id);

  std::size_t Size() const { return entries_.size(); }
  std::size_t CountOf(const std::string& source) const;

 private:
  struct Entry {
    std::uint64_t id;
    std::string source;
  };
  void erase(std::vector<Entry>::iterator it);

  AdmissionLimits limits_;
  std::vector<Entry> entries_;  // oldest first
  std::unordered_map<std::string, std::size_t> perSource_;
};

}  // namespace p2p::net
