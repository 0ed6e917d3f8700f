/*
 * Turns presence records into JSON and back, holding what peers announce to the header's bounds.
 * Both encoders go through putPresence, so a peer row is the announcement's members plus the state
 * of the connection. Decoding runs the other way: ParsePresence parses under size and depth
 * limits, then the read helpers check and fill one member each. They share one convention, where
 * false means a bad member and true covers a missing one.
 */
#include "node/presence.hpp"

#include "util/json.hpp"

namespace korvel::node {
namespace json = boost::json;
namespace {

// An empty list is written as null, not []; readList takes null as absent, so the list comes back
// empty.
json::value textList(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

void putPresence(json::object& o, const Presence& p) {
  o["peer"] = p.Peer;
  o["alias"] = p.Alias;
  o["version"] = p.Version;
  o["os"] = p.OS;
  o["mobile"] = p.Mobile;
  o["seed"] = p.Seed;
  o["sites"] = textList(p.Sites);
  o["models"] = textList(p.Models);
  o["files"] = p.Files;
  o["ts"] = p.TS;
}

// An absent or null member is accepted and leaves out at its default; a wrong type or more than
// max bytes refuses the record. The size is in bytes, so accented letters in UTF-8 count more than
// once.
bool readText(const json::object& o, const char* key, std::string& out, std::size_t max) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string() || v->as_string().size() > max) return false;
  out = v->as_string();
  return true;
}

bool readBool(const json::object& o, const char* key, bool& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->as_bool();
  return true;
}

// Takes only a number held as a signed 64-bit integer: 3.0, held as a double, is refused and not
// rounded.
bool readInt(const json::object& o, const char* key, std::int64_t& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_int64()) return false;
  out = v->as_int64();
  return true;
}

// One bad item refuses the whole list. Items before it are already in out by then, so the caller
// must drop the record on false.
bool readList(const json::object& o, const char* key, std::vector<std::string>& out, std::size_t maxItems) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_array() || v->as_array().size() > maxItems) return false;
  for (const auto& item : v->as_array()) {
    if (!item.is_string() || item.as_string().size() > kMaxPresenceTextBytes) return false;
    out.emplace_back(item.as_string());
  }
  return true;
}

}  // namespace

json::object PresenceToJSON(const Presence& p) {
  json::object o;
  putPresence(o, p);
  return o;
}

json::object PeerViewToJSON(const PeerView& v) {
  json::object o;
  putPresence(o, v.P);
  o["connected"] = v.Connected;
  o["addrs"] = textList(v.Addrs);
  o["latency_ms"] = v.Latency;
  o["relayed"] = v.Relayed;
  return o;
}

std::optional<Presence> ParsePresence(std::string_view data) {
  if (data.size() > kMaxPresenceBytes) return std::nullopt;
  util::ParseLimits limits;
  limits.maxBytes = kMaxPresenceBytes;
  limits.maxDepth = 4;
  auto v = util::ParseJSON(data, limits);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->as_object();
  Presence p;
  // The chain stops at the first bad member, leaving p half filled; it is returned only after the
  // check below.
  bool ok = readText(o, "peer", p.Peer, kMaxPresenceTextBytes) &&
            readText(o, "alias", p.Alias, kMaxPresenceAliasBytes) &&
            readText(o, "version", p.Version, kMaxPresenceTextBytes) &&
            readText(o, "os", p.OS, kMaxPresenceTextBytes) && readBool(o, "mobile", p.Mobile) &&
            readBool(o, "seed", p.Seed) && readList(o, "sites", p.Sites, kMaxPresenceSites) &&
            readList(o, "models", p.Models, kMaxPresenceModels) && readInt(o, "files", p.Files) && readInt(o, "ts", p.TS);
  // The peer is the one mandatory member: {"alias":"x"} passes the readers but leaves Peer empty
  // and is refused here, while {"peer":"x"} gives a record with zeros and empty lists.
  if (!ok || p.Peer.empty() || p.Files < 0) return std::nullopt;
  return p;
}

}  // namespace korvel::node
