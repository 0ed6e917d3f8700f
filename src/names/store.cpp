/*
 * Keeps the name entries in a sorted map behind a reader-writer lock and mirrors them to one JSON
 * file. Incoming records are verified against the clock before the exclusive lock is taken, then
 * judged against the entry held for that name. Changes rewrite the whole file while the lock is
 * still held, so saves happen in the order of the changes. Readers receive shared pointers to
 * immutable records, which stay valid after an entry is replaced or dropped.
 */
#include "names/store.hpp"

#include <boost/json.hpp>
#include <mutex>
#include <utility>

#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/state_file.hpp"

namespace korvel::names {
namespace {

constexpr const char* kErrFullText = "almacén de nombres lleno";
constexpr const char* kErrNotMineText = "no tienes ese dominio en este nodo";

// The comparison is strict: a record whose Expires equals now is still live.
bool expiredAt(const Record& r, std::int64_t now) { return r.Expires < now; }

// One entry of the file, or nothing when it is malformed. The record must sit
// under its own name, or it would be served for another one.
std::optional<Entry> entryFromJSON(std::string_view name, const boost::json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  Entry e;
  // A missing member keeps its default, while one of the wrong type drops the whole entry. A null
  // record is allowed, as ToJSON writes it for an entry without one.
  if (const auto* rv = o->if_contains("record"); rv != nullptr && !rv->is_null()) {
    auto r = RecordFromJSON(*rv);
    if (!r || r->Name != name) return std::nullopt;
    e.record = std::make_shared<const Record>(std::move(*r));
  }
  if (const auto* fv = o->if_contains("first_seen")) {
    if (!fv->is_int64()) return std::nullopt;
    e.FirstSeen = fv->get_int64();
  }
  if (const auto* mv = o->if_contains("mine")) {
    if (!mv->is_bool()) return std::nullopt;
    e.Mine = mv->get_bool();
  }
  return e;
}

}  // namespace

Error ErrTaken() { return Error{kErrTakenText, ErrorKind::Conflict}; }
Error ErrGrace() { return Error{kErrGraceText, ErrorKind::Conflict}; }

boost::json::object ToJSON(const Entry& e) {
  boost::json::object o;
  if (e.record) {
    o["record"] = ToJSON(*e.record);
  } else {
    o["record"] = nullptr;
  }
  o["first_seen"] = e.FirstSeen;
  o["mine"] = e.Mine;
  return o;
}

Store::Store(std::filesystem::path path) : path_(std::move(path)), now_(util::UnixNow) {}

Result<std::unique_ptr<Store>> Store::Open(std::filesystem::path path) {
  std::unique_ptr<Store> store(new Store(std::move(path)));
  // An unreadable or unparsable file is set aside by the loader, so only a
  // present, parsed file reaches here.
  if (!store->path_.empty()) {
    if (auto file = util::LoadStateFile(store->path_)) store->load(*file);
  }
  return store;
}

// Runs from Open before the store is handed out, so it takes no lock. Skipped entries disappear
// from disk at the next save, which writes only what is in memory.
void Store::load(const boost::json::value& file) {
  const auto& o = file.as_object();
  std::size_t skipped = 0;
  for (const auto& member : o) {
    std::string_view name = member.key();
    if (auto e = entryFromJSON(name, member.value())) {
      entries_.insert_or_assign(std::string(name), std::move(*e));
    } else {
      ++skipped;
    }
  }
  if (skipped > 0) util::Log("[dominios] {}: {} entradas ilegibles descartadas", path_.string(), skipped);
}

std::int64_t Store::now() const {
  std::shared_lock lock(mu_);
  return now_();
}

void Store::SetClock(std::function<std::int64_t()> now) {
  std::unique_lock lock(mu_);
  now_ = std::move(now);
}

Result<bool> Store::Accept(const Record& r, bool mine) {
  // Read before the exclusive lock, because now() locks the same mutex, which is not recursive.
  std::int64_t t = now();
  if (auto v = VerifyAt(r, t); !v) return std::unexpected(v.error());
  std::unique_lock lock(mu_);
  auto changed = acceptLocked(r, mine, t);
  if (changed && *changed) saveLocked();
  return changed;
}

std::vector<Result<bool>> Store::AcceptAll(std::span<const Record> records, bool mine) {
  std::int64_t t = now();
  std::vector<Result<bool>> results;
  results.reserve(records.size());
  for (const auto& r : records) {
    if (auto v = VerifyAt(r, t); !v) {
      results.emplace_back(std::unexpected(v.error()));
    } else {
      results.emplace_back(true);  // verified; decided under the lock below
    }
  }
  std::unique_lock lock(mu_);
  bool any = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!results[i]) continue;
    // Decided one after another, so a later record for the same name is judged against an earlier
    // one accepted in this batch.
    results[i] = acceptLocked(records[i], mine, t);
    any = any || (results[i] && *results[i]);
  }
  if (any) saveLocked();
  return results;
}

