/*
 * Builds, signs, serialises and checks name records, and offers those checks to the DHT. One JSON
 * builder with a fixed member order serves both the wire form and the signed text, so a received
 * record is checked by rebuilding that text from its parsed fields. NewSignedRecord normalises the
 * name, settles the nonce and signs last; VerifyAt tests the same conditions plus the dates,
 * leaving the signature to the end. The DHT validator goes through decode, which parses, matches
 * the key and verifies, and Select then compares the survivors with TakesPrecedence.
 */
#include "names/record.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "names/policy.hpp"
#include "names/pow.hpp"
#include "util/clock.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace korvel::names {
namespace {

namespace json = boost::json;

// Verification refuses expiries further ahead than this (a year of validity
// plus a day of clock slack), and creation dates more than this in the future.
constexpr std::int64_t kMaxExpiryAheadSeconds = 366 * 86400;
constexpr std::int64_t kMaxCreatedAheadSeconds = 600;
constexpr std::string_view kDHTKeyPrefix = "/korvel/";

constexpr std::string_view kBadBase64 = "base64 inválido";

// The insertion order is the order of the signed bytes, so moving, renaming or adding a member
// invalidates existing signatures. The signature is a separate argument so that signingBytes can
// pass an empty one without copying the record.
json::object recordObject(const Record& r, std::string_view signature) {
  json::object o;
  o.reserve(10);
  o.emplace("name", r.Name);
  o.emplace("owner", r.Owner);
  o.emplace("kind", r.Kind);
  o.emplace("target", r.Target);
  o.emplace("host", r.Host);
  o.emplace("seq", r.Seq);
  o.emplace("created", r.Created);
  o.emplace("expires", r.Expires);
  o.emplace("nonce", r.Nonce);
  o.emplace("signature", signature);
  return o;
}

p2p::ByteView asBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::string_view asText(p2p::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// b - a for a <= b, without overflow.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  // Unsigned subtraction wraps modulo 2^64, so the gap comes out right even where the signed one
  // would overflow: a = -1 and b = INT64_MAX give 2^63.
  return static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::ToLowerASCII(a) == util::ToLowerASCII(b);
}

Result<void> readText(const json::value& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return Fail(fmt::format("el campo «{}» del registro debe ser texto", key));
  out = std::string(v.as_string());
  return {};
}

// Boost.JSON stores an integer as int64 when it fits and as uint64 above that, so 7 takes the
// second branch and 2^63 the first. 1.0 and 1e3 are parsed as doubles and refused.
Result<void> readUnsigned(const json::value& v, std::string_view key, std::uint64_t& out) {
  if (v.is_uint64()) {
    out = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v.get_int64());
  } else {
    return Fail(fmt::format("el campo «{}» del registro debe ser un entero sin signo", key));
  }
  return {};
}

Result<void> readSigned(const json::value& v, std::string_view key, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get_uint64());
  } else {
    return Fail(fmt::format("el campo «{}» del registro debe ser un entero", key));
  }
  return {};
}

// Keys match without regard to ASCII case, as other implementations of the
// wire format read them; of repeated members the last one wins.
Result<void> readMember(Record& r, std::string_view key, const json::value& v) {
  // The field keeps what a differently cased spelling set earlier: "name":"a" followed by
  // "NAME":null leaves "a".
  if (v.is_null()) return {};  // same as missing
  if (equalFoldASCII(key, "name")) return readText(v, "name", r.Name);
  if (equalFoldASCII(key, "owner")) return readText(v, "owner", r.Owner);
  if (equalFoldASCII(key, "kind")) return readText(v, "kind", r.Kind);
  if (equalFoldASCII(key, "target")) return readText(v, "target", r.Target);
  if (equalFoldASCII(key, "host")) return readText(v, "host", r.Host);
  if (equalFoldASCII(key, "seq")) return readUnsigned(v, "seq", r.Seq);
  if (equalFoldASCII(key, "created")) return readSigned(v, "created", r.Created);
  if (equalFoldASCII(key, "expires")) return readSigned(v, "expires", r.Expires);
  if (equalFoldASCII(key, "nonce")) return readUnsigned(v, "nonce", r.Nonce);
  if (equalFoldASCII(key, "signature")) return readText(v, "signature", r.Signature);
  // Unknown members are dropped here, so they take no part in the rebuilt signed text and do not
  // reappear in RecordJSON.
  return {};
}

