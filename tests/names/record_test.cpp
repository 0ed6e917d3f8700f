/*
 * Checks signed name records through their whole life: the exact bytes that are signed, reading
 * them back from JSON, making them, verifying them, and choosing between rivals for one name. The
 * tests on real signatures share keys and nonces found once per run, since the proof of work is
 * the slow part. That work covers the name and the owner but no other field, so a test can take a
 * valid record, change a date, target or Seq, sign it again and keep the same nonce. Tests of
 * serialising and precedence need no valid signature and use hand-filled records instead.
 */
#include "names/record.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "names/policy.hpp"
#include "names/pow.hpp"
#include "util/clock.hpp"
#include "util/encoding.hpp"

namespace korvel::names {
namespace {

using p2p::crypto::PrivateKey;
using p2p::crypto::PublicKey;

// Long first labels need the least work (18 bits), which keeps making
// records here fast.
constexpr std::string_view kName = "registro-de-pruebas";
// Its first label also has six letters or more, so the second search in the fixture is as cheap as
// the first.
constexpr std::string_view kOtherName = "otro-registro";
constexpr std::int64_t kDay = 86400;
// A fixed "now" for VerifyAt, so that the tests at the edge of a limit are exact to the second and
// do not depend on the clock.
constexpr std::int64_t kT0 = 1'800'000'000;
const std::string kSiteHash(64, 'a');
const std::string kHost = "12D3KooWQfGkPUkoLDEeJE3H3ZTmu9BZvAdbJpmhha8WpjeSLKMM";

// The view points into the caller's text. A temporary such as signingBytes(r) may be passed only
// where the view is used within the same expression.
p2p::ByteView bytesOf(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
p2p::Bytes toBytes(std::string_view s) { return p2p::Bytes(s.begin(), s.end()); }

// GCC 12 warns about members left out of designated initialisers.
Record recordWith(const std::function<void(Record&)>& set) {
  // Fields that set leaves alone keep the defaults of Record, which is also what ParseRecord must
  // give for absent or null keys.
  Record r;
  set(r);
  return r;
}

// Success becomes the empty string, so one EXPECT_EQ covers both outcomes and prints the message
// when they differ.
std::string errorOf(const Result<void>& r) { return r ? std::string() : r.error().message; }

// Works on a copy, so callers must assign the result; the record passed in keeps its old
// signature.
Record sign(const PrivateKey& key, Record r) {
  // signingBytes writes the signature field as empty whatever it holds, so a record that was
  // already signed can be signed again after a change.
  r.Signature = util::Base64Encode(key.Sign(bytesOf(signingBytes(r))));
  return r;
}

// Walks upwards from the given nonce to the first one that fails. At 18 bits about one nonce in
// 262144 succeeds, so this nearly always stops at once.
std::uint64_t firstUnsatisfying(std::string_view name, std::string_view owner, std::uint64_t from) {
  while (PowSatisfied(name, owner, from, PoWBits(name))) ++from;
  return from;
}

// A key with the nonces its records need, found once for the whole binary.
struct Signer {
  PrivateKey key;
  // Base64 of the marshalled public key, as it stands in Record::Owner. It is part of the hashed
  // input, so the nonces below hold for this owner only.
  std::string owner;
  std::uint64_t nonce = 0;       // for kName
  // Filled in for A alone; in B it stays 0.
  std::uint64_t otherNonce = 0;  // for kOtherName

  // A valid record for kName at time t, made by hand so tests can set any field.
  Record At(std::int64_t t, std::uint64_t seq = 1) const {
    // Created an hour before t and expiring 300 days after it, inside every date limit, so a test
    // that changes one field breaks just the rule it means to break.
    return sign(key, Record{.Name = std::string(kName),
                            .Owner = owner,
                            .Kind = "web",
                            .Target = kSiteHash,
                            .Host = kHost,
                            .Seq = seq,
                            .Created = t - 3600,
                            .Expires = t + 300 * kDay,
                            .Nonce = nonce,
                            .Signature = ""});
  }
};

// Holds the made record and both signers in static members, built once before the first test and
// shared read-only through the accessors. Tests copy what they want to change.
class RecordTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Fixed seeds give the same keys on each run, and with them the same nonces and the same
    // amount of search.
    auto keyA = *PrivateKey::Ed25519FromSeed(p2p::Bytes(32, 1));
    // The name is given with spaces, capitals, suffix and final dot on purpose, to be normalised.
    // Created lies 60 seconds back so that a test can tell whether the expiry is counted from it
    // or from the clock.
    made_ = new Result<Record>(NewSignedRecord(keyA, " Registro-De-Pruebas.KORVEL. ", "web", kSiteHash, 1, kHost,
                                               korvel::util::UnixNow() - 60, std::nullopt));
    // Without a record there is no owner or nonce to copy. Leaving a_ null lets SetUp fail each
    // test with the reason instead of crashing here.
    if (!*made_) return;
    a_ = new Signer{keyA, (*made_)->Owner, (*made_)->Nonce};
    // The name is hashed too, so the nonce found for kName is no use for this one.
    a_->otherNonce = *SearchNonce(kOtherName, a_->owner, PoWBits(kOtherName));
    auto keyB = *PrivateKey::Ed25519FromSeed(p2p::Bytes(32, 2));
    const std::string ownerB = *OwnerString(keyB.Public());
    // B needs a search of its own for the same name, because the owner enters the hash.
    b_ = new Signer{keyB, ownerB, *SearchNonce(kName, ownerB, PoWBits(kName))};
  }
  // After a failed set-up a_ and b_ are still null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete made_;
    delete a_;
    delete b_;
  }
  void SetUp() override {
    // a_ is null only when made_ holds an error, so reading error() in the message is valid
    // whenever the message is built.
    ASSERT_TRUE(a_ != nullptr) << "the fixture record could not be made: " << made_->error().message;
  }
  // The first star follows the pointer, the second opens the Result; both hold once SetUp has
  // passed.
  static const Record& made() { return **made_; }
  static const Signer& A() { return *a_; }
  static const Signer& B() { return *b_; }

