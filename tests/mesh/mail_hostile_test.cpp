// A real korvel node receiving mail from js-libp2p peers that write the mail
// protocol by hand: one holds the identity of the node that hosts the
// sender's domain (so it may send for it), the other is a stranger. Refused
// mail is answered before a byte of its attachments is taken, cut transfers
// and frames that are no envelope leave nothing behind, and a message
// replayed is stored once, or never again once its owner deleted it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "interop/js_peer.hpp"
#include "mail/envelope.hpp"
#include "mesh/korvel_node.hpp"
#include "p2p/crypto/keys.hpp"
#include "util/encoding.hpp"
#include "util/state_file.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using korvel::testing::describe;
using korvel::testing::Korvel;
using korvel::testing::sha256Hex;
using korvel::testing::until;
using p2p::testing::JsPeer;

constexpr auto kRegisterLimit = 60s;
constexpr std::int64_t kWaitMs = 30000;
constexpr const char* kSenderDomain = "remitentes";
constexpr const char* kRecipientDomain = "destinatarios";
constexpr const char* kFrom = "ana@remitentes";
constexpr const char* kTo = "buzon@destinatarios";
constexpr const char* kStoredFrom = "ana@remitentes.korvel";
constexpr const char* kMailbox = "buzon@destinatarios.korvel";
constexpr const char* kNotTheSendersNode = "el dominio del remitente no pertenece al nodo emisor";
constexpr const char* kCutShort = "transferencia de adjunto incompleta";
constexpr std::int64_t kDefaultLimitBytes = 25LL * 1048576;

// An attachment made of one line repeated: the js peer writes it from two
// numbers, and the test knows its bytes.
struct Payload {
  std::string name;
  std::string line;
  std::size_t count = 0;

  std::string bytes() const {
    std::string s;
    s.reserve(line.size() * count);
    for (std::size_t i = 0; i < count; ++i) s += line;
    return s;
  }
  std::string hash() const { return sha256Hex(bytes()); }
  mail::MailAttachment meta() const {
    return {name, "text/csv", static_cast<std::int64_t>(line.size() * count), hash(), "", false};
  }
  // The first `lines` lines (all of them by default) as a mail-raw part.
  json::object part() const { return part(count); }
  json::object part(std::size_t lines) const { return {{"repeat", line}, {"count", lines}}; }
};

mail::Envelope envelope(const std::string& id, const std::vector<Payload>& payloads = {}) {
  mail::Envelope e;
  e.ID = id;
  e.From = kFrom;
  e.To = kTo;
  e.Subject = "¿Quedamos el jueves?";
  e.Body = "Te mando los datos.\nUn saludo, Ana.";
  e.Format = "texto";
  e.TS = 1700000000;
  for (const auto& p : payloads) e.Attachments.push_back(p.meta());
  return e;
}

mail::Envelope signedBy(mail::Envelope e, const p2p::crypto::PrivateKey& key) {
  mail::SignEnvelope(e, key);
  return e;
}

std::string frameOf(const json::value& v) { return json::serialize(v) + "\n"; }
std::string frameOf(const mail::Envelope& e) { return frameOf(mail::ToJSON(e)); }

json::object text(const std::string& t) { return {{"text", t}}; }

std::string hexOf(const p2p::crypto::PrivateKey& key) { return util::HexEncode(key.Marshal()); }

// Everything the tests share: started once for the whole suite.
struct World {
  Korvel a{"ana"}, b{"bea"};
  std::optional<p2p::crypto::PrivateKey> aKey, strangerKey;
  std::optional<JsPeer> aPeer, stranger;
  std::string bOwner;  // the key B's records and acknowledgements are signed with

