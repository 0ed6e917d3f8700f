#pragma once
// Name records: a self-certifying document binding a normalised name to an
// owner key and a target, with a proof of work and the owner's signature.
// Any node checks one on its own; two records for one name are ordered by
// the same precedence rule everywhere (store, DHT, network answers).
#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "p2p/crypto/keys.hpp"
#include "p2p/protocols/kad/record_store.hpp"
#include "util/error.hpp"

namespace korvel::names {

inline constexpr std::string_view kSigningPrefix = "korvel-record-v1\n";
// DHT keys are "/korvel/" + name; the validator is registered for this namespace.
inline constexpr std::string_view kDHTNamespace = "korvel";
inline constexpr std::int64_t kRecordLifetimeSeconds = 365 * 86400;
inline constexpr std::size_t kMaxTargetBytes = 1024;
inline constexpr std::size_t kMaxHostBytes = 128;
// A record's JSON is well under this even with every character escaped.
inline constexpr std::size_t kMaxRecordJSONBytes = 16 * 1024;

inline constexpr std::string_view kKindWeb = "web";
inline constexpr std::string_view kKindNode = "nodo";
inline constexpr std::string_view kKindProxy = "proxy";
inline constexpr std::string_view kKindText = "texto";

// Members in the order of the signed form.
struct Record {
  std::string Name;
  std::string Owner;  // Base64 of the libp2p public-key encoding
  std::string Kind;
  std::string Target;
  std::string Host;  // base58 peer ID of the signing node
  std::uint64_t Seq = 0;
  std::int64_t Created = 0;
  std::int64_t Expires = 0;
  std::uint64_t Nonce = 0;
  std::string Signature;  // Base64 of the Ed25519 signature

  friend bool operator==(const Record&, const Record&) = default;
};

// The record's JSON object: all ten members, in order.
boost::json::object ToJSON(const Record& r);
// The exact compact JSON (the form every wire and the DHT carry).
std::string RecordJSON(const Record& r);
// From a JSON object: missing members stay empty or zero, unknown ones are
// ignored, a member of the wrong type (or a negative or fractional number)
// is an error.
Result<Record> RecordFromJSON(const boost::json::value& v);
// Parses text of at most kMaxRecordJSONBytes.
Result<Record> ParseRecord(std::string_view text);

// The Owner form of a key.
Result<std::string> OwnerString(const p2p::crypto::PublicKey& key);
// Leading zero bits the proof of work of a name needs (by its first label).
int PoWBits(std::string_view name);

// Field checks shared by making and verifying.
Result<void> checkFields(const Record& r);
// "korvel-record-v1\n" + the compact JSON with an empty Signature.
std::string signingBytes(const Record& r);
Result<void> Verify(const Record& r);
Result<void> VerifyAt(const Record& r, std::int64_t unixSeconds);

// A records wins over b (both valid, same name).
bool TakesPrecedence(const Record& a, const Record& b);
std::string DHTKey(std::string_view name);

// A DHT value: the parsed record and whether it verifies. Fails only when it
// does not parse or sits under another name's key.
struct Decoded {
  Record record;
  Result<void> verified;
};
Result<Decoded> decode(std::string_view key, std::string_view value);

// The DHT's validator for the "korvel" namespace.
class Validator : public p2p::kad::Validator {
 public:
  p2p::Result<void> Validate(p2p::ByteView key, p2p::ByteView value) const override;
  p2p::Result<std::size_t> Select(p2p::ByteView key, std::span<const p2p::Bytes> values) const override;
};

// How the proof of work is searched: threads (0 = every core), a flag that
// cancels it, and a counter of the hashes tried (for measurements).
struct PowSearch {
  unsigned threads = 0;
  const std::atomic<bool>* cancel = nullptr;
  std::atomic<std::uint64_t>* tried = nullptr;
};

// Makes and signs a record. A nonce hint that satisfies the proof of work is
// used as it is; otherwise the smallest satisfying nonce is searched for.
// Blocking and CPU-heavy: run it off the I/O threads.
Result<Record> NewSignedRecord(const p2p::crypto::PrivateKey& key, std::string_view name, std::string kind,
                               std::string target, std::uint64_t seq, std::string host, std::int64_t created,
                               std::optional<std::uint64_t> nonceHint, const PowSearch& search = {});

}  // namespace korvel::names