 private:
  static inline Result<Record>* made_ = nullptr;
  static inline Signer* a_ = nullptr;
  static inline Signer* b_ = nullptr;
};

TEST(RecordPoWBitsTest, ByLengthOfTheFirstLabel) {
  // Only the text before the first dot counts: up to three letters cost 24 bits, four 22, five 20,
  // six or more 18. So "midominio.quintra" needs 18, but "x.midominio.quintra" needs 24 for its
  // single "x".
  const std::pair<std::string_view, int> cases[] = {
      {"abc", 24},
      {"ab.quintra", 24},
      {"casa", 22},
      {"casa.quintra", 22},
      {"perro", 20},
      {"perros", 18},
      {"midominio.quintra", 18},
      {"x.midominio.quintra", 24},
  };
  for (const auto& [name, bits] : cases) EXPECT_EQ(PoWBits(name), bits) << name;
}

// ---- the signed form ----

Record fixtureRecord(std::string target) {
  // Serialising checks neither work nor signature, so these values need not belong together.
  return Record{.Name = "casa",
                .Owner = "T3duZXI=",
                .Kind = "texto",
                .Target = std::move(target),
                .Host = "12D3KooWHost",
                .Seq = 1,
                .Created = 1700000000,
                .Expires = 1731536000,
                .Nonce = 42,
                .Signature = "c2lnbmF0dXJh"};
}