bool knownKind(std::string_view kind) {
  return kind == kKindWeb || kind == kKindNode || kind == kKindProxy || kind == kKindText;
}

Result<p2p::crypto::PublicKey> ownerKey(std::string_view owner) {
  auto raw = util::Base64Decode(owner);
  if (!raw) return Fail(std::string(kBadBase64));
  auto key = p2p::crypto::PublicKey::Unmarshal(*raw);
  if (!key) return Fail(key.error().message);
  if (key->Type() != p2p::crypto::KeyType::Ed25519) return Fail("sólo se aceptan claves ed25519");
  return std::move(*key);
}

}  // namespace

json::object ToJSON(const Record& r) { return recordObject(r, r.Signature); }

std::string RecordJSON(const Record& r) { return util::WriteCompact(ToJSON(r)); }

Result<Record> RecordFromJSON(const json::value& v) {
  if (!v.is_object()) return Fail("se esperaba un objeto JSON");
  Record r;
  for (const auto& member : v.as_object()) {
    if (auto ok = readMember(r, member.key(), member.value()); !ok) return std::unexpected(ok.error());
  }
  return r;
}

Result<Record> ParseRecord(std::string_view text) {
  // The size is checked before any parsing work; exactly 16384 bytes still pass.
  if (text.size() > kMaxRecordJSONBytes) return Fail("registro demasiado grande");
  util::ParseLimits limits;
  limits.maxBytes = kMaxRecordJSONBytes;
  auto v = util::ParseJSON(text, limits);
  if (!v) return Fail(v.error());
  return RecordFromJSON(*v);
}

Result<std::string> OwnerString(const p2p::crypto::PublicKey& key) { return util::Base64Encode(key.Marshal()); }

// Shorter first labels cost more work. "casa" has 4 bytes and needs 22 bits, about 4.2 million
// tries on average; "abc.quintra" counts just "abc" and needs 24. Making and verifying share this
// table, so raising a value makes existing records with too little work fail.
int PoWBits(std::string_view name) {
  const std::size_t first = primaryLabel(name).size();
  if (first <= 3) return 24;
  if (first == 4) return 22;
  if (first == 5) return 20;
  return 18;
}

Result<void> checkFields(const Record& r) {
  if (!knownKind(r.Kind)) return Fail(fmt::format("tipo de registro desconocido {}", util::Quote(r.Kind)));
  if (r.Target.size() > kMaxTargetBytes || r.Host.size() > kMaxHostBytes) return Fail("destino demasiado largo");
  // Zero is also what a missing "seq" leaves in the record, so this refuses records without one.
  if (r.Seq == 0) return Fail("seq debe empezar en 1");
  return {};
}

// The signature member stays in the text as an empty string rather than being left out. Signer and
// verifier must produce identical bytes, so any change to the compact JSON output breaks
// verification.
std::string signingBytes(const Record& r) {
  std::string out(kSigningPrefix);
  out += util::WriteCompact(recordObject(r, ""));
  return out;
}

Result<void> Verify(const Record& r) { return VerifyAt(r, util::UnixNow()); }

Result<void> VerifyAt(const Record& r, std::int64_t unixSeconds) {
  const std::int64_t t = unixSeconds;
  // The name must already be canonical; it is compared, not corrected, because the proof of work,
  // the signature and the DHT key all cover its exact spelling.
  if (auto n = NormalizeName(r.Name); !n || *n != r.Name) return Fail("nombre no normalizado");
  if (auto ok = checkFields(r); !ok) return ok;
  // A record is still valid in the very second it expires. This test must come before the next
  // one, since distance needs its first argument to be the smaller.
  if (r.Expires < t) return Fail("registro caducado");
  if (distance(t, r.Expires) > kMaxExpiryAheadSeconds) return Fail("caducidad demasiado lejana");
  // The first comparison keeps the arguments of distance in order for creation dates in the past.
  // A date 600 seconds ahead passes, 601 fails.
  if (r.Created > t && distance(t, r.Created) > kMaxCreatedAheadSeconds) return Fail("fecha de creación en el futuro");
  if (r.Expires < r.Created) return Fail("fechas incoherentes");
  // Costs a single hash, so records without the work are turned away before the key is decoded and
  // the signature checked.
  if (!PowSatisfied(r.Name, r.Owner, r.Nonce, PoWBits(r.Name))) return Fail("prueba de trabajo insuficiente");
  auto key = ownerKey(r.Owner);
  if (!key) return std::unexpected(key.error());
  auto signature = util::Base64Decode(r.Signature);
  if (!signature) return Fail(std::string(kBadBase64));
  if (!key->Verify(asBytes(signingBytes(r)), *signature)) return Fail("firma ed25519 inválida");
  return {};
}

