// The name store: who may take or move a name, what expiry hides, and the
// file that carries it all across restarts.
#include "names/store.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/json.hpp>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/state_file.hpp"

namespace korvel::names {
namespace {

using korvel::testing::TempDir;
namespace fs = std::filesystem;
using p2p::crypto::PrivateKey;

constexpr std::int64_t kDay = 86400;
// These texts are compared word for word with the store's own messages, so a change of wording
// there must be made here too.
constexpr const char* kNotMine = "no tienes ese dominio en este nodo";
constexpr const char* kFull = "almacén de nombres lleno";

// Counts the saves of one file: every save ends in a rename onto it. The
// renames away from the temporary name are watched too, only so that the
// kernel cannot merge back-to-back identical events into one.
class SaveCounter {
 public:
  // Inotify reports names relative to the watched directory, so only the last path component is
  // kept. The directory must exist by now, and saves made before construction are not counted.
  explicit SaveCounter(const fs::path& file) : name_(file.filename().string()) {
    // Non-blocking, so that the read in count() fails on an empty queue and ends the loop instead
    // of hanging the test.
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_FROM | IN_MOVED_TO) < 0)
      throw std::runtime_error("inotify");
  }
  ~SaveCounter() { ::close(fd_); }
  SaveCounter(const SaveCounter&) = delete;
  SaveCounter& operator=(const SaveCounter&) = delete;

  // Drains the queued events and returns the total since construction, not since the last call. A
  // test that expects no further save therefore asks for the same number again.
  int count() {
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        // A name is present only when len is above zero. It is padded with null bytes, so it is
        // compared as a C string.
        if ((ev->mask & IN_MOVED_TO) != 0 && ev->len > 0 && name_ == ev->name) ++count_;
        // Records vary in size: len covers the name with its padding, so this lands exactly on the
        // next header.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return count_;
  }

 private:
  std::string name_;
  int fd_ = -1;
  int count_ = 0;
};

// The hint goes straight to NewSignedRecord; Signed passes the nonce of an earlier record with the
// same key and name. Failure throws because a gtest ASSERT cannot be used in a function that
// returns a value.
Record sign(const PrivateKey& key, std::string_view name, std::uint64_t seq, std::int64_t created,
            std::optional<std::uint64_t> hint = std::nullopt) {
  auto r = NewSignedRecord(key, name, "web", "objetivo", seq, "12D3KooWprueba", created, hint);
  if (!r) throw std::runtime_error(r.error().message);
  return *r;
}

// Signed once for the whole binary: the proof of work is the slow part.
// Names have long first labels so that each search is short.
struct Signed {
  // Members are initialised in the order they are declared: the keys and created must stay above
  // the records signed with them, and a1 and bLater above the records that borrow their nonce.
  PrivateKey mineKey = PrivateKey::GenerateEd25519();
  PrivateKey otherKey = PrivateKey::GenerateEd25519();
  std::int64_t created = std::time(nullptr) - 3600;
  // "jardines": ours at seq 1 and 2; another key's created later, earlier
  // and in the same second.
  Record a1 = sign(mineKey, "jardines", 1, created);
  Record a2 = sign(mineKey, "jardines", 2, created, a1.Nonce);
  Record bLater = sign(otherKey, "jardines", 1, created + 100);
  Record bEarlier = sign(otherKey, "jardines", 1, created - 100, bLater.Nonce);
  Record bSame = sign(otherKey, "jardines", 1, created, bLater.Nonce);
  Record mine2 = sign(mineKey, "biblioteca", 1, created);
  Record other2 = sign(otherKey, "almacenes", 1, created);
};

// Built on the first call and shared by the tests in this binary, so the records are const and a
// test that needs a variant changes its own copy.
const Signed& S() {
  static const Signed s;
  return s;
}

// Folds the three outcomes into one string, so that a table of cases can hold the expected result
// as plain text.
std::string show(const Result<bool>& r) { return r ? (*r ? "changed" : "unchanged") : r.error().message; }

// A copy that expires at the given second; only a file can carry it, since
// its signature no longer holds.
Record expiringAt(Record r, std::int64_t expires, std::string name = "") {
  // A new name lets one signed record stand in for several entries, as the prune test does with
  // three.
  if (!name.empty()) r.Name = std::move(name);
  r.Expires = expires;
  // Created moves along with Expires, so the copy still spans exactly one record lifetime.
  r.Created = expires - kRecordLifetimeSeconds;
  return r;
}

