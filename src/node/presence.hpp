#pragma once
// The self-description every node gossips on the presence topic, and the rows
// of the peer list built from it and from the live connections.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel::node {

inline constexpr const char* kPresenceTopic = "korvel/presencia/1";

// Bounds on what a peer may announce; larger records are refused and not
// forwarded.
inline constexpr std::size_t kMaxPresenceBytes = 64 * 1024;
inline constexpr std::size_t kMaxPresenceAliasBytes = 40;
inline constexpr std::size_t kMaxPresenceSites = 512;
inline constexpr std::size_t kMaxPresenceTextBytes = 256;
inline constexpr std::size_t kMaxPresenceModels = 64;
// Peers remembered at once; disconnected ones make room first.
inline constexpr std::size_t kMaxPresenceRecords = 4096;

struct Presence {
  std::string Peer;
  std::string Alias;
  std::string Version;
  std::string OS;
  bool Mobile = false;
  bool Seed = false;
  std::vector<std::string> Sites;
  std::vector<std::string> Models;
  std::int64_t Files = 0;
  std::int64_t TS = 0;
};

struct PeerView {
  Presence P;
  bool Connected = false;
  std::vector<std::string> Addrs;
  std::int64_t Latency = 0;  // milliseconds
  bool Relayed = false;
};

boost::json::object PresenceToJSON(const Presence& p);
boost::json::object PeerViewToJSON(const PeerView& v);
// Decodes a received announcement; nothing when it is malformed or breaks a
// bound above.
std::optional<Presence> ParsePresence(std::string_view data);

}  // namespace korvel::node