// One owner's records are ranked by the higher seq; between owners the earlier creation date wins,
// then the smaller signature text. With the same owner and equal seq neither beats the other.
bool TakesPrecedence(const Record& a, const Record& b) {
  if (a.Owner == b.Owner) return a.Seq > b.Seq;
  if (a.Created != b.Created) return a.Created < b.Created;
  return a.Signature < b.Signature;
}

std::string DHTKey(std::string_view name) {
  std::string key(kDHTKeyPrefix);
  key += name;
  return key;
}

// Failure has two levels: the outer error means unparsable text or a mismatched key, while a
// record that parses but does not verify is returned with its error in verified. Callers must look
// at both.
Result<Decoded> decode(std::string_view key, std::string_view value) {
  auto r = ParseRecord(value);
  if (!r) return std::unexpected(r.error());
  if (key != DHTKey(r->Name)) return Fail("la clave DHT no coincide con el nombre");
  // Verification has to finish before the record is moved into the result, as the move empties its
  // strings.
  auto verified = Verify(*r);
  return Decoded{std::move(*r), std::move(verified)};
}

p2p::Result<void> Validator::Validate(p2p::ByteView key, p2p::ByteView value) const {
  auto d = decode(asText(key), asText(value));
  if (!d) return p2p::Fail(d.error().message);
  if (!d->verified) return p2p::Fail(d->verified.error().message);
  return {};
}

p2p::Result<std::size_t> Validator::Select(p2p::ByteView key, std::span<const p2p::Bytes> values) const {
  std::optional<std::size_t> best;
  Record bestRecord;
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto d = decode(asText(key), asText(values[i]));
    // Bad values are skipped, not fatal, and the returned index still refers to the full list of
    // values.
    if (!d || !d->verified) continue;
    // bestRecord is read only once best is set. On a tie the earlier value stays.
    if (!best || TakesPrecedence(d->record, bestRecord)) {
      best = i;
      bestRecord = std::move(d->record);
    }
  }
  if (!best) return p2p::Fail("ningún registro válido");
  return *best;
}

Result<Record> NewSignedRecord(const p2p::crypto::PrivateKey& key, std::string_view name, std::string kind,
                               std::string target, std::uint64_t seq, std::string host, std::int64_t created,
                               std::optional<std::uint64_t> nonceHint, const PowSearch& search) {
  auto normalized = NormalizeName(name);
  if (!normalized) return std::unexpected(normalized.error());
  auto owner = OwnerString(key.Public());
  if (!owner) return std::unexpected(owner.error());

  Record r;
  r.Name = std::move(*normalized);
  r.Owner = std::move(*owner);
  r.Kind = std::move(kind);
  r.Target = std::move(target);
  r.Host = std::move(host);
  r.Seq = seq;
  r.Created = created;
  r.Expires = util::UnixNow() + kRecordLifetimeSeconds;
  // Checked before the search, so a wrong kind or an overlong target fails at once instead of
  // after millions of hashes.
  if (auto ok = checkFields(r); !ok) return std::unexpected(ok.error());

  // The work covers only name, owner and nonce, so an earlier record's nonce
  // makes a renewal free.
  const int bits = PoWBits(r.Name);
  // A hint found for another name or owner will almost surely fail this test and lead to a full
  // search.
  if (nonceHint && PowSatisfied(r.Name, r.Owner, *nonceHint, bits)) {
    r.Nonce = *nonceHint;
  } else {
    auto nonce = SearchNonce(r.Name, r.Owner, bits, search);
    if (!nonce) return Fail("búsqueda de prueba de trabajo cancelada", ErrorKind::Unavailable);
    r.Nonce = *nonce;
  }

  // Every other field must be final by now, nonce and dates included, since the signature covers
  // them.
  const std::string message = signingBytes(r);
  r.Signature = util::Base64Encode(key.Sign(asBytes(message)));
  return r;
}

}  // namespace korvel::names