// Keeps the order of the entries, so comparing the result also checks the sorting. Entries with a
// null record must not be passed in.
std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.record->Name);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / kStoreFile; }

  // The clock reads clock_ through this, so a test moves the store's time just by assigning to
  // clock_. The store must not outlive the fixture.
  std::unique_ptr<Store> open() {
    auto s = Store::Open(file());
    if (!s) throw std::runtime_error(s.error().message);
    (*s)->SetClock([this] { return clock_; });
    return std::move(*s);
  }

  // Writes the file directly, bypassing Accept, so that expired or unsigned records can get into a
  // store. Call it before open(). It replaces the whole file, and it takes each key from the
  // record, so a null record needs another way in.
  void seed(const std::vector<Entry>& entries) {
    boost::json::object o;
    for (const auto& e : entries) o[e.record->Name] = ToJSON(e);
    ASSERT_TRUE(util::SaveStateFile(file(), o));
  }

  TempDir dir_;
  // Equals the time at which the shared records were signed, since created lies 3600 seconds
  // before that.
  std::int64_t clock_ = S().created + 3600;
};

TEST_F(StoreTest, AcceptingTheSameRecordTwiceSavesOnce) {
  auto store = open();
  SaveCounter saves(file());
  EXPECT_EQ(show(store->Accept(S().a1, true)), "changed");
  EXPECT_EQ(saves.count(), 1);
  // The repeat must not only report no change but also leave the file alone, hence the count still
  // at 1.
  EXPECT_EQ(show(store->Accept(S().a1, true)), "unchanged");
  EXPECT_EQ(saves.count(), 1);
  EXPECT_EQ(*store->Get("jardines"), S().a1);
}

TEST_F(StoreTest, OwnershipRulesBetweenLiveRecords) {
  const Signed& s = S();
  // Same creation second: the smaller signature text wins.
  const Record& lo = s.a1.Signature < s.bSame.Signature ? s.a1 : s.bSame;
  // Keys are random in each run, so which signature is smaller is only known here. Comparing
  // addresses picks whichever of the two records lo did not take.
  const Record& hi = &lo == &s.a1 ? s.bSame : s.a1;
  struct Case {
    const char* what;
    const Record& before;
    bool beforeMine;
    const Record& incoming;
    bool incomingMine;
    std::string want;
    const Record& stored;
    bool storedMine;
    // True where the name passes to another key: FirstSeen then restarts at clock_ + 50. A renewal
    // by the same key keeps clock_.
    bool newFirstSeen;
  };
  // The mine flag survives a renewal that arrives as foreign, and is gained by a newer record made
  // here. It is not gained by repeating the same seq, and it is lost when another key takes the
  // name.
  const Case cases[] = {
      {"own renewal through gossip", s.a1, true, s.a2, false, "changed", s.a2, true, false},
      {"own renewal learned, then made here", s.a1, false, s.a2, true, "changed", s.a2, true, false},
      {"older seq of the same owner", s.a2, true, s.a1, false, "unchanged", s.a2, true, false},
      {"same seq made here does not claim it", s.a1, false, s.a1, true, "unchanged", s.a1, false, false},
      {"foreign, created later", s.a1, true, s.bLater, false, kErrTakenText, s.a1, true, false},
      {"foreign, created earlier", s.a1, true, s.bEarlier, false, "changed", s.bEarlier, false, true},
      {"foreign, created earlier, made here", s.bLater, false, s.a1, true, "changed", s.a1, true, true},
      {"same second, smaller signature", hi, true, lo, false, "changed", lo, false, true},
      {"same second, larger signature", lo, false, hi, true, kErrTakenText, lo, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory per case, or the winner of the previous case would still hold the name.
    TempDir dir;
    auto opened = Store::Open(dir / kStoreFile);
    ASSERT_TRUE(opened);
    auto& store = **opened;
    std::int64_t t = clock_;
    store.SetClock([&t] { return t; });
    ASSERT_EQ(show(store.Accept(c.before, c.beforeMine)), "changed");
    // Time must move between the two calls, or a kept FirstSeen could not be told from a new one.
    t += 50;
    auto got = store.Accept(c.incoming, c.incomingMine);
    EXPECT_EQ(show(got), c.want);
    if (!got) {
      EXPECT_EQ(got.error().kind, ErrorKind::Conflict);
    }
    auto e = store.Raw("jardines");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e->record, c.stored);
    EXPECT_EQ(e->Mine, c.storedMine);
    EXPECT_EQ(e->FirstSeen, c.newFirstSeen ? t : clock_);
  }
}

