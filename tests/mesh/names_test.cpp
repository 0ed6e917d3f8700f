// Names between real korvel executables on loopback, driven through the
// portal's domain API: registration, renewal and resolution across the mesh,
// ownership, restarts, and hostile records from a raw peer.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "mesh/korvel_node.hpp"
#include "mesh/raw_peer.hpp"
#include "names/record.hpp"
#include "util/clock.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using korvel::testing::describe;
using korvel::testing::Korvel;
using korvel::testing::RawPeer;
using korvel::testing::Reply;
using korvel::testing::sendAndRead;
using korvel::testing::until;

// The node must speak this exact protocol and topic: with another spelling, ask gets no stream and
// JoinTopic finds no mesh peer before its time runs out.
constexpr const char* kNamesProtocol = "/korvel/nombres/1.0.0";
constexpr const char* kNamesTopic = "korvel/nombres/1";
// Registering includes a proof of work, so a request may run far longer than an ordinary API call
// before it answers.
constexpr auto kRegisterLimit = 60s;

// The node's record for name among its known (live) names.
std::optional<json::object> known(const Korvel& k, const std::string& name, const char* list = "known") {
  // The list argument picks which array of the reply to search, "known" or "mine". A failed
  // request and a missing name both give nullopt, which lets a polling caller simply try again.
  auto r = k.Get("/api/dominios");
  if (r.status != 200 || !r.body.is_object()) return std::nullopt;
  for (const auto& e : r.body.at(list).as_array()) {
    const auto& rec = e.at("record");
    if (rec.is_object() && rec.at("name") == name.c_str()) return rec.as_object();
  }
  return std::nullopt;
}

// Matches the exact seq, not "at least": a wait for seq 1 stops holding once the renewal to seq 2
// has arrived.
bool hasSeq(const Korvel& k, const std::string& name, std::int64_t seq) {
  auto r = known(k, name);
  return r && r->at("seq").to_number<std::int64_t>() == seq;
}

json::object registration(const std::string& name, const std::string& kind, const std::string& target) {
  json::object o;
  o["name"] = name;
  o["kind"] = kind;
  o["target"] = target;
  return o;
}

// Gives an empty string when the reply carries no error, so a request that unexpectedly succeeds
// shows up as a text mismatch rather than an exception.
std::string errorOf(const Reply& r) {
  if (!r.body.is_object() || !r.body.as_object().contains("error")) return "";
  return std::string(r.body.at("error").as_string());
}

// GoogleTest builds a new fixture for each test, so every test gets its own seed and its own set
// of nodes. SetUp starts only the seed; a test starts the members it needs.
class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(seed.Start({"-semilla"})) << seed.Log(); }

  // Started is not enough: true means the node also sees the seed within 30 seconds. It returns a
  // bool instead of asserting, so the caller can print the node's log.
  bool StartMember(Korvel& k) {
    if (!k.Start({"-semillas", seed.DialAddr()})) return false;
    return until([&] { return k.Sees(seed); }, 30s, {&seed, &k});
  }
  template <class Pred>
  bool Until(Pred pred, std::chrono::seconds limit, std::vector<Korvel*> pump) {
    // The list is taken by value and the seed is added here, so callers name only the other
    // running nodes.
    pump.push_back(&seed);
    return until(pred, limit, pump);
  }
  Reply Register(Korvel& k, const std::string& name, const std::string& kind, const std::string& target) {
    return k.Post("/api/dominios", registration(name, kind, target), kRegisterLimit);
  }
  // Only the name is sent; the node takes the rest from the record it already holds and raises seq
  // by one.
  Reply Renew(Korvel& k, const std::string& name) {
    json::object o;
    o["name"] = name;
    return k.Post("/api/dominios/renovar", o, kRegisterLimit);
  }
  // Ends the process but leaves its directory in place, so a later Start on the same object finds
  // the names it had stored.
  void Stop(Korvel& k) {
    k.proc->Signal(SIGTERM);
    k.proc->Wait(20s);
  }

  Korvel seed{"semilla"}, ana{"ana"}, bea{"bea"}, carla{"carla"};
};