// The signature covers these bytes, so a change in field order, escaping or number format would
// make records signed before it fail to verify. Hence whole texts are compared, not parsed
// objects.
TEST(RecordJSONTest, SigningBytesAreExact) {
  struct Case {
    const char* label;
    Record record;
    std::string_view expected;
  };
  // Both ends of the number fields: 18446744073709551615 has more digits than a double can hold,
  // so it must be written as an integer, and Created must keep its minus sign.
  Record extremes = fixtureRecord("");
  extremes.Seq = std::numeric_limits<std::uint64_t>::max();
  extremes.Nonce = std::numeric_limits<std::uint64_t>::max();
  extremes.Created = -1;
  extremes.Expires = std::numeric_limits<std::int64_t>::max();
  extremes.Kind.clear();
  const Case cases[] = {
      {"ampersand", fixtureRecord("a&b"),
       R"(korvel-record-v1
{"name":"casa","owner":"T3duZXI=","kind":"texto","target":"a\u0026b","host":"12D3KooWHost","seq":1,"created":1700000000,"expires":1731536000,"nonce":42,"signature":""})"},
      {"non-ASCII stays literal", fixtureRecord("ñandú €"),
       R"(korvel-record-v1
{"name":"casa","owner":"T3duZXI=","kind":"texto","target":"ñandú €","host":"12D3KooWHost","seq":1,"created":1700000000,"expires":1731536000,"nonce":42,"signature":""})"},
      {"invalid UTF-8",
       fixtureRecord("a\xff\xfe"
                     "b"),
       R"(korvel-record-v1
{"name":"casa","owner":"T3duZXI=","kind":"texto","target":"a\ufffd\ufffdb","host":"12D3KooWHost","seq":1,"created":1700000000,"expires":1731536000,"nonce":42,"signature":""})"},
      {"quote and backslash", fixtureRecord(R"(di "hola" \ adiós)"),
       R"(korvel-record-v1
{"name":"casa","owner":"T3duZXI=","kind":"texto","target":"di \"hola\" \\ adiós","host":"12D3KooWHost","seq":1,"created":1700000000,"expires":1731536000,"nonce":42,"signature":""})"},
      {"controls and markup", fixtureRecord("<b>\n\t\x01\xE2\x80\xA8"),
       R"(korvel-record-v1
{"name":"casa","owner":"T3duZXI=","kind":"texto","target":"\u003cb\u003e\n\t\u0001\u2028","host":"12D3KooWHost","seq":1,"created":1700000000,"expires":1731536000,"nonce":42,"signature":""})"},
      {"empty texts and extreme numbers", extremes,
       R"(korvel-record-v1
{"name":"casa","owner":"T3duZXI=","kind":"","target":"","host":"12D3KooWHost","seq":18446744073709551615,"created":-1,"expires":9223372036854775807,"nonce":18446744073709551615,"signature":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signingBytes(c.record), c.expected) << c.label;
    // The wire form is the same object with the signature filled in.
    std::string wire(c.expected.substr(kSigningPrefix.size()));
    // The text ends in "" followed by a brace, so two characters before the end is the gap between
    // the quotes. Base64 has no character that needs escaping, so it goes in unchanged.
    wire.insert(wire.size() - 2, c.record.Signature);
    EXPECT_EQ(RecordJSON(c.record), wire) << c.label;
  }
}

// Keys match in any case, unknown keys are ignored, null leaves the default and the last of two
// equal keys wins. A value of the wrong type refuses the whole record.
TEST(RecordJSONTest, ParseReadsWhatItCanAndRefusesWrongTypes) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: parses
    Record expected = {};
  };
  // The number limits differ by field: nonce takes the full unsigned range up to
  // 18446744073709551615, while created refuses 9223372036854775808, one more than a signed 64-bit
  // integer can hold.
  const Case cases[] = {
      {R"({"name":"casa","seq":1})", "", recordWith([](Record& r) {
         r.Name = "casa";
         r.Seq = 1;
       })},
      {R"({"NAME":"casa","Seq":2,"extra":[1,{"a":null}],"owner":null})", "", recordWith([](Record& r) {
         r.Name = "casa";
         r.Seq = 2;
       })},
      {R"({"name":"a","name":"b"})", "", recordWith([](Record& r) { r.Name = "b"; })},
      {R"({"nonce":18446744073709551615,"created":-5})", "", recordWith([](Record& r) {
         r.Created = -5;
         r.Nonce = std::numeric_limits<std::uint64_t>::max();
       })},
      {"[]", "se esperaba un objeto JSON"},
      {R"({"seq":-1})", "el campo «seq» del registro debe ser un entero sin signo"},
      {R"({"nonce":1.5})", "el campo «nonce» del registro debe ser un entero sin signo"},
      {R"({"created":9223372036854775808})", "el campo «created» del registro debe ser un entero"},
      {R"({"expires":"1"})", "el campo «expires» del registro debe ser un entero"},
      {R"({"kind":5})", "el campo «kind» del registro debe ser texto"},
  };
  for (const auto& c : cases) {
    auto r = ParseRecord(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, c.expected) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
  EXPECT_FALSE(ParseRecord(R"({"name":"casa")"));
  // Spaces alone are not JSON either, so getting the size message shows that the length is checked
  // before parsing.
  EXPECT_EQ(ParseRecord(std::string(kMaxRecordJSONBytes + 1, ' ')).error().message, "registro demasiado grande");
}

