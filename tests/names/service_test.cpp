// The name service without a network: registration, renewal and resolution
// against its own store, and the answers of the name protocol.
#include "names/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <thread>

#include <sys/resource.h>

#include "names/policy.hpp"
#include "support/alone_context.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"

namespace korvel::names {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// The key is generated once per run, so all records made here share one owner, which is not the
// owner of the service under test. Each call searches for its own nonce, so names of six letters
// or more keep it quick.
Record foreign(const std::string& name, const std::string& target = "ajeno") {
  static const auto key = p2p::crypto::PrivateKey::GenerateEd25519();
  auto r = NewSignedRecord(key, name, "texto", target, 1, "otro-nodo", korvel::util::UnixNow(), std::nullopt);
  EXPECT_TRUE(r) << r.error().message;
  return *r;
}

// CPU time the whole process has used.
std::chrono::milliseconds cpuUsed() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return std::chrono::milliseconds(t.tv_sec * 1000 + t.tv_usec / 1000); };
  // User and kernel time summed over all threads, so work left running in the background shows up
  // here even though no call is waiting for it.
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// op, given up after limit.
asio::awaitable<bool> finishesWithin(asio::awaitable<Result<Record>> op, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The operator || ends with whichever side finishes first and cancels the other. Index 0 is op,
  // so the result is true when op was in time and false when the timer ended it.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto winner = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return winner.index() == 0;
}

// Each test gets its own directory, node and service, so no record carries over between tests.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Service::Open(node, dir.path());
    ASSERT_TRUE(opened) << opened.error().message;
    service = std::move(*opened);
  }
  // Runs while service, node and directory still exist. Afterwards members go in reverse order of
  // declaration: the service first, then the node and directory it was opened with.
  void TearDown() override { node.Quiesce(); }
  // The request must be valid JSON, since json::parse throws otherwise. An empty optional means
  // the service found the request malformed.
  std::optional<json::value> answer(std::string_view request) { return service->Answer(json::parse(request)); }

  korvel::testing::TempDir dir;
  korvel::testing::Alone node;
  std::unique_ptr<Service> service;
};