TEST_F(NamesTest, ANameReachesANodeThatNeverMetItsOwnerAndStaysItsOwners) {
  ASSERT_TRUE(StartMember(ana)) << ana.Log();

  auto check = ana.Get("/api/dominios/comprobar?nombre=Jardines.korvel");
  ASSERT_EQ(check.status, 200u) << describe(check);
  EXPECT_EQ(check.body.at("nombre"), "jardines");
  EXPECT_EQ(check.body.at("disponible"), true) << describe(check);
  EXPECT_TRUE(check.body.at("errores").is_null());
  EXPECT_TRUE(check.body.at("registro").is_null());
  EXPECT_EQ(check.body.at("pow_bits"), 18);

  // Spaces, capitals, the suffix and the final dot all go, leaving "jardines". The target must
  // come through untouched, ampersand and accent included.
  auto made = Register(ana, " Jardines.KORVEL. ", "texto", "hola & adiós");
  ASSERT_EQ(made.status, 201u) << describe(made) << ana.Log();
  EXPECT_EQ(made.body.at("name"), "jardines");
  EXPECT_EQ(made.body.at("seq"), 1);
  EXPECT_EQ(made.body.at("host"), ana.id.c_str());
  // Kept for the comparison after ana is gone: the record carla resolves must still name the same
  // owner.
  const auto owner = made.body.at("owner");
  EXPECT_TRUE(ana.proc->WaitForErr("[dominios] jardines.korvel → texto:hola & adiós (seq 1, PoW ", 5s)) << ana.Log();

  auto renewed = Renew(ana, "jardines");
  ASSERT_EQ(renewed.status, 200u) << describe(renewed);
  EXPECT_EQ(renewed.body.at("seq"), 2);
  EXPECT_EQ(renewed.body.at("created"), made.body.at("created"));
  // Same nonce under a new seq: a renewal does not repeat the proof of work, which therefore
  // cannot depend on seq.
  EXPECT_EQ(renewed.body.at("nonce"), made.body.at("nonce"));
  // The seed must hold seq 2 before ana stops, or carla could find only the first version, or
  // nothing at all.
  ASSERT_TRUE(Until([&] { return hasSeq(seed, "jardines", 2); }, 20s, {&ana})) << seed.Log();

  // The owner leaves before the newcomer arrives: the seed, its DHT and its
  // store are all that is left of the name.
  Stop(ana);
  ASSERT_TRUE(StartMember(carla)) << carla.Log();
  auto resolved = carla.Get("/api/dominios/resolver?nombre=jardines.korvel");
  ASSERT_EQ(resolved.status, 200u) << describe(resolved) << carla.Log();
  EXPECT_EQ(resolved.body.at("seq"), 2);
  EXPECT_EQ(resolved.body.at("owner"), owner);
  EXPECT_EQ(resolved.body.at("target"), "hola & adiós");

  // A name held by another key is a conflict, 409, unlike the malformed or forbidden requests
  // below, which get 400.
  auto taken = Register(carla, "jardines", "texto", "mío");
  EXPECT_EQ(taken.status, 409u) << describe(taken);
  EXPECT_EQ(errorOf(taken), "el nombre ya pertenece a otra clave");
  check = carla.Get("/api/dominios/comprobar?nombre=jardines");
  EXPECT_EQ(check.body.at("disponible"), false) << describe(check);
  EXPECT_EQ(check.body.at("tuyo"), false);
  EXPECT_EQ(check.body.at("registro").at("seq"), 2);

  struct Refused {
    json::object body;
    const char* error;
  };
  // Each row is meant to fail for one reason. "x" is shorter than three characters, while
  // "otro-nombre" is a valid name, so only its kind can be at fault. Texts are compared whole, so
  // rewording a message in the node breaks its row.
  const std::vector<Refused> refused = {
      {registration("g00gle", "texto", "x"), "demasiado parecido a la marca protegida «google»"},
      {registration("tienda.com", "texto", "x"),
       "«.com» es una extensión oficial de Internet (lista IANA): un dominio Korvel con esa extensión nunca se "
       "abriría por la malla. Usa una extensión propia que no exista en Internet (p. ej. tienda.miweb o "
       "tienda.quintra) o tienda.korvel · «.com» is an official/reserved TLD; pick a custom one"},
      {registration("webmala", "web", "abc"), "para una web usa «Webs» → publicar"},
      {registration("x", "texto", "x"),
       "nombre inválido \"x\": usa 3-63 caracteres a-z, 0-9 y guiones internos (o un FQDN como midominio.quintra)"},
      {registration("otro-nombre", "raro", "x"), "tipo de registro desconocido \"raro\""},
  };
  for (const auto& r : refused) {
    auto reply = carla.Post("/api/dominios", r.body, kRegisterLimit);
    EXPECT_EQ(reply.status, 400u) << json::serialize(r.body) << ": " << describe(reply);
    EXPECT_EQ(errorOf(reply), r.error) << json::serialize(r.body);
  }
  auto renewForeign = Renew(carla, "jardines");
  EXPECT_EQ(renewForeign.status, 400u) << describe(renewForeign);
  EXPECT_EQ(errorOf(renewForeign), "ese nombre no es tuyo");

  auto unknown = carla.Get("/api/dominios/resolver?nombre=nadie-lo-tiene");
  EXPECT_EQ(unknown.status, 404u) << describe(unknown);
  EXPECT_EQ(errorOf(unknown), "nombre no encontrado en la red");
}

