// Name records in our DHT next to a js-libp2p peer that only stores and
// forwards them (--names): what js puts is kept or refused by our validator
// alone, the precedence rule picks between rival records, and what we put
// reads back over there byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "js_peer.hpp"
#include "names/pow.hpp"
#include "names/record.hpp"
#include "p2p/protocols/kad/dht.hpp"
#include "util/clock.hpp"
#include "util/encoding.hpp"

namespace korvel::names {
namespace {

using namespace std::chrono_literals;
using p2p::crypto::PrivateKey;
using p2p::testing::JsPeer;
namespace json = boost::json;

constexpr auto kQueryLimit = 30s;   // one DHT operation, either side
constexpr auto kSettleLimit = 15s;  // routing tables
constexpr std::int64_t kDaySeconds = 86400;
// Escaped characters and UTF-8 in the target: the bytes must survive js as they are.
const std::string kTarget = "hola & adiós <korvel>";

p2p::Bytes toBytes(std::string_view text) { return p2p::Bytes(text.begin(), text.end()); }
std::string toText(const p2p::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Signs the record as it stands, so only the field a case changed is wrong.
Record resigned(const PrivateKey& key, Record r) {
  const std::string message = signingBytes(r);
  r.Signature = util::Base64Encode(
      key.Sign(p2p::ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size())));
  return r;
}

class JsNamesTest : public p2p::testing::JsHostTest {
 protected:
  JsNamesTest() : JsHostTest(false) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(JsHostTest::SetUp());
    p2p::kad::DhtConfig config;
    config.protocolPrefix = "/korvel";
    config.mode = p2p::kad::Mode::Server;
    dht = p2p::kad::Dht::Create(host, std::move(config));
    dht->SetValidator(std::string(kDHTNamespace), std::make_shared<Validator>());
    dht->Start();

    js = &startJs({"--dht", "--names"});
    ASSERT_NO_FATAL_FAILURE(connect(*js));
    ASSERT_NO_FATAL_FAILURE(awaitDhtTables(*dht, *js, kSettleLimit));
  }
  void TearDown() override {
    if (dht) dht->Close();
    JsHostTest::TearDown();
  }

  // A valid record of ours ("texto", our peer as host); the nonce of an
  // earlier record of the same owner and name makes it free.
  Record make(const PrivateKey& key, std::string_view name, std::uint64_t seq = 1,
              std::int64_t created = korvel::util::UnixNow() - 60, std::optional<std::uint64_t> nonce = std::nullopt) {
    auto r = NewSignedRecord(key, name, std::string(kKindText), kTarget, seq, host->ID().ToBase58(), created, nonce);
    EXPECT_TRUE(r) << name << ": " << r.error().message;
    return r ? *r : Record{};
  }

  // js puts the value; we, its only peer, answer a put only when we store
  // it (or keep a better value we hold).
  void jsPut(const std::string& key, const std::string& value, bool weAnswer = true) {
    auto reply = js->Call({{"cmd", "dht-put"}, {"key", key}, {"value", value}}, 60s);
    ASSERT_EQ(reply.at("ok"), true) << json::serialize(reply);
    EXPECT_EQ(reply.at("peers").to_number<int>(), weAnswer ? 1 : 0)
        << key << (weAnswer ? ": we did not take the put" : ": we acknowledged the put");
  }
  // What js's own dht-get finds, or nothing.
  std::optional<std::string> jsGet(const std::string& key) {
    auto reply = js->Call({{"cmd", "dht-get"}, {"key", key}, {"timeoutMs", 5000}}, 60s);
    if (reply.at("ok") != true) return std::nullopt;
    return std::string(reply.at("value").as_string());
  }
  p2p::Result<p2p::Bytes> ourGet(const std::string& key) { return io.Run(dht->GetValue(toBytes(key)), kQueryLimit); }