// ---- making ----

TEST_F(RecordTest, MadeRecordIsNormalisedAndVerifies) {
  const Record& r = made();
  EXPECT_EQ(r.Name, kName);
  // A marshalled Ed25519 key is 4 bytes of framing and 32 of key; 36 bytes in Base64 give 36 / 3 *
  // 4 = 48 characters, without padding.
  EXPECT_EQ(r.Owner.size(), 48u);
  auto owner = PublicKey::Unmarshal(*util::Base64Decode(r.Owner));
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, A().key.Public());
  // The record was created 60 seconds in the past, so an expiry counted from Created would miss by
  // at least 60. The tolerance of 30 accepts only one counted from the moment of making, and
  // leaves time for the searches in between.
  EXPECT_NEAR(static_cast<double>(r.Expires - korvel::util::UnixNow()), static_cast<double>(kRecordLifetimeSeconds),
              30);
  EXPECT_EQ(errorOf(Verify(r)), "");
  // The wire form carries it whole.
  auto back = ParseRecord(RecordJSON(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

// The hint is checked on its own, outside the search, so the counter of tried hashes stays at
// zero.
TEST_F(RecordTest, ValidNonceHintSkipsTheSearch) {
  std::atomic<std::uint64_t> tried{0};
  auto r = NewSignedRecord(A().key, kName, "texto", "hola", 2, kHost, made().Created, A().nonce, {.tried = &tried});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(tried.load(), 0u);
  EXPECT_EQ(r->Nonce, A().nonce);
  EXPECT_EQ(r->Seq, 2u);
  EXPECT_EQ(errorOf(Verify(*r)), "");
}

TEST_F(RecordTest, InvalidNonceHintSearchesFromZero) {
  // Starting above the known nonce gives a hint that is both wrong and larger than the answer; a
  // search that went on from the hint could not come back to it.
  const std::uint64_t badHint = firstUnsatisfying(kName, A().owner, A().nonce + 1);
  std::atomic<std::uint64_t> tried{0};
  auto r =
      NewSignedRecord(A().key, kName, "web", kSiteHash, 1, kHost, korvel::util::UnixNow(), badHint, {.tried = &tried});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Nonce, A().nonce);  // the smallest, below the hint
  // Reaching nonce n from zero means trying n + 1 hashes at least; several threads may try more.
  EXPECT_GT(tried.load(), A().nonce);
}

// Name, kind and Seq are checked before the search. The shared counter, still zero after three
// refusals, proves that no hashing was spent on them.
TEST_F(RecordTest, MakingFailsBeforeAnyWork) {
  std::atomic<std::uint64_t> tried{0};
  const PowSearch search{.tried = &tried};
  auto badName = NewSignedRecord(A().key, "ab", "web", "", 1, kHost, korvel::util::UnixNow(), std::nullopt, search);
  ASSERT_FALSE(badName);
  // The message is taken from NormalizeName, so rewording it there does not break this test.
  EXPECT_EQ(badName.error().message, NormalizeName("ab").error().message);
  auto badKind = NewSignedRecord(A().key, kName, "nada", "", 1, kHost, korvel::util::UnixNow(), std::nullopt, search);
  ASSERT_FALSE(badKind);
  EXPECT_EQ(badKind.error().message, R"(tipo de registro desconocido "nada")");
  auto seqZero = NewSignedRecord(A().key, kName, "web", "", 0, kHost, korvel::util::UnixNow(), std::nullopt, search);
  ASSERT_FALSE(seqZero);
  EXPECT_EQ(seqZero.error().message, "seq debe empezar en 1");
  EXPECT_EQ(tried.load(), 0u);

  // The flag is already set when the call starts, and no hint is given, so the record can only
  // come from a search that gives up at once.
  std::atomic<bool> cancel{true};
  auto cancelled =
      NewSignedRecord(A().key, kName, "web", "", 1, kHost, korvel::util::UnixNow(), std::nullopt, {.cancel = &cancel});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "búsqueda de prueba de trabajo cancelada");
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Unavailable);
}