TEST_F(NamesTest, AStaleRecordLosesEverywhereAndARestartedNodeHasItsNamesAgain) {
  ASSERT_TRUE(StartMember(ana)) << ana.Log();
  ASSERT_TRUE(StartMember(bea)) << bea.Log();

  // A node record: a bare name would be a web domain with its site.
  auto made = Register(ana, "biblioteca", "nodo", "");
  ASSERT_EQ(made.status, 201u) << describe(made);
  EXPECT_EQ(made.body.at("kind"), "nodo");
  // The target was sent empty; for this kind the node fills in its own id.
  EXPECT_EQ(made.body.at("target"), ana.id.c_str());
  // Bea has to store seq 1 before she stops; without it she would bring no stale record back.
  ASSERT_TRUE(Until([&] { return hasSeq(bea, "biblioteca", 1); }, 20s, {&ana, &bea})) << bea.Log();

  // Bea is away while the name moves on; back, she takes the newer record
  // and her old one convinces nobody.
  Stop(bea);
  ASSERT_EQ(Renew(ana, "biblioteca").status, 200u);
  ASSERT_TRUE(Until([&] { return hasSeq(seed, "biblioteca", 2); }, 20s, {&ana}));
  ASSERT_TRUE(StartMember(bea)) << bea.Log();
  EXPECT_TRUE(Until([&] { return hasSeq(bea, "biblioteca", 2); }, 30s, {&ana, &bea})) << bea.Log();
  // Checked after bea has caught up, to show that her return with seq 1 rolled back neither the
  // seed nor the owner.
  EXPECT_TRUE(hasSeq(seed, "biblioteca", 2));
  EXPECT_TRUE(hasSeq(ana, "biblioteca", 2));

  // From its own store, at once.
  Stop(ana);
  // Start is called directly because StartMember would first wait for the seed, and by then the
  // record could have come from a peer instead of the store.
  ASSERT_TRUE(ana.Start({"-semillas", seed.DialAddr()})) << ana.Log();
  auto mine = known(ana, "biblioteca", "mine");
  ASSERT_TRUE(mine) << ana.Get("/api/dominios").body;
  EXPECT_EQ(mine->at("seq"), 2);

  // From its peers, when its store is gone.
  Stop(ana);
  // Removed only after the process has ended, since a running node could write the file again.
  std::filesystem::remove(ana.dir.path() / "nombres.json");
  ASSERT_TRUE(ana.Start({"-semillas", seed.DialAddr()})) << ana.Log();
  EXPECT_TRUE(Until([&] { return hasSeq(ana, "biblioteca", 2); }, 30s, {&ana, &bea})) << ana.Log();
}