TEST_F(StoreTest, ExpiredForeignNameIsBlockedForThirtyDays) {
  const Signed& s = S();
  // Set 40 days before a1 expires, so that a1 is still live in the latest case: 31 days after this
  // moment it has 9 days left.
  std::int64_t expired = s.a1.Expires - 40 * kDay;
  const Record deadForeign = expiringAt(s.bLater, expired);
  const Record deadOwn = expiringAt(s.a1, expired);
  struct Case {
    const char* what;
    const Record& before;
    std::int64_t since;  // seconds after the expiry
    const Record& incoming;
    std::string want;
  };
  // The limit is exact: at 30 * 86400 - 1 = 2591999 seconds the name is still blocked, at 2592000
  // it is free. The last case is let through because the key is the same.
  const Case cases[] = {
      {"10 days", deadForeign, 10 * kDay, s.a1, kErrGraceText},
      {"last second of grace", deadForeign, 30 * kDay - 1, s.a1, kErrGraceText},
      {"grace over", deadForeign, 30 * kDay, s.a1, "changed"},
      {"31 days", deadForeign, 31 * kDay, s.a1, "changed"},
      {"owner renews within grace", deadOwn, 10 * kDay, s.a2, "changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The mine flag is false in every case, so the owner's renewal is recognised by its key and
    // not by the flag.
    seed({Entry{std::make_shared<const Record>(c.before), 7, false}});
    auto store = open();
    clock_ = expired + c.since;
    auto got = store->Accept(c.incoming, true);
    EXPECT_EQ(show(got), c.want);
    if (!got) {
      EXPECT_EQ(got.error().kind, ErrorKind::Conflict);
    }
    // A refusal must leave the expired record in place, since it is what keeps the name blocked.
    EXPECT_EQ(*store->Raw("jardines")->record, got ? c.incoming : c.before);
  }
}

TEST_F(StoreTest, ExpiredRecordHiddenFromGetAndAllButNotFromRawAndMine) {
  auto store = open();
  ASSERT_TRUE(store->Accept(S().a1, true));
  // A record is still live in the very second of its expiry and hidden from the next one on.
  clock_ = S().a1.Expires;
  EXPECT_TRUE(store->Get("jardines"));
  EXPECT_EQ(store->All().size(), 1u);
  clock_ += 1;
  EXPECT_FALSE(store->Get("jardines"));
  EXPECT_TRUE(store->All().empty());
  EXPECT_TRUE(store->Raw("jardines"));
  EXPECT_EQ(names(store->Mine()), std::vector<std::string>{"jardines"});
}

// Pruning needs more than 30 days: the entry at exactly 30 stays, although by then another key
// could already take the name.
TEST_F(StoreTest, PruneDropsOnlyLongExpiredAndEmptyEntries) {
  Record r = S().other2;
  seed({
      Entry{std::make_shared<const Record>(expiringAt(r, clock_ - 29 * kDay, "reciente")), 1, true},
      Entry{std::make_shared<const Record>(expiringAt(r, clock_ - 30 * kDay, "limite")), 1, false},
      Entry{std::make_shared<const Record>(expiringAt(r, clock_ - 31 * kDay, "antiguo")), 1, true},
  });
  {  // an entry without a record, as the file may hold
    // Edited as raw JSON because seed() reads the key from the record, which this entry lacks.
    auto v = util::LoadStateFile(file());
    v->as_object()["vacio"] = ToJSON(Entry{nullptr, 1, false});
    ASSERT_TRUE(util::SaveStateFile(file(), *v));
  }
  auto store = open();
  ASSERT_EQ(store->Size(), 4u);
  SaveCounter saves(file());
  // The two are "antiguo" and "vacio". The first is marked as ours, so that flag does not protect
  // an entry from pruning.
  EXPECT_EQ(store->Prune(), 2u);
  EXPECT_EQ(saves.count(), 1);
  EXPECT_TRUE(store->Raw("reciente"));
  EXPECT_TRUE(store->Raw("limite"));
  // With nothing left to drop there is no write either, so the count stays at 1.
  EXPECT_EQ(store->Prune(), 0u);
  EXPECT_EQ(saves.count(), 1);
  EXPECT_EQ(open()->Size(), 2u);
}

TEST_F(StoreTest, DeleteMineRemovesOnlyOwnNames) {
  auto store = open();
  ASSERT_TRUE(store->Accept(S().a1, true));
  ASSERT_TRUE(store->Accept(S().other2, false));
  SaveCounter saves(file());
  // One name is held but foreign, the other unknown. Both give the same message, and neither
  // attempt writes the file.
  for (std::string_view name : {"almacenes", "ninguno"}) {
    auto r = store->DeleteMine(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, kNotMine);
  }
  EXPECT_EQ(store->Size(), 2u);
  EXPECT_EQ(saves.count(), 0);
  EXPECT_TRUE(store->DeleteMine("jardines"));
  EXPECT_FALSE(store->Raw("jardines"));
  EXPECT_EQ(saves.count(), 1);
  EXPECT_EQ(names(open()->All()), std::vector<std::string>{"almacenes"});
}

TEST_F(StoreTest, EmptyStore) {
  auto store = open();
  EXPECT_TRUE(store->All().empty());
  EXPECT_TRUE(store->Mine().empty());
  EXPECT_FALSE(store->Get("jardines"));
  EXPECT_FALSE(store->Raw("jardines"));
  EXPECT_EQ(store->Prune(), 0u);
  // Opening, reading and an empty prune must not create the file.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(StoreTest, EmptyPathKeepsEverythingInMemory) {
  std::vector<std::string> logged;
  // The sink holds a reference to logged, so it has to be reset before the vector goes away.
  util::SetLogSink([&](std::string_view l) { logged.emplace_back(l); });
  auto store = Store::Open("");
  ASSERT_TRUE(store);
  (*store)->SetClock([this] { return clock_; });
  EXPECT_EQ(show((*store)->Accept(S().a1, true)), "changed");
  EXPECT_TRUE((*store)->DeleteMine("jardines"));
  util::SetLogSink(nullptr);
  // The streamed part is evaluated only on failure, so front() is not called on an empty vector.
  EXPECT_TRUE(logged.empty()) << logged.front();
}

TEST_F(StoreTest, ReopeningGivesBackTheSameEntriesInNameOrder) {
  auto store = open();
  ASSERT_TRUE(store->Accept(S().a1, true));
  // Steps of 10 seconds give each entry its own FirstSeen, so a mix-up between entries would show.
  // The names also go in unsorted, so the order checked below comes from the store.
  clock_ += 10;
  ASSERT_TRUE(store->Accept(S().other2, false));
  clock_ += 10;
  ASSERT_TRUE(store->Accept(S().mine2, true));
  auto again = open();
  ASSERT_EQ(again->Size(), 3u);
  for (const auto& e : store->All()) {
    auto r = again->Raw(e.record->Name);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->record, *e.record);
    EXPECT_EQ(r->FirstSeen, e.FirstSeen);
    EXPECT_EQ(r->Mine, e.Mine);
  }
  EXPECT_EQ(names(again->All()), (std::vector<std::string>{"almacenes", "biblioteca", "jardines"}));
  EXPECT_EQ(names(again->Mine()), (std::vector<std::string>{"biblioteca", "jardines"}));

  // The file: name -> {"record", "first_seen", "mine"} in that order.
  auto text = util::ReadFile(file());
  ASSERT_TRUE(text);
  auto v = util::ParseJSON(*text);
  ASSERT_TRUE(v);
  const auto& entry = v->at("jardines").as_object();
  // A Boost.JSON object iterates in insertion order, so this sees the keys as they stand in the
  // file.
  std::vector<std::string> keys;
  for (const auto& m : entry) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"record", "first_seen", "mine"}));
  EXPECT_EQ(entry.at("record"), boost::json::value(ToJSON(S().a1)));
  EXPECT_EQ(entry.at("first_seen").as_int64(), S().created + 3600);
  EXPECT_TRUE(entry.at("mine").as_bool());
}