// ---- verifying ----

TEST_F(RecordTest, VerifyAtRefusesInOrder) {
  struct Case {
    const char* label;
    std::function<void(Record&)> change;
    std::string_view error;  // empty: verifies
    bool resign = true;
  };
  // A day under the 366-day limit, so the cases that move Created are not refused for their
  // expiry.
  const std::int64_t year = 365 * kDay;
  // Checks run in this order: name, kind, lengths, Seq, dates, work, signature. Cases that break
  // two rules pin that order by expecting the message of the earlier one. Pairs such as 1024 and
  // 1025 show that each limit itself is still accepted.
  const Case cases[] = {
      {"valid", [](Record&) {}, ""},
      {"capital letter", [](Record& r) { r.Name = "Registro-de-pruebas"; }, "nombre no normalizado"},
      {"long form", [](Record& r) { r.Name += ".korvel"; }, "nombre no normalizado"},
      {"name before kind",
       [](Record& r) {
         r.Name = "Casa";
         r.Kind = "nada";
       },
       "nombre no normalizado"},
      {"kind before length",
       [](Record& r) {
         r.Kind = "nada";
         r.Target.assign(2000, 'x');
       },
       R"(tipo de registro desconocido "nada")"},
      {"target 1024", [](Record& r) { r.Target.assign(1024, 'x'); }, ""},
      {"target 1025", [](Record& r) { r.Target.assign(1025, 'x'); }, "destino demasiado largo"},
      {"host 128", [](Record& r) { r.Host.assign(128, 'x'); }, ""},
      {"host 129", [](Record& r) { r.Host.assign(129, 'x'); }, "destino demasiado largo"},
      {"seq 0 before dates",
       [](Record& r) {
         // The expiry is past as well, so this message shows that Seq is looked at before the
         // dates.
         r.Seq = 0;
         r.Expires = kT0 - 1000;
       },
       "seq debe empezar en 1"},
      {"expires at t", [](Record& r) { r.Expires = kT0; }, ""},
      {"expired a second ago", [](Record& r) { r.Expires = kT0 - 1; }, "registro caducado"},
      {"366 days ahead", [](Record& r) { r.Expires = kT0 + 366 * kDay; }, ""},
      {"366 days and a second", [](Record& r) { r.Expires = kT0 + 366 * kDay + 1; }, "caducidad demasiado lejana"},
      {"367 days", [](Record& r) { r.Expires = kT0 + 367 * kDay; }, "caducidad demasiado lejana"},
      {"created 10 minutes ahead",
       [=](Record& r) {
         // A creation date may run ahead of the verifier's clock by 600 seconds, that value
         // included; the next case, at 601, is refused.
         r.Created = kT0 + 600;
         r.Expires = kT0 + year;
       },
       ""},
      {"created 601 s ahead",
       [=](Record& r) {
         r.Created = kT0 + 601;
         r.Expires = kT0 + year;
       },
       "fecha de creación en el futuro"},
      {"created 11 minutes ahead",
       [=](Record& r) {
         r.Created = kT0 + 660;
         r.Expires = kT0 + year;
       },
       "fecha de creación en el futuro"},
      {"expires before created",
       [](Record& r) {
         // Created is within the 600 seconds allowed ahead and Expires has not passed yet, so only
         // their order relative to each other is wrong.
         r.Created = kT0 + 300;
         r.Expires = kT0 + 100;
       },
       "fechas incoherentes"},
      {"too little work", [](Record& r) { r.Nonce = firstUnsatisfying(r.Name, r.Owner, 0); },
       "prueba de trabajo insuficiente"},
      {"changed after signing", [](Record& r) { r.Target = "otro"; }, "firma ed25519 inválida", false},
      {"signed by another key", [](Record& r) { r.Signature = sign(B().key, r).Signature; }, "firma ed25519 inválida",
       false},
      {"empty signature", [](Record& r) { r.Signature.clear(); }, "firma ed25519 inválida", false},
      {"signature not Base64", [](Record& r) { r.Signature = "no*base64"; }, "base64 inválido", false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh record, so changes do not add up.
    Record r = A().At(kT0);
    c.change(r);
    // Signing again makes the changed field the only fault. Cases about the signature itself skip
    // this, or it would be repaired.
    if (c.resign) r = sign(A().key, r);
    EXPECT_EQ(errorOf(VerifyAt(r, kT0)), c.error) << c.label;
  }
}

TEST_F(RecordTest, OwnerMustBeAnEd25519Key) {
  const p2p::Bytes garbage = {0xff, 0x01, 0x02};
  // Three stages of reading the owner: not Base64, Base64 of bytes that are no key, and a
  // well-formed key of another type.
  const struct {
    std::string owner;
    std::string error;
  } cases[] = {
      {"no es base64", "base64 inválido"},
      {util::Base64Encode(garbage), PublicKey::Unmarshal(garbage).error().message},
      {util::Base64Encode(PublicKey(p2p::crypto::KeyType::Secp256k1, p2p::Bytes(33, 2)).Marshal()),
       "sólo se aceptan claves ed25519"},
  };
  for (const auto& c : cases) {
    Record r = A().At(kT0);
    r.Owner = c.owner;
    r.Nonce = *SearchNonce(r.Name, r.Owner, PoWBits(r.Name));  // so that the key check is reached
    EXPECT_EQ(errorOf(VerifyAt(sign(A().key, r), kT0)), c.error) << c.owner;
  }
}

// A verifier that re-serialises "&" literally signs over other bytes.
TEST_F(RecordTest, AmpersandIsSignedEscaped) {
  Record r = A().At(kT0);
  r.Target = "https://x.example/?a=1&b=2";
  r = sign(A().key, r);
  EXPECT_EQ(errorOf(VerifyAt(r, kT0)), "");

  std::string literal = signingBytes(r);
  const auto at = literal.find("\\u0026");
  ASSERT_NE(at, std::string::npos);
  literal.replace(at, 6, "&");
  // Signed with the right key, so the refusal comes from the differing bytes alone.
  r.Signature = util::Base64Encode(A().key.Sign(bytesOf(literal)));
  EXPECT_EQ(errorOf(VerifyAt(r, kT0)), "firma ed25519 inválida");
}

// ---- precedence and the DHT ----

TEST(RecordPrecedenceTest, Rule) {
  // TakesPrecedence compares fields without verifying, so short made-up owners and signatures are
  // enough.
  auto rec = [](std::string owner, std::uint64_t seq, std::int64_t created, std::string sig) {
    return recordWith([&](Record& r) {
      r.Name = "casa";
      r.Owner = owner;
      r.Seq = seq;
      r.Created = created;
      r.Signature = sig;
    });
  };
  // Between records of one owner only Seq decides: with equal Seq neither wins, even if dates and
  // signatures differ. Between owners Seq is ignored, so 9 loses to 1 when the 1 was created
  // earlier; on equal dates the smaller signature text wins, "Ab" before "Ac".
  const struct {
    const char* label;
    Record a, b;
    bool aWins, bWins;
  } cases[] = {
      {"same owner, higher seq", rec("A", 2, 200, "x"), rec("A", 1, 100, "y"), true, false},
      {"same owner, equal seq", rec("A", 1, 100, "x"), rec("A", 1, 50, "a"), false, false},
      {"other owners, earlier created", rec("A", 1, 100, "z"), rec("B", 9, 200, "a"), true, false},
      {"other owners, same created, smaller signature", rec("A", 1, 100, "Ab"), rec("B", 1, 100, "Ac"), true, false},
      {"equal records", rec("A", 1, 100, "x"), rec("A", 1, 100, "x"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TakesPrecedence(c.a, c.b), c.aWins) << c.label;
    // Asked both ways round, because a tie must be false in both directions, not a win for
    // whichever comes first.
    EXPECT_EQ(TakesPrecedence(c.b, c.a), c.bWins) << c.label;
  }
}

TEST_F(RecordTest, DecodeChecksKeyAndVerifies) {
  const std::string key = DHTKey(kName);
  EXPECT_EQ(key, "/korvel/registro-de-pruebas");
  // Built around the real clock, since decode and Validator take no time argument, unlike
  // VerifyAt.
  const Record good = A().At(korvel::util::UnixNow());
  // Two levels of failure: the outer result fails for bad JSON or a key of another name, while a
  // record that parses but does not verify comes back with the reason in verified.
  auto d = decode(key, RecordJSON(good));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->record, good);
  EXPECT_EQ(errorOf(d->verified), "");

  Record tampered = good;
  tampered.Target = "otro";
  d = decode(key, RecordJSON(tampered));
  ASSERT_TRUE(d);  // parses, but does not verify
  EXPECT_EQ(errorOf(d->verified), "firma ed25519 inválida");

  EXPECT_EQ(decode(DHTKey(kOtherName), RecordJSON(good)).error().message, "la clave DHT no coincide con el nombre");
  EXPECT_FALSE(decode(key, "{"));

  // Validator folds both levels into one result, with the same messages.
  const Validator v;
  EXPECT_TRUE(v.Validate(bytesOf(key), toBytes(RecordJSON(good))));
  EXPECT_EQ(v.Validate(bytesOf(key), toBytes(RecordJSON(tampered))).error().message, "firma ed25519 inválida");
  EXPECT_EQ(v.Validate(bytesOf(DHTKey(kOtherName)), toBytes(RecordJSON(good))).error().message,
            "la clave DHT no coincide con el nombre");
}

TEST_F(RecordTest, SelectKeepsTheRecordThatTakesPrecedence) {
  const std::int64_t now = korvel::util::UnixNow();
  const std::string key = DHTKey(kName);
  auto value = [](const Record& r) { return toBytes(RecordJSON(r)); };

  Record older = A().At(now);
  // Two hours back, against the one hour of At, so it beats B's record on Created.
  older.Created = now - 7200;
  older = sign(A().key, older);
  const Record newer = B().At(now);  // created an hour ago
  const Record sameTimeA = A().At(now), sameTimeB = B().At(now);
  // Which signature sorts first depends on the bytes signed at this moment, so the expected index
  // is worked out rather than written down.
  const std::size_t smallerSig = sameTimeA.Signature < sameTimeB.Signature ? 0 : 1;
  const Record seq2 = A().At(now, 2);
  // Copied from the older record and given a high Seq without a new signature: it would win if
  // values were compared before being verified.
  Record tampered = older;
  tampered.Seq = 7;
  // Valid in itself, and older than everything else, but under the wrong key.
  Record otherName = A().At(now);
  otherName.Name = kOtherName;
  otherName.Nonce = A().otherNonce;
  otherName.Created = now - 30 * kDay;
  otherName = sign(A().key, otherName);
  // Must verify by itself, so that Select can be refusing it only for its name, which does not fit
  // the key.
  ASSERT_EQ(errorOf(Verify(otherName)), "");

  const struct {
    const char* label;
    std::vector<p2p::Bytes> values;
    // Index into values, counted over the refused ones too: in the last case the only usable
    // record is at 3.
    std::size_t best;
  } cases[] = {
      {"other owners: earlier created, second", {value(newer), value(older)}, 1},
      {"other owners: earlier created, first", {value(older), value(newer)}, 0},
      {"other owners, same created: smaller signature", {value(sameTimeA), value(sameTimeB)}, smallerSig},
      {"same owner: higher seq, second", {value(sameTimeA), value(seq2)}, 1},
      {"same owner: higher seq, first", {value(seq2), value(sameTimeA)}, 0},
      {"equal values: the first stays", {value(newer), value(newer)}, 0},
      {"refused values skipped", {toBytes("{"), value(tampered), value(otherName), value(newer)}, 3},
  };
  const Validator v;
  for (const auto& c : cases) {
    auto best = v.Select(bytesOf(key), c.values);
    ASSERT_TRUE(best) << c.label << ": " << best.error().message;
    EXPECT_EQ(*best, c.best) << c.label;
  }
  // With nothing usable left Select returns an error, not index 0.
  const std::vector<p2p::Bytes> none = {toBytes("{"), value(tampered), value(otherName)};
  EXPECT_EQ(v.Select(bytesOf(key), none).error().message, "ningún registro válido");
}

}  // namespace
}  // namespace korvel::names