// One exchange on the name protocol; the answer line parsed, or null when the
// node reset the stream without one.
json::value ask(RawPeer& raw, const Korvel& k, const std::string& line) {
  auto stream = raw.Open(k, kNamesProtocol);
  // A string is neither null nor an object, so a stream that never opened cannot pass for a
  // refusal or an answer.
  if (!stream) return json::value("no stream");
  auto end = raw.io.Run(sendAndRead(*stream, line + "\n"));
  if (end.received.empty()) return nullptr;
  boost::system::error_code ec;
  auto v = json::parse(end.received, ec);
  // An answer that is not valid JSON comes back as its raw text, which fails the callers' checks
  // and appears in their messages.
  return ec ? json::value(end.received) : v;
}

TEST_F(NamesTest, HostileRecordsAreRefusedStoredNowhereAndCostBoundedMemory) {
  ASSERT_TRUE(StartMember(ana)) << ana.Log();
  auto made = Register(ana, "honrado", "texto", "original");
  ASSERT_EQ(made.status, 201u) << describe(made);
  // A genuine record signed by ana; the tampered copies below and the gossiped lie all start from
  // it.
  auto good = names::RecordFromJSON(made.body);
  ASSERT_TRUE(good);
  ASSERT_TRUE(Until([&] { return known(seed, "honrado").has_value(); }, 20s, {&ana}));

  RawPeer raw;
  ASSERT_TRUE(raw.Connect(ana));
  const std::int64_t now = korvel::util::UnixNow();
  struct Tamper {
    // A plain function pointer takes only lambdas without captures, so the time is passed in as an
    // argument.
    void (*change)(names::Record&, std::int64_t now);
    const char* error;
  };
  // Changing any signed field also breaks the signature, so the expected texts fix the order of
  // the node's checks: fields and dates first, then proof of work, signature last. The changes to
  // seq (1 to 6) and to a short target pass everything before the signature, so neither is covered
  // by the proof of work.
  const std::vector<Tamper> tampered = {
      {[](names::Record& r, std::int64_t) { r.Name = "Honrado"; }, "nombre no normalizado"},
      {[](names::Record& r, std::int64_t) { r.Kind = "raro"; }, "tipo de registro desconocido \"raro\""},
      {[](names::Record& r, std::int64_t) { r.Target = std::string(1025, 'a'); }, "destino demasiado largo"},
      {[](names::Record& r, std::int64_t) { r.Seq = 0; }, "seq debe empezar en 1"},
      {[](names::Record& r, std::int64_t now) { r.Expires = now - 10; }, "registro caducado"},
      {[](names::Record& r, std::int64_t now) { r.Expires = now + 400 * 86400; }, "caducidad demasiado lejana"},
      {[](names::Record& r, std::int64_t now) { r.Created = now + 3600; }, "fecha de creación en el futuro"},
      {[](names::Record& r, std::int64_t) { r.Nonce += 1; }, "prueba de trabajo insuficiente"},
      {[](names::Record& r, std::int64_t) { r.Seq += 5; }, "firma ed25519 inválida"},
      {[](names::Record& r, std::int64_t) { r.Target = "falso"; }, "firma ed25519 inválida"},
  };
  for (const auto& t : tampered) {
    // A fresh copy each time, so one row's damage does not carry over and trigger an earlier check
    // in the next.
    names::Record r = *good;
    t.change(r, now);
    json::object put;
    put["op"] = "put";
    put["record"] = names::ToJSON(r);
    auto answer = ask(raw, ana, json::serialize(put));
    ASSERT_TRUE(answer.is_object()) << t.error << ": " << answer;
    // Indexing a mutable object inserts null for a missing key, so an answer without an error
    // fails the comparison instead of throwing.
    EXPECT_EQ(answer.as_object()["error"], t.error) << answer;
  }
  // Three levels of bad input: an invalid name in a well-formed request gets an empty object,
  // while broken JSON and a record of the wrong type get no answer at all.
  EXPECT_EQ(ask(raw, ana, R"({"op":"get","name":"No Válido!"})"), json::object());
  EXPECT_TRUE(ask(raw, ana, "{esto no es json").is_null());
  EXPECT_TRUE(ask(raw, ana, R"({"op":"put","record":"texto"})").is_null());
  auto got = ask(raw, ana, R"({"op":"get","name":"honrado.korvel"})");
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_EQ(got.at("record").at("target"), "original");

  // Sixteen mebibytes of records that are not: the node reads them within
  // its limits, answers with its own and stays small.
  const std::int64_t before = korvel::testing::MemoryOf(ana.proc->pid()).hwmKiB;
  // Each entry is 67 bytes, which makes about 250,000 of them. The loop leaves two bytes spare, so
  // that after the comma is dropped, the closing "]}" and the newline from ask still keep the line
  // under 16 MiB.
  std::string junk = R"({"op":"sync","records":[)";
  const std::string one = R"({"name":"basura","owner":"x","kind":"web","seq":1,"signature":"y"},)";
  while (junk.size() + one.size() + 2 < (16u << 20)) junk += one;
  // The last comma would make the whole line invalid JSON, and the node would drop it unparsed
  // instead of looking at the records.
  junk.pop_back();
  junk += "]}";
  auto synced = ask(raw, ana, junk);
  ASSERT_TRUE(synced.is_object()) << synced;
  // The one record is ana's own "honrado"; none of the garbage was taken in and sent back.
  EXPECT_EQ(synced.at("records").as_array().size(), 1u) << synced;
  const std::int64_t after = korvel::testing::MemoryOf(ana.proc->pid()).hwmKiB;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)  // sanitizers multiply memory
  // The limit is 256 MiB in KiB, sixteen times the size of the line sent.
  EXPECT_LT(after - before, 256 * 1024) << "peak grew from " << before << " KiB to " << after << " KiB";
