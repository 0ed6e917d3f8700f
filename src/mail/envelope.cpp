/*
 * Converts mail envelopes and acknowledgements to and from JSON, and signs and verifies them.
 * Signatures cover the SHA-256 of a fixed text built from the fields, not the JSON, so key order
 * and spacing on the wire do not matter. The signing functions store a Base64 signature in the
 * object itself, so the signed fields must be final before they are called. Verification builds
 * the digest again from the received fields.
 */
#include "mail/envelope.hpp"

#include <openssl/sha.h>

#include <boost/json.hpp>

#include "util/encoding.hpp"

namespace korvel::mail {

namespace json = boost::json;

namespace {

// A missing or null field reads as empty, which matches the writers leaving out empty optional
// fields. Any other type is an error, not converted.
Result<std::string> strictText(const json::object& o, const char* k) {
  const auto* v = o.if_contains(k);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(std::string("campo \"") + k + "\" de tipo incorrecto");
  return std::string(v->as_string());
}

Result<std::int64_t> strictInt(const json::object& o, const char* k) {
  const auto* v = o.if_contains(k);
  if (v == nullptr || v->is_null()) return std::int64_t{0};
  if (v->is_int64()) return v->as_int64();
  return Fail(std::string("campo \"") + k + "\" de tipo incorrecto");
}

std::vector<std::uint8_t> sha256(const std::string& text) {
  std::vector<std::uint8_t> d(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

}  // namespace

json::object ToJSON(const Envelope& e) {
  json::object o;
  o["id"] = e.ID;
  o["from"] = e.From;
  o["to"] = e.To;
  o["subject"] = e.Subject;
  o["body"] = e.Body;
  o["format"] = e.Format;
  o["ts"] = e.TS;
  o["signature"] = e.Signature;
  if (!e.Type.empty()) o["type"] = e.Type;
  if (!e.RefID.empty()) o["ref"] = e.RefID;
  if (!e.Attachments.empty()) {
    json::array list;
    for (const auto& a : e.Attachments) {
      json::object x;
      x["name"] = a.Name;
      x["mime"] = a.Mime;
      x["size"] = a.Size;
      x["hash"] = a.Hash;
      list.push_back(std::move(x));
    }
    o["attachments"] = std::move(list);
  }
  return o;
}

Result<Envelope> EnvelopeFromJSON(const json::value& v) {
  if (!v.is_object()) return Fail("sobre de correo no válido");
  const auto& o = v.as_object();
  Envelope e;
  struct Field {
    const char* key;
    std::string* into;
  };
  for (auto [key, into] : {Field{"id", &e.ID}, Field{"from", &e.From}, Field{"to", &e.To},
                           Field{"subject", &e.Subject}, Field{"body", &e.Body}, Field{"format", &e.Format},
                           Field{"signature", &e.Signature}, Field{"type", &e.Type}, Field{"ref", &e.RefID}}) {
    // The first bad field ends the parse; the half-filled envelope is local and never reaches the
    // caller.
    auto t = strictText(o, key);
    if (!t) return std::unexpected(t.error());
    *into = std::move(*t);
  }
  auto ts = strictInt(o, "ts");
  if (!ts) return std::unexpected(ts.error());
  e.TS = *ts;
  if (const auto* list = o.if_contains("attachments"); list && !list->is_null()) {
    if (!list->is_array()) return Fail("campo \"attachments\" de tipo incorrecto");
    for (const auto& item : list->as_array()) {
      if (!item.is_object()) return Fail("adjunto mal formado");
      const auto& x = item.as_object();
      MailAttachment a;
      auto name = strictText(x, "name");
      auto mime = strictText(x, "mime");
      auto hash = strictText(x, "hash");
      auto size = strictInt(x, "size");
      // The four reads are checked together before any value is moved out, because dereferencing a
      // failed result is not allowed.
      if (!name || !mime || !hash || !size) return Fail("adjunto mal formado");
      a.Name = std::move(*name);
      a.Mime = std::move(*mime);
      a.Hash = std::move(*hash);
      a.Size = *size;
      e.Attachments.push_back(std::move(a));
    }
  }
  return e;
}

// A zero time is left out like the empty texts, and AckFromJSON reads the missing field back as 0.
json::object ToJSON(const Ack& a) {
  json::object o;
  o["ok"] = a.OK;
  if (!a.Error.empty()) o["error"] = a.Error;
  if (!a.ID.empty()) o["id"] = a.ID;
  if (!a.Status.empty()) o["status"] = a.Status;
  if (!a.Reason.empty()) o["reason"] = a.Reason;
  if (a.TS != 0) o["ts"] = a.TS;
  if (!a.Sig.empty()) o["sig"] = a.Sig;
  return o;
}

Result<Ack> AckFromJSON(const json::value& v) {
  if (!v.is_object()) return Fail("acuse no válido");
  const auto& o = v.as_object();
  Ack a;
  // Unlike the other fields, "ok" has no default: an acknowledgement without it is malformed
  // rather than a refusal.
  const auto* ok = o.if_contains("ok");
  if (ok == nullptr || !ok->is_bool()) return Fail("acuse no válido");
  a.OK = ok->as_bool();
  struct Field {
    const char* key;
    std::string* into;
  };
  for (auto [key, into] : {Field{"error", &a.Error}, Field{"id", &a.ID}, Field{"status", &a.Status},
                           Field{"reason", &a.Reason}, Field{"sig", &a.Sig}}) {
    auto t = strictText(o, key);
    if (!t) return Fail("acuse no válido");
    *into = std::move(*t);
  }
  auto ts = strictInt(o, "ts");
  if (!ts) return Fail("acuse no válido");
  a.TS = *ts;
  return a;
}

// Signer and verifier must build identical bytes, so changing the order, the separators or a
// prefix invalidates existing signatures. The distinct first lines separate the kinds of text: a
// read receipt, type "leido", signs the id it refers to in place of subject, format and body.
std::vector<std::uint8_t> SigningDigest(const Envelope& e) {
  std::string t;
  if (e.Type == "leido") {
    t = "korvel-mail-read-v1\n" + e.ID + "\n" + e.RefID + "\n" + e.From + "\n" + e.To + "\n" + std::to_string(e.TS);
    return sha256(t);
  }
  t = "korvel-mail-v1\n" + e.ID + "\n" + e.From + "\n" + e.To + "\n" + e.Subject + "\n" + e.Format + "\n" + e.Body +
      "\n" + std::to_string(e.TS);
  // Added only when there are attachments, so mail without them keeps the shorter text. A 120-byte
  // "a.txt" adds the marker line, then "a.txt", its MIME type, "120" and its hash, each on its own
  // line.
  if (!e.Attachments.empty()) {
    t += "\nadjuntos-v2";
    for (const auto& a : e.Attachments) {
      t += "\n" + a.Name + "\n" + a.Mime + "\n" + std::to_string(a.Size) + "\n" + a.Hash;
    }
  }
  return sha256(t);
}

// The third part is reason and error joined without a separator, reason first, as SignAck passes
// them; a verifier must join them the same way.
std::vector<std::uint8_t> AckDigest(const std::string& id, const std::string& status, const std::string& reasonAndError,
                                    std::int64_t ts) {
  return sha256("korvel-mail-ack-v1\n" + id + "\n" + status + "\n" + reasonAndError + "\n" + std::to_string(ts));
}

// The signature field is not part of the digest, so signing again simply replaces the old value.
void SignEnvelope(Envelope& e, const p2p::crypto::PrivateKey& key) {
  auto digest = SigningDigest(e);
  e.Signature = util::Base64Encode(key.Sign(digest));
}

void SignAck(Ack& a, const p2p::crypto::PrivateKey& key) {
  auto digest = AckDigest(a.ID, a.Status, a.Reason + a.Error, a.TS);
  a.Sig = util::Base64Encode(key.Sign(digest));
}

// owner is the Base64 form of a marshalled public key. Undecodable text or an unusable key gives
// false, just like a signature that does not match.
bool VerifyB64Sig(const std::string& owner, std::span<const std::uint8_t> digest, const std::string& signature) {
  auto keyBytes = util::Base64Decode(owner);
  auto sig = util::Base64Decode(signature);
  if (!keyBytes || !sig) return false;
  auto key = p2p::crypto::PublicKey::Unmarshal(*keyBytes);
  if (!key) return false;
  return key->Verify(digest, *sig);
}

// Checks against the key it is given; choosing the key that belongs to the sender is up to the
// caller.
Result<void> VerifyMailSig(const Envelope& e, const std::string& owner) {
  if (!VerifyB64Sig(owner, SigningDigest(e), e.Signature)) return Fail(kBadSignature, ErrorKind::Forbidden);
  return {};
}

}  // namespace korvel::mail
