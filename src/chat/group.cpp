/*
 * Builds chat groups from a shared key, converts them to and from JSON and invites, and encrypts
 * messages for them. GroupFromKey normalizes the key and hashes it into the id, from which TopicOf
 * forms the topic. Seal and Unseal decode the key on each call and bind the id to the ciphertext,
 * so both ends need the same key and id. ParseInvite yields only a name and key; GroupFromKey
 * turns those into a Group.
 */
#include "chat/group.hpp"

#include <openssl/sha.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "chat/message.hpp"
#include "util/aead.hpp"
#include "util/clock.hpp"
#include "util/encoding.hpp"
#include "util/strings.hpp"

namespace korvel::chat {

namespace json = boost::json;

namespace {

// 23 ASCII bytes, the same on every node.
constexpr std::string_view kPublicSquareLabel = "korvel-plaza-publica-v1";
// The public square's key is the hash of this label, so editing the label would put a node in a
// different group. The assertion stops a build in which its length changed.
static_assert(kPublicSquareLabel.size() == 23);
constexpr std::size_t kKeyBytes = 32;
constexpr const char* kBadInvite = "invitación no válida";
constexpr const char* kBadKey = "clave de grupo inválida";

// Encodes only the first bytes of the digest: 8 give 16 hex digits, 32 give 64. The count must not
// exceed SHA256_DIGEST_LENGTH.
std::string sha256Hex(std::string_view data, std::size_t bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return util::HexEncode(std::span<const std::uint8_t>(digest, bytes));
}

bool isHexKey(std::string_view key) {
  return key.size() == 2 * kKeyBytes && key.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// GroupFromJSON takes any text as a key, or none, so the key is checked at the point of use: it
// must decode to exactly 32 bytes.
Result<std::vector<std::uint8_t>> keyBytes(const Group& g) {
  auto key = util::HexDecode(g.Key);
  if (!key || key->size() != kKeyBytes) return Fail(kBadKey);
  return *key;
}

}  // namespace

json::object ToJSON(const Group& g) {
  json::object o;
  o["id"] = g.ID;
  o["name"] = g.Name;
  o["key"] = g.Key;
  o["created"] = g.Created;
  if (g.Public) o["public"] = true;
  return o;
}

// A wrong type for id, name or key rejects the group, while created and public fall back to their
// defaults.
Result<Group> GroupFromJSON(const json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return Fail("grupo no válido");
  Group g;
  if (!ReadText(*o, "id", g.ID) || !ReadText(*o, "name", g.Name) || !ReadText(*o, "key", g.Key))
    return Fail("grupo no válido");
  if (const auto* c = o->if_contains("created"); c != nullptr && c->is_int64()) g.Created = c->as_int64();
  if (const auto* p = o->if_contains("public"); p != nullptr && p->is_bool()) g.Public = p->as_bool();
  return g;
}

std::string GroupIDOf(std::string_view key) { return sha256Hex(std::string(kGroupConvPrefix) + std::string(key), 8); }

Group GroupFromKey(std::string name, std::string_view key) {
  Group g;
  // Must precede GroupIDOf, which hashes the key as text: "AB" and "ab" decode to the same byte
  // but would give different ids and topics.
  g.Key = util::ToLowerASCII(key);
  g.ID = GroupIDOf(g.Key);
  g.Name = std::move(name);
  g.Created = util::UnixNow();
  return g;
}

// Key, id and name are fixed, but Created is the clock at the call, so two results may differ
// under operator==.
Group PublicSquare() {
  Group g = GroupFromKey(kPublicSquareName, sha256Hex(kPublicSquareLabel, SHA256_DIGEST_LENGTH));
  g.Public = true;
  return g;
}

std::string TopicOf(const Group& g) { return kGroupTopicPrefix + g.ID; }

std::string ConvKeyOf(std::string_view groupID) { return kGroupConvPrefix + std::string(groupID); }

std::string Invite(const Group& g) {
  // Keys in this order: the exact writer keeps insertion order.
  json::object o;
  o["k"] = g.Key;
  o["n"] = g.Name;
  return kInvitePrefix + util::Base64URLEncode(json::serialize(o));
}

Result<InviteContent> ParseInvite(std::string_view text) {
  text = util::TrimSpace(text);
  if (text.starts_with(kInvitePrefix)) text.remove_prefix(std::string_view(kInvitePrefix).size());
  auto raw = util::Base64URLDecode(text);
  if (!raw) return Fail(kBadInvite);
  boost::system::error_code ec;
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()), ec);
  if (ec || !v.is_object()) return Fail(kBadInvite);
  InviteContent out;
  // Members other than k and n are ignored, yet they must still be strings or the invite is
  // refused.
  for (const auto& [k, member] : v.as_object()) {
    if (!member.is_string()) return Fail(kBadInvite);
    if (k == "k") out.key = std::string(member.as_string());
    if (k == "n") out.name = std::string(member.as_string());
  }
  // Also catches an invite without k, whose key is still empty. A missing name is accepted and
  // stays empty.
  if (!isHexKey(out.key)) return Fail(kBadInvite);
  return out;
}

Result<std::vector<std::uint8_t>> Seal(const Group& g, std::string_view plaintext) {
  auto key = keyBytes(g);
  if (!key) return std::unexpected(key.error());
  auto sealed = util::SealAesGcm(*key, g.ID, plaintext);
  if (!sealed) return Fail("no se pudo cifrar el mensaje", ErrorKind::Internal);
  return sealed;
}

Result<std::string> Unseal(const Group& g, std::span<const std::uint8_t> sealed) {
  auto key = keyBytes(g);
  if (!key) return std::unexpected(key.error());
  auto plain = util::OpenAesGcm(*key, g.ID, sealed);
  // A different key, a different id and altered bytes all end in this one message.
  if (!plain) return Fail("mensaje de grupo no válido");
  return std::move(*plain);
}

}  // namespace korvel::chat