  const PrivateKey keyA = *PrivateKey::Ed25519FromSeed(p2p::Bytes(32, 0x0a));
  const PrivateKey keyB = *PrivateKey::Ed25519FromSeed(p2p::Bytes(32, 0x0b));
  std::shared_ptr<p2p::kad::Dht> dht;
  JsPeer* js = nullptr;
};

TEST_F(JsNamesTest, ValidRecordsCrossBothWaysAndOurValidatorRefusesBadOnes) {
  // Theirs to ours: exactly the bytes put.
  const Record fromJs = make(keyA, "registro-desde-js");
  jsPut(DHTKey(fromJs.Name), RecordJSON(fromJs));
  auto got = ourGet(DHTKey(fromJs.Name));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(toText(*got), RecordJSON(fromJs));

  // Ours to theirs.
  const Record ours = make(keyB, "registro-de-korvel");
  auto put = io.Run(dht->PutValue(toBytes(DHTKey(ours.Name)), toBytes(RecordJSON(ours))), kQueryLimit);
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(jsGet(DHTKey(ours.Name)), RecordJSON(ours));

  // Each bad value sits under its own key, so nothing at all may be found.
  // jsHolds: js keeps it too (a JSON object named after its key), so our
  // lookup is offered it and must refuse it there as well.
  struct Bad {
    std::string what;
    std::string key;
    std::string value;
    std::string error;  // empty: any parse error
    bool jsHolds;
  };
  std::vector<Bad> cases;
  {
    Record r = make(keyA, "firma-alterada");
    auto signature = *util::Base64Decode(r.Signature);
    signature[0] ^= 0x01;
    r.Signature = util::Base64Encode(signature);
    cases.push_back({"tampered signature", DHTKey(r.Name), RecordJSON(r), "firma ed25519 inválida", true});
  }
  {
    Record r = make(keyA, "destino-cambiado");
    r.Target = "otro destino";
    cases.push_back({"target changed after signing", DHTKey(r.Name), RecordJSON(r), "firma ed25519 inválida", true});
  }
  {
    const Record r = make(keyA, "registro-ajeno");
    cases.push_back({"under another name's key", DHTKey("clave-ajena"), RecordJSON(r),
                     "la clave DHT no coincide con el nombre", false});
  }
  {
    Record r = make(keyA, "poco-trabajo");
    do ++r.Nonce;
    while (PowSatisfied(r.Name, r.Owner, r.Nonce, PoWBits(r.Name)));
    r = resigned(keyA, r);
    cases.push_back(
        {"too little proof of work", DHTKey(r.Name), RecordJSON(r), "prueba de trabajo insuficiente", true});
  }
  {
    Record r = make(keyA, "registro-caducado", 1, korvel::util::UnixNow() - 400 * kDaySeconds);
    r.Expires = korvel::util::UnixNow() - kDaySeconds;
    r = resigned(keyA, r);
    cases.push_back({"expired", DHTKey(r.Name), RecordJSON(r), "registro caducado", true});
  }
  {
    // Correct work and signature for the spelling with capitals.
    Record r = make(keyA, "casa-grande");
    r.Name = "Casa-Grande";
    r.Nonce = *SearchNonce(r.Name, r.Owner, PoWBits(r.Name));
    r = resigned(keyA, r);
    cases.push_back({"name not normalised", DHTKey(r.Name), RecordJSON(r), "nombre no normalizado", true});
  }
  cases.push_back({"not JSON", DHTKey("sin-json"), "esto no es JSON", "", false});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The value is wrong for the reason the case names, and for no other.
    auto checked = Validator().Validate(toBytes(c.key), toBytes(c.value));
    ASSERT_FALSE(checked);
    if (!c.error.empty()) {
      EXPECT_EQ(checked.error().message, c.error);
    }

    jsPut(c.key, c.value, false);
    if (c.jsHolds) {
      EXPECT_EQ(jsGet(c.key), c.value) << "js did not keep it, so our lookup was never offered it";
    }
    auto missing = ourGet(c.key);
    EXPECT_FALSE(missing) << "found " << toText(*missing);
  }
}

TEST_F(JsNamesTest, PrecedenceRuleDecidesBetweenRecordsJsPuts) {
  const std::int64_t now = korvel::util::UnixNow();
  struct Case {
    std::string what;
    Record first;  // put first
    Record second;
    bool secondWins;
  };
  std::vector<Case> cases;
  {
    const Record earlier = make(keyA, "primero-creado", 1, now - 7200);
    const Record later = make(keyB, "primero-creado", 1, now - 3600);
    cases.push_back({"other owner created later does not replace", earlier, later, false});
  }
  {
    const Record earlier = make(keyA, "creado-antes", 1, now - 7200);
    const Record later = make(keyB, "creado-antes", 1, now - 3600);
    cases.push_back({"other owner created earlier replaces", later, earlier, true});
  }
  {
    const Record seq1 = make(keyA, "secuencia-sube", 1, now - 3600);
    const Record seq2 = make(keyA, "secuencia-sube", 2, now - 3600, seq1.Nonce);
    cases.push_back({"same owner, higher seq replaces", seq1, seq2, true});
  }
  {
    const Record seq1 = make(keyA, "secuencia-baja", 1, now - 3600);
    const Record seq2 = make(keyA, "secuencia-baja", 2, now - 3600, seq1.Nonce);
    cases.push_back({"same owner, lower seq does not replace", seq2, seq1, false});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.first.Name, c.second.Name);
    const std::string key = DHTKey(c.first.Name);
    jsPut(key, RecordJSON(c.first));
    jsPut(key, RecordJSON(c.second));
    auto got = ourGet(key);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(toText(*got), RecordJSON(c.secondWins ? c.second : c.first));
  }
}

}  // namespace
}  // namespace korvel::names