TEST_F(ServiceTest, RegistersRenewsAndResolvesOwnNamesWithoutANetwork) {
  auto first = node.Run(service->RegisterName("Mi-Taller.korvel", "texto", "uno"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->Name, "mi-taller");
  EXPECT_EQ(first->Seq, 1u);
  EXPECT_EQ(first->Host, node.ID().ToBase58());
  EXPECT_EQ(first->Owner, service->Owner());
  EXPECT_TRUE(Verify(*first));
  // One event for the stored name, in its normalised form.
  EXPECT_EQ(node.Events(), std::vector<std::string>{"nombres mi-taller"});

  // Again: same creation date and nonce, the next Seq, the new target.
  auto second = node.Run(service->RegisterName("mi-taller", "texto", "dos"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->Seq, 2u);
  EXPECT_EQ(second->Created, first->Created);
  // The nonce depends only on name and owner, and neither has changed, so it stays valid and no
  // new search is needed.
  EXPECT_EQ(second->Nonce, first->Nonce);
  EXPECT_EQ(second->Target, "dos");

  // Renewing takes no target, so the last one registered must be carried over.
  auto renewed = node.Run(service->RenewName("mi-taller.korvel"));
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_EQ(renewed->Seq, 3u);
  EXPECT_EQ(renewed->Target, "dos");
  // Three versions were made, but the store keeps one entry per name, the newest.
  ASSERT_EQ(service->store().Mine().size(), 1u);
  EXPECT_EQ(*service->store().Mine()[0].record, *renewed);

  auto resolved = node.Run(service->Resolve(" MI-TALLER.korvel. "));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, *renewed);

  auto missing = node.Run(service->Resolve("nadie-lo-tiene"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "nombre no encontrado en la red");
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  auto bad = node.Run(service->Resolve("a"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("nombre inválido")) << bad.error().message;

  auto notMine = node.Run(service->RenewName("nadie-lo-tiene"));
  ASSERT_FALSE(notMine);
  EXPECT_EQ(notMine.error().message, "ese nombre no es tuyo");
}

TEST_F(ServiceTest, AnAbandonedOrClosedRegistrationStopsItsSearch) {
  using namespace std::chrono_literals;
  // Three letters need 24 bits: a search of about a second on every core,
  // given up after 20 ms. Unless it happened to finish, it must stop.
  (void)node.Run(finishesWithin(service->RegisterName("abc", "texto", "x"), 20ms));
  // Gives the workers time to notice the cancellation before the measuring starts.
  std::this_thread::sleep_for(100ms);
  const auto before = cpuUsed();
  std::this_thread::sleep_for(300ms);
  // A search still running would use about 300 ms on each core it occupies during the pause, so
  // 100 ms tells it apart from background noise.
  EXPECT_LT(cpuUsed() - before, 100ms) << "the search goes on after its caller left";

  service->Close();
  // A name that needs little work, so the refusal is due to Close and not to a long search being
  // cut short.
  auto closed = node.Run(service->RegisterName("otro-nombre", "texto", "x"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "registro cancelado");
}

TEST_F(ServiceTest, AForeignLiveNameCannotBeRegistered) {
  // An empty object is the answer to an accepted put; from here on the store holds a live record
  // of another key.
  ASSERT_EQ(answer(R"({"op":"put","record":)" + RecordJSON(foreign("ocupado")) + "}"), json::object());
  auto taken = node.Run(service->RegisterName("ocupado", "texto", "mío"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "el nombre ya pertenece a otra clave");
  EXPECT_EQ(taken.error().kind, ErrorKind::Conflict);
  // Holding a record of the name is not enough to renew it: its owner must be this service.
  EXPECT_FALSE(node.Run(service->RenewName("ocupado")));
}

TEST_F(ServiceTest, AnswersGetPutAndSync) {
  const Record a = foreign("primero");
  EXPECT_EQ(answer(R"({"op":"get","name":"primero"})"), json::object());
  EXPECT_EQ(answer(R"({"op":"put","record":)" + RecordJSON(a) + "}"), json::object());
  json::object withRecord;
  // The stored record comes back under "record". A get for an unknown or invalid name, or an
  // unknown operation, answers with an empty object instead.
  withRecord["record"] = ToJSON(a);
  EXPECT_EQ(answer(R"({"op":"get","name":"Primero.korvel"})"), withRecord);
  EXPECT_EQ(answer(R"({"op":"get","name":"no válido"})"), json::object());
  EXPECT_EQ(answer(R"({"op":"desconocida"})"), json::object());

  Record tampered = a;
  tampered.Target = "otro";
  json::object refused;
  refused["error"] = "firma ed25519 inválida";
  EXPECT_EQ(answer(R"({"op":"put","record":)" + RecordJSON(tampered) + "}"), refused);

  // Only the first 5000 offered records are looked at.
  const Record late = foreign("tardio");
  const Record inTime = foreign("a-tiempo");
  // Puts r behind "at" fillers, so its index is at. With 5000 it is record number 5001 and is
  // passed over; with 4999 it is number 5000, the last one read. The fillers carry only a name and
  // are not stored.
  auto offer = [](std::size_t at, const Record& r) {
    json::array records;
    for (std::size_t i = 0; i < at; ++i) records.push_back(json::object{{"name", "relleno"}});
    records.push_back(ToJSON(r));
    json::object q;
    q["op"] = "sync";
    q["records"] = std::move(records);
    return q;
  };
  auto synced = service->Answer(offer(5000, late));
  ASSERT_TRUE(synced);
  EXPECT_FALSE(service->store().Get("tardio"));
  synced = service->Answer(offer(4999, inTime));
  ASSERT_TRUE(synced);
  EXPECT_TRUE(service->store().Get("a-tiempo"));
  // The answer lists every live record, in name order.
  json::array all = {ToJSON(inTime), ToJSON(a)};
  EXPECT_EQ(synced->at("records"), all);
  // Only records that entered the store raise an event: the tampered one, the late one and the
  // fillers leave no trace.
  EXPECT_EQ(node.Events(), (std::vector<std::string>{"nombres primero", "nombres a-tiempo"}));

  // Wrong JSON types give no answer at all, unlike a well-formed request with an unknown
  // operation, which gets an empty object.
  for (const char* malformed : {"[]", R"({"op":1})", R"({"op":"get","name":7})", R"({"op":"put","record":"x"})",
                                R"({"op":"sync","records":{}})"})
    EXPECT_FALSE(answer(malformed)) << malformed;
}

}  // namespace
}  // namespace korvel::names