TEST_F(StoreTest, UnreadableFileIsSetAsideAndBadEntriesSkipped) {
  util::SetLogSink([](std::string_view) {});
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // open() reads it.
  std::ofstream(file()) << "{roto";
  EXPECT_EQ(open()->Size(), 0u);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    aside += e.path().filename().string().starts_with("nombres.json.corrupto-");
  EXPECT_EQ(aside, 1);

  boost::json::object good = ToJSON(Entry{std::make_shared<const Record>(S().a1), 5, true});
  // Each bad copy breaks a single field by giving it the wrong type, so each check is tried on its
  // own.
  boost::json::object badSeq = good;
  badSeq["record"].as_object()["seq"] = "uno";
  boost::json::object badMine = good;
  badMine["mine"] = "sí";
  boost::json::object badSeen = good;
  badSeen["first_seen"] = 1.5;
  boost::json::object content{
      {"jardines", good},
      {"otro", good},  // a record under another name's key
      {"jardines2", badSeq},
      {"jardines3", badMine},
      {"jardines4", badSeen},
      {"jardines5", 3},
      {"vacio", ToJSON(Entry{nullptr, 1, false})},
  };
  // Gives each bad record the name of its key, so that it can only be skipped for its broken
  // field. "otro" keeps the mismatch, which is its point, and the number under "jardines5" is
  // passed over.
  for (auto& [k, e] : content)
    if (k != "jardines" && k != "otro" && e.is_object() && e.as_object()["record"].is_object())
      e.as_object()["record"].as_object()["name"] = k;
  ASSERT_TRUE(util::SaveStateFile(file(), content));
  auto store = open();
  util::SetLogSink(nullptr);
  // The survivors are "jardines" and the entry without a record, which loads without being
  // skipped.
  EXPECT_EQ(store->Size(), 2u);
  EXPECT_EQ(*store->Raw("jardines")->record, S().a1);
  EXPECT_TRUE(store->Raw("vacio"));
}

