#pragma once
// A chat group: a name and a random 256-bit key. The id and the pubsub topic
// come from the key, every message is sealed with AES-256-GCM under it, and
// knowing the key (passed on as an invite) is all membership is.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace korvel::chat {

inline constexpr const char* kPublicSquareName = "Plaza pública";
inline constexpr const char* kInvitePrefix = "korvel-grupo:";
inline constexpr const char* kGroupTopicPrefix = "korvel/grupo/";
inline constexpr const char* kGroupConvPrefix = "grupo:";
inline constexpr std::size_t kMaxGroupNameBytes = 60;
inline constexpr std::size_t kNonceBytes = 12;

struct Group {
  std::string ID;   // 16 hex digits
  std::string Name;
  std::string Key;  // 64 lowercase hex digits
  std::int64_t Created = 0;
  bool Public = false;
  friend bool operator==(const Group&, const Group&) = default;
};

boost::json::object ToJSON(const Group& g);
Result<Group> GroupFromJSON(const boost::json::value& v);

// The first 8 bytes of SHA-256 over "grupo:" and the key, in hex.
std::string GroupIDOf(std::string_view key);
// A group of this name over key (any letter case: the same key is the same
// group), created now.
Group GroupFromKey(std::string name, std::string_view key);
// The group every node shares: its key comes from a label all nodes carry.
Group PublicSquare();
std::string TopicOf(const Group& g);
std::string ConvKeyOf(std::string_view groupID);

// "korvel-grupo:" and the URL-safe Base64 of {"k": key, "n": name}.
std::string Invite(const Group& g);
struct InviteContent {
  std::string name;
  std::string key;
};
// The prefix and surrounding white space are optional.
Result<InviteContent> ParseInvite(std::string_view text);

// Nonce, then the AES-256-GCM sealing of plaintext under the group's key
// with its id as associated data.
Result<std::vector<std::uint8_t>> Seal(const Group& g, std::string_view plaintext);
// The plaintext of what Seal made for this group; anything else fails.
Result<std::string> Unseal(const Group& g, std::span<const std::uint8_t> sealed);

}  // namespace korvel::chat