#endif
  RecordProperty("garbage_sync_peak_growth_kib", static_cast<int>(after - before));

  // Gossip: a tampered record, then an honest one from another key; once the
  // honest one is everywhere the tampered one has been judged.
  ASSERT_TRUE(raw.JoinTopic(kNamesTopic));
  names::Record lie = *good;
  // Name, seq and proof of work stay valid and only the signature no longer fits, so nothing but
  // the signature check can stop it.
  lie.Target = "mentira";
  auto text = names::RecordJSON(lie);
  auto published = raw.io.Run(raw.topic->Publish(p2p::Bytes(text.begin(), text.end())));
  ASSERT_TRUE(published) << published.error().message;
  auto key = p2p::crypto::PrivateKey::GenerateEd25519();
  // A new key and a new name, so this record competes with nothing the nodes already hold.
  auto honest = names::NewSignedRecord(key, "testigo-honesto", "texto", "sí", 1, raw.ID(), now, std::nullopt);
  ASSERT_TRUE(honest) << honest.error().message;
  text = names::RecordJSON(*honest);
  published = raw.io.Run(raw.topic->Publish(p2p::Bytes(text.begin(), text.end())));
  ASSERT_TRUE(published) << published.error().message;
  // The raw peer dialled only ana, so looking at the seed as well shows what became of both
  // messages beyond the first node.
  for (auto* k : {&ana, &seed}) {
    EXPECT_TRUE(Until([&] { return known(*k, "testigo-honesto").has_value(); }, 20s, {&ana})) << k->alias;
    auto kept = known(*k, "honrado");
    ASSERT_TRUE(kept) << k->alias;
    EXPECT_EQ(kept->at("target"), "original") << k->alias;
    EXPECT_FALSE(known(*k, "basura")) << k->alias;
  }
}

}  // namespace
}  // namespace korvel