TEST_F(StoreTest, InvalidRecordsAreRefusedAndNotStored) {
  Record tampered = S().a1;
  // Changes a signed field but keeps the old signature.
  tampered.Target = "otro objetivo";
  struct Case {
    const char* what;
    const Record& record;
    std::int64_t at;
    std::string want;
  };
  // The table reads clock_ before the loop moves it, so the first case runs at the fixture's
  // starting time.
  const Case cases[] = {
      {"bad signature", tampered, clock_, "firma ed25519 inválida"},
      {"expired", S().a1, S().a1.Expires + 1, "registro caducado"},
  };
  auto store = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock_ = c.at;
    EXPECT_EQ(show(store->Accept(c.record, true)), c.want);
  }
  EXPECT_EQ(store->Size(), 0u);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(StoreTest, AcceptAllDecidesEachInOrderAndSavesOnce) {
  Record tampered = S().other2;
  // Were the signature not checked, seq 9 would pass as a renewal of the seq 1 record accepted
  // earlier in the batch.
  tampered.Seq = 9;
  const Signed& s = S();
  std::vector<Record> batch = {s.other2, s.a1, s.a1, s.bLater, s.a2, tampered};
  auto store = open();
  SaveCounter saves(file());
  auto results = store->AcceptAll(batch, false);
  std::vector<std::string> got;
  for (const auto& r : results) got.push_back(show(r));
  // Each record meets the state left by those before it: the second a1 is a repeat, bLater loses
  // to a1, and a2 then renews a1.
  EXPECT_EQ(got, (std::vector<std::string>{"changed", "changed", "unchanged", kErrTakenText, "changed",
                                           "firma ed25519 inválida"}));
  EXPECT_EQ(saves.count(), 1);
  EXPECT_EQ(*open()->Get("jardines"), s.a2);

  std::vector<Record> known = {s.a1, s.a2, s.other2};
  // Records already held or older than the held ones change nothing, so the whole batch ends
  // without a save.
  for (const auto& r : store->AcceptAll(known, false)) EXPECT_EQ(show(r), "unchanged");
  EXPECT_EQ(saves.count(), 1);
}

TEST_F(StoreTest, FullStoreRefusesNewForeignNamesOnly) {
  std::vector<Entry> many;
  many.reserve(kMaxEntries);
  // Signing this many records would take far too long, so unsigned ones go in through the file.
  // The size check after open() confirms that they all load.
  for (std::size_t i = 0; i < kMaxEntries; ++i) {
    Record r;
    r.Name = fmt::format("n{:05}", i);
    r.Kind = "web";
    r.Seq = 1;
    r.Expires = clock_ + kDay;
    many.push_back(Entry{std::make_shared<const Record>(std::move(r)), 1, false});
  }
  seed(many);
  auto store = open();
  ASSERT_EQ(store->Size(), kMaxEntries);
  auto refused = store->Accept(S().bLater, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kFull);
  EXPECT_EQ(refused.error().kind, ErrorKind::Unavailable);
  // The same name that was refused as foreign is taken when made here, which brings the store to
  // one entry above the limit.
  EXPECT_EQ(show(store->Accept(S().a1, true)), "changed");
  // A name already held may still move on.
  EXPECT_EQ(show(store->Accept(S().bEarlier, false)), "changed");
  // The takeover by bEarlier replaced an entry, so only our own name adds to the count.
  EXPECT_EQ(store->Size(), kMaxEntries + 1);
}

}  // namespace
}  // namespace korvel::names
