#pragma once
// The wire form of mail: the envelope (a message or a read receipt), the
// receiver's acknowledgement, and the signed texts behind both. Signatures
// are Ed25519 by the node key over the SHA-256 of those texts.
#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "mail/store.hpp"
#include "p2p/crypto/keys.hpp"
#include "util/error.hpp"

namespace korvel::mail {

inline constexpr const char* kBadSignature = "firma del correo inválida";
inline constexpr std::size_t kMaxEnvelopeBytes = 786432;
inline constexpr std::size_t kMaxAckBytes = 65536;

struct Envelope {
  std::string ID, From, To, Subject, Body, Format;
  std::int64_t TS = 0;
  std::string Signature;
  std::string Type;   // "" for a message, "leido" for a read receipt
  std::string RefID;  // the message a receipt is about
  std::vector<MailAttachment> Attachments;  // name, mime, size and hash only
};
boost::json::object ToJSON(const Envelope& e);
// Strict: a member of the wrong type is an error, so a forged frame never
// reads as something it is not.
Result<Envelope> EnvelopeFromJSON(const boost::json::value& v);

struct Ack {
  bool OK = false;
  std::string Error, ID, Status, Reason;
  std::int64_t TS = 0;
  std::string Sig;
  bool verified = false;  // on the sender's side: Sig checked against the owner
};
boost::json::object ToJSON(const Ack& a);
Result<Ack> AckFromJSON(const boost::json::value& v);

// SHA-256 of the signed text of a message or of a receipt.
std::vector<std::uint8_t> SigningDigest(const Envelope& e);
std::vector<std::uint8_t> AckDigest(const std::string& id, const std::string& status, const std::string& reasonAndError,
                                    std::int64_t ts);
void SignEnvelope(Envelope& e, const p2p::crypto::PrivateKey& key);
void SignAck(Ack& a, const p2p::crypto::PrivateKey& key);
// The owner text (Base64 of a libp2p public key) verifies the signature.
bool VerifyB64Sig(const std::string& owner, std::span<const std::uint8_t> digest, const std::string& signature);
Result<void> VerifyMailSig(const Envelope& e, const std::string& owner);

}  // namespace korvel::mail