// Needs mu_ held exclusively and r already verified. For the same owner Seq decides: with 4
// stored, 3 or 4 changes nothing and 5 replaces it, keeping FirstSeen and an earlier Mine. Another
// owner must win by precedence while the old record is live, is refused during grace, and
// afterwards takes the name with a new FirstSeen. The size limit applies just to new names learned
// from others.
Result<bool> Store::acceptLocked(const Record& r, bool mine, std::int64_t now) {
  auto it = entries_.find(r.Name);
  const Record* old = it != entries_.end() ? it->second.record.get() : nullptr;
  std::int64_t firstSeen = now;
  if (old != nullptr) {
    if (old->Owner == r.Owner) {
      if (old->Seq >= r.Seq) return false;
      firstSeen = it->second.FirstSeen;
      mine = mine || it->second.Mine;
    } else if (!expiredAt(*old, now)) {
      if (!TakesPrecedence(r, *old)) return std::unexpected(ErrTaken());
    } else if (now < old->Expires + kGraceSeconds) {
      // An Expires of 1000000 keeps other owners out until 3592000, the first second at which they
      // may take the name.
      return std::unexpected(ErrGrace());
    }
  } else if (it == entries_.end() && !mine && entries_.size() >= kMaxEntries) {
    return Fail(kErrFullText, ErrorKind::Unavailable);
  }
  entries_.insert_or_assign(r.Name, Entry{std::make_shared<const Record>(r), firstSeen, mine});
  return true;
}

void Store::saveLocked() const {
  if (path_.empty()) return;
  boost::json::object file;
  file.reserve(entries_.size());
  for (const auto& [name, e] : entries_) file[name] = ToJSON(e);
  (void)util::SaveStateFile(path_, file);  // logged there; memory stays authoritative
}

std::shared_ptr<const Record> Store::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(name);
  // Calls now_ directly, since now() would lock mu_ a second time on this thread.
  if (it == entries_.end() || !it->second.record || expiredAt(*it->second.record, now_())) return nullptr;
  return it->second.record;
}

std::optional<Entry> Store::Raw(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<Entry> Store::All() const {
  std::shared_lock lock(mu_);
  std::int64_t t = now_();
  std::vector<Entry> out;
  for (const auto& [name, e] : entries_)
    if (e.record && !expiredAt(*e.record, t)) out.push_back(e);
  return out;
}

std::vector<Entry> Store::Mine() const {
  std::shared_lock lock(mu_);
  std::vector<Entry> out;
  for (const auto& [name, e] : entries_)
    if (e.Mine && e.record) out.push_back(e);
  return out;
}

std::size_t Store::Prune() {
  std::unique_lock lock(mu_);
  std::int64_t t = now_();
  std::size_t removed = std::erase_if(entries_, [&](const auto& kv) {
    const auto& rec = kv.second.record;
    // Shifting the clock back by the grace period keeps expired records long enough to enforce it;
    // dropping them sooner would let another key claim the name early.
    return !rec || expiredAt(*rec, t - kGraceSeconds);
  });
  if (removed > 0) saveLocked();
  return removed;
}

// Removes just the local entry. A copy learned from a peer later is stored with Mine false, so
// Maintain no longer renews it.
Result<void> Store::DeleteMine(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.Mine) return Fail(kErrNotMineText, ErrorKind::Forbidden);
  entries_.erase(it);
  saveLocked();
  return {};
}

std::size_t Store::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace korvel::names