  // Empty when everything is in place, else what is not.
  std::string prepare() {
    if (!a.Start()) return "ana did not start:\n" + a.LogTail(30);
    if (!b.Start()) return "bea did not start:\n" + b.LogTail(30);
    json::object dial{{"addr", a.DialAddr()}};
    if (b.Post("/api/pares/conectar", dial, 30s).status != 200) return "bea could not reach ana";
    if (!until([&] { return b.Sees(a) && a.Sees(b); }, 30s, {&a, &b})) return "ana and bea never met";

    auto mine = a.Post("/api/dominios", json::object{{"name", kSenderDomain}, {"kind", "nodo"}, {"target", ""}},
                       kRegisterLimit);
    if (mine.status != 201) return "ana's domain: " + describe(mine);
    auto theirs = b.Post("/api/dominios", json::object{{"name", kRecipientDomain}, {"kind", "nodo"}, {"target", ""}},
                         kRegisterLimit);
    if (theirs.status != 201) return "bea's domain: " + describe(theirs);
    bOwner = std::string(theirs.body.at("owner").as_string());
    auto box = b.Post("/api/mail/buzones", json::object{{"local", "buzon"}, {"domain", kRecipientDomain}});
    if (box.status != 201) return "bea's mailbox: " + describe(box);
    if (box.body.at("address") != kMailbox) return "bea's mailbox: " + describe(box);
    if (!until([&] { return knows(b, kSenderDomain); }, 30s, {&a, &b})) return "bea never learnt ana's domain";

    // Ana leaves: from now on her identity is the js peer's alone.
    a.proc->Signal(SIGTERM);
    a.proc->Wait(20s);
    auto data = util::ReadFile(a.dir.path() / "identidad.key");
    if (!data) return "ana's identity: " + data.error().message;
    auto key = p2p::crypto::PrivateKey::Unmarshal(
        p2p::ByteView(reinterpret_cast<const std::uint8_t*>(data->data()), data->size()));
    if (!key) return "ana's identity: " + key.error().message;
    aKey = std::move(*key);
    strangerKey = p2p::crypto::PrivateKey::GenerateEd25519();
    try {
      aPeer.emplace(std::vector<std::string>{"--key", hexOf(*aKey)});
      stranger.emplace(std::vector<std::string>{"--key", hexOf(*strangerKey)});
    } catch (const std::exception& e) {
      return std::string("js peer: ") + e.what();
    }
    if (aPeer->peerId != a.id) return "the js peer has id " + aPeer->peerId + ", not ana's " + a.id;
    for (auto* js : {&*aPeer, &*stranger}) {
      auto r = js->Call({{"cmd", "dial"}, {"addr", b.DialAddr()}});
      if (r.at("ok") != true) return "dial: " + json::serialize(r);
    }
    return "";
  }

  static bool knows(const Korvel& k, const std::string& name) {
    auto r = k.Get("/api/dominios");
    if (r.status != 200 || !r.body.is_object()) return false;
    for (const auto& e : r.body.at("known").as_array())
      if (e.at("record").is_object() && e.at("record").at("name") == name.c_str()) return true;
    return false;
  }
};

class MailHostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new World;
    why_ = world_->prepare();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(why_.empty()) << why_; }

  World& w() { return *world_; }
  JsPeer& aPeer() { return *w().aPeer; }
  JsPeer& stranger() { return *w().stranger; }
  const p2p::crypto::PrivateKey& aKey() { return *w().aKey; }
  const p2p::crypto::PrivateKey& strangerKey() { return *w().strangerKey; }

  // Writes the parts on one mail stream from js and reports how it went.
  json::object send(JsPeer& js, json::array parts, const std::string& end = "close") {
    json::object cmd{
        {"cmd", "mail-raw"}, {"peer", w().b.id}, {"parts", std::move(parts)}, {"end", end}, {"waitMs", kWaitMs}};
    auto r = js.Call(std::move(cmd), 90s);
    w().b.Pump();
    EXPECT_EQ(r.at("ok"), true) << json::serialize(r);
    return r;
  }
  json::object send(JsPeer& js, const mail::Envelope& e, const std::vector<Payload>& payloads) {
    json::array parts{text(frameOf(e))};
    for (const auto& p : payloads) parts.push_back(p.part());
    return send(js, std::move(parts));
  }

  // The acknowledgement in a mail-raw reply, its signature checked against
  // B's key; nothing when none came.
  std::optional<mail::Ack> ackOf(const json::object& r) {
    const auto& reply = r.at("reply").as_string();
    if (reply.empty()) return std::nullopt;
    boost::system::error_code ec;
    auto v = json::parse(reply, ec);
    if (ec) {
      ADD_FAILURE() << "not a frame: " << json::serialize(r);
      return std::nullopt;
    }
    auto ack = mail::AckFromJSON(v);
    if (!ack) {
      ADD_FAILURE() << ack.error().message << ": " << json::serialize(r);
      return std::nullopt;
    }
    EXPECT_TRUE(mail::VerifyB64Sig(w().bOwner, mail::AckDigest(ack->ID, ack->Status, ack->Reason + ack->Error, ack->TS),
                                   ack->Sig))
        << "acknowledgement not signed by bea: " << json::serialize(r);
    EXPECT_TRUE(reply.ends_with("\n")) << json::serialize(r);
    return *ack;
  }

  void expectDelivered(const json::object& r, const std::string& id) {
    auto ack = ackOf(r);
    ASSERT_TRUE(ack) << json::serialize(r);
    EXPECT_TRUE(ack->OK) << json::serialize(r);
    EXPECT_EQ(ack->Status, "entregado") << json::serialize(r);
    EXPECT_EQ(ack->ID, id);
    EXPECT_EQ(ack->Error, "");
  }

  // Every message B holds with this id (listing does not mark them read).
  std::vector<json::object> stored(const std::string& id) {
    auto r = w().b.Get("/api/mail/mensajes");
    EXPECT_EQ(r.status, 200u) << describe(r);
    std::vector<json::object> out;
    if (r.status != 200 || !r.body.is_object()) return out;
    for (const auto& m : r.body.at("messages").as_array())
      if (m.at("id") == id.c_str()) out.push_back(m.as_object());
    return out;
  }

  fs::path mailDir() { return w().b.dir.path() / "mail"; }
  // Files in mail/tmp (none when it was never made).
  std::vector<std::string> tmpFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(mailDir() / "tmp", ec)) out.push_back(e.path().filename().string());
    return out;
  }
  bool hasAttachment(const std::string& hash) { return fs::exists(mailDir() / "adjuntos" / hash); }
  std::string attachmentBytes(const std::string& hash) {
    std::ifstream in(mailDir() / "adjuntos" / hash, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Handlers may still be ending after the js side gave up on a stream.
  bool tmpEmptySoon() {
    return until([&] { return tmpFiles().empty(); }, 10s, {&w().b});
  }

  void expectAlive(const std::string& after) {
    w().b.Pump();
    EXPECT_TRUE(w().b.Running()) << "after " << after << "\n" << w().b.LogTail(30);
    auto status = w().b.Get("/api/estado");
    EXPECT_EQ(status.status, 200u) << "after " << after << ": " << describe(status);
  }

  static World* world_;
  static std::string why_;
};

World* MailHostile::world_ = nullptr;
std::string MailHostile::why_;

// ---------------------------------------------------------------------------

TEST_F(MailHostile, AValidMessageIsDeliveredAndAReplayIsNeverStoredTwice) {
  // The first attachment outgrows the node's first read of the stream, so
  // the bytes come partly with the frame and partly after it.
  const Payload table{"datos.csv", "fila,1234567890\n", 20000};
  const Payload note{"nota.txt", "hola, bea\n", 1};
  const auto env = signedBy(envelope("valido-1", {table, note}), aKey());
  expectDelivered(send(aPeer(), env, {table, note}), env.ID);

  auto copies = stored(env.ID);
  ASSERT_EQ(copies.size(), 1u) << w().b.Get("/api/mail/mensajes").text;
  const auto& m = copies[0];
  EXPECT_EQ(m.at("folder"), "entrada");
  EXPECT_EQ(m.at("mailbox"), kMailbox);
  EXPECT_EQ(m.at("to"), kMailbox);
  EXPECT_EQ(m.at("from"), kStoredFrom);
  EXPECT_EQ(m.at("from_peer"), w().a.id.c_str());
  EXPECT_EQ(m.at("subject"), env.Subject.c_str());
  EXPECT_EQ(m.at("body"), env.Body.c_str());
  EXPECT_EQ(m.at("status"), "recibido");
  EXPECT_EQ(m.at("read"), false);
  const auto& attachments = m.at("attachments").as_array();
  ASSERT_EQ(attachments.size(), 2u) << json::serialize(m);
  for (std::size_t i = 0; i < 2; ++i) {
    const Payload& p = i == 0 ? table : note;
    SCOPED_TRACE(p.name);
    EXPECT_EQ(attachments[i].at("name"), p.name.c_str());
    EXPECT_EQ(attachments[i].at("size"), static_cast<std::int64_t>(p.bytes().size()));
    EXPECT_EQ(attachments[i].at("hash"), p.hash().c_str());
    EXPECT_EQ(attachmentBytes(p.hash()), p.bytes());
  }
  EXPECT_TRUE(tmpFiles().empty());

  // The same message again is answered as delivered and kept once.
  expectDelivered(send(aPeer(), env, {table, note}), env.ID);
  EXPECT_EQ(stored(env.ID).size(), 1u);

  // Deleted for good, it does not come back with a replay.
  boost::beast::http::request<boost::beast::http::string_body> drop(
      boost::beast::http::verb::delete_, "/api/mail/mensajes/" + env.ID + "?permanente=1", 11);
  auto dropped = w().b.Send(std::move(drop));
  ASSERT_EQ(dropped.status, 200u) << describe(dropped);
  ASSERT_TRUE(stored(env.ID).empty());
  expectDelivered(send(aPeer(), env, {table, note}), env.ID);
  EXPECT_TRUE(stored(env.ID).empty()) << w().b.Get("/api/mail/mensajes").text;
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(MailHostile, RefusedMailIsAnsweredBeforeItsAttachmentsAndLeavesNothing) {
  const Payload small{"datos.csv", "fila,1234567890\n", 12500};  // 200 kB
  const Payload big{"grande.csv", "fila,1234567890\n", 524288};  // 8 MiB

  auto aSigned = [&](mail::Envelope e) { return signedBy(std::move(e), aKey()); };
  auto edited = [](const std::string& id, const std::vector<Payload>& payloads, auto edit) {
    auto e = envelope(id, payloads);
    edit(e);
    return e;
  };
  mail::Envelope tampered = aSigned(envelope("firma-1", {small}));
  tampered.Subject = "Asunto cambiado por el camino";
  const std::vector<mail::MailAttachment> tooMany(21, small.meta());

  // Each sender writes the frame and half of `sent`, and keeps its write
  // side open: the answer must come before the attachments are complete.
  struct Case {
    const char* what;
    JsPeer* from;
    mail::Envelope env;
    const Payload* sent;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"subject changed after signing", &aPeer(), tampered, &small, mail::kBadSignature},
      {"signed by another key", &aPeer(), signedBy(envelope("firma-2", {small}), strangerKey()), &small,
       mail::kBadSignature},
      {"a stranger claims the sender's domain and streams megabytes", &stranger(),
       signedBy(envelope("extrano-1", {big}), strangerKey()), &big, kNotTheSendersNode},
      {"a stranger relays a message the domain's node signed", &stranger(), aSigned(envelope("extrano-2", {small})),
       &small, kNotTheSendersNode},
      {"no such mailbox", &aPeer(),
       aSigned(edited("buzon-1", {small}, [](mail::Envelope& e) { e.To = "nadie@destinatarios"; })), &small,
       "el buzón destinatario no existe"},
      {"no recipient", &aPeer(), aSigned(edited("incompleto-1", {small}, [](mail::Envelope& e) { e.To = ""; })), &small,
       "correo incompleto"},
      {"body one byte over its limit", &aPeer(),
       aSigned(
           edited("cuerpo-1", {small}, [](mail::Envelope& e) { e.Body = std::string(mail::kMaxBodyBytes + 1, 'x'); })),
       &small, "cuerpo demasiado grande"},
      {"21 attachments", &aPeer(), aSigned(edited("muchos-1", {}, [&](mail::Envelope& e) { e.Attachments = tooMany; })),
       &small, "demasiados adjuntos"},
      {"negative size", &aPeer(),
       aSigned(edited("malformado-1", {small}, [](mail::Envelope& e) { e.Attachments[0].Size = -1; })), &small,
       "adjunto mal formado"},
      {"hash not of our form", &aPeer(),
       aSigned(edited("malformado-2", {small}, [](mail::Envelope& e) { e.Attachments[0].Hash = "no-es-un-hash"; })),
       &small, "adjunto mal formado"},
      {"one byte over the recipient's limit", &aPeer(),
       aSigned(edited("limite-1", {small},
                      [](mail::Envelope& e) {
                        e.Attachments[0].Size = kDefaultLimitBytes - 7;
                        e.Attachments.push_back(e.Attachments[0]);
                        e.Attachments[1].Size = 8;
                      })),
       &small, "los adjuntos superan el límite del destinatario (25 MB)"},
  };
  auto expectRefused = [&](const json::object& r, const std::string& id, const std::string& error) {
    auto ack = ackOf(r);
    ASSERT_TRUE(ack) << json::serialize(r);
    EXPECT_FALSE(ack->OK) << json::serialize(r);
    EXPECT_EQ(ack->Status, "rechazado") << json::serialize(r);
    EXPECT_EQ(ack->Error, error) << json::serialize(r);
    EXPECT_EQ(ack->ID, id);
    EXPECT_TRUE(stored(id).empty());
    EXPECT_TRUE(tmpFiles().empty());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = send(*c.from, json::array{text(frameOf(c.env)), c.sent->part(c.sent->count / 2)}, "open");
    EXPECT_NE(r.at("ended"), "timeout") << "no answer while the attachments were unfinished: " << json::serialize(r);
    expectRefused(r, c.env.ID, c.error);
    EXPECT_FALSE(hasAttachment(c.sent->hash()));
  }

  // Only the bytes can tell this one: all of them are read, the first
  // attachment is whole, and still nothing is kept.
  {
    SCOPED_TRACE("the second attachment's bytes are not the ones signed");
    const Payload first{"primero.csv", "uno,1\n", 1000};
    const Payload other{"datos.csv", "fila,0987654321\n", 12500};  // as long as small, other bytes
    const auto env = aSigned(envelope("huella-1", {first, small}));
    auto r = send(aPeer(), json::array{text(frameOf(env)), first.part(), other.part()});
    expectRefused(r, env.ID, "el adjunto no coincide con su huella");
    for (const auto& p : {first, small, other}) EXPECT_FALSE(hasAttachment(p.hash())) << p.name;
  }
  expectAlive("the refused mail");
}

TEST_F(MailHostile, AStreamCutInsideAnAttachmentStoresNothingAndTheMessageMayComeAgain) {
  const Payload big{"grande.csv", "fila,1234567890\n", 131072};  // 2 MiB
  const auto env = signedBy(envelope("cortado-1", {big}), aKey());

  // Half-closed halfway: the node can still say why; reset halfway: it may
  // have no stream left to say it on.
  for (const std::string end : {"close", "reset"}) {
    SCOPED_TRACE(end);
    auto r = send(aPeer(), json::array{text(frameOf(env)), big.part(big.count / 2)}, end);
    auto ack = ackOf(r);
    if (end == "close" || ack) {
      ASSERT_TRUE(ack) << json::serialize(r);
      EXPECT_FALSE(ack->OK) << json::serialize(r);
      EXPECT_EQ(ack->Status, "error") << json::serialize(r);
      EXPECT_EQ(ack->Error, kCutShort) << json::serialize(r);
    } else {
      EXPECT_EQ(r.at("ended"), "error") << json::serialize(r);
    }
    EXPECT_TRUE(tmpEmptySoon()) << json::serialize(json::value_from(tmpFiles()));
    EXPECT_TRUE(stored(env.ID).empty());
    EXPECT_FALSE(hasAttachment(big.hash()));
  }

  // A failed transfer is not a message seen: whole, it gets in.
  expectDelivered(send(aPeer(), env, {big}), env.ID);
  EXPECT_EQ(stored(env.ID).size(), 1u);
  EXPECT_EQ(attachmentBytes(big.hash()), big.bytes());
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(MailHostile, AFrameThatIsNoEnvelopeResetsTheStreamAndTheNodeCarriesOn) {
  const auto good = mail::ToJSON(signedBy(envelope("tipos-1"), aKey()));
  auto altered = [&](auto edit) {
    json::object o = good;
    edit(o);
    return frameOf(o);
  };
  const Payload note{"nota.txt", "hola, bea\n", 1};
  const auto withNote = mail::ToJSON(signedBy(envelope("tipos-2", {note}), aKey()));
  auto alteredNote = [&](auto edit) {
    json::object o = withNote;
    edit(o.at("attachments").as_array()[0].as_object());
    return frameOf(o);
  };
  // A signed message whose frame (without its line end) is `bytes` long,
  // padded in the subject.
  auto ofSize = [&](const std::string& id, std::size_t bytes) {
    auto e = envelope(id);
    e.Subject.clear();
    const std::size_t bare = json::serialize(mail::ToJSON(signedBy(e, aKey()))).size();
    e.Subject.assign(bytes - bare, 'a');
    return signedBy(e, aKey());
  };
  const std::size_t limit = mail::kMaxEnvelopeBytes;

  struct Case {
    const char* what;
    std::string frame;
  };
  const std::vector<Case> cases = {
      {"ts a string", altered([](json::object& o) { o["ts"] = "x"; })},
      {"ts with a fraction", altered([](json::object& o) { o["ts"] = 1700000000.5; })},
      {"subject a number", altered([](json::object& o) { o["subject"] = 5; })},
      {"attachments an object", altered([](json::object& o) { o["attachments"] = json::object(); })},
      {"attachment size a string", alteredNote([](json::object& a) { a["size"] = "10"; })},
      {"attachment not an object", altered([](json::object& o) { o["attachments"] = json::array{"nota.txt"}; })},
      {"not an object", "[\"tipos-1\"]\n"},
      {"not JSON", "hola, esto no es un sobre\n"},
      {"one byte over the frame limit", frameOf(ofSize("grande-2", limit + 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = send(aPeer(), json::array{text(c.frame)});
    EXPECT_EQ(r.at("replyBytes"), 0) << json::serialize(r);
    EXPECT_EQ(r.at("ended"), "error") << json::serialize(r);
    expectAlive(c.what);
  }
  EXPECT_TRUE(stored("tipos-1").empty());
  EXPECT_TRUE(stored("tipos-2").empty());
  EXPECT_TRUE(stored("grande-2").empty());

  // The longest frame a sender writes, its line end included, is taken; the
  // subject is cut when stored.
  const auto largest = ofSize("grande-1", limit - 1);
  ASSERT_EQ(frameOf(largest).size(), limit);
  expectDelivered(send(aPeer(), json::array{text(frameOf(largest))}), largest.ID);
  auto copies = stored(largest.ID);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].at("subject").as_string().size(), 200u);
  expectAlive("the largest frame");
}

}  // namespace
}  // namespace korvel
