#pragma once
// The node's local view of the name system: every valid record it made or
// learned, by name, kept in "nombres.json". The one place where ownership is
// enforced: an owner moves a name forward only with a higher Seq, a foreign
// key takes only a free name, and live conflicts follow the precedence rule.
#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "names/record.hpp"
#include "util/error.hpp"

namespace korvel::names {

inline constexpr const char* kStoreFile = "nombres.json";
inline constexpr const char* kErrTakenText = "el nombre ya pertenece a otra clave";
inline constexpr const char* kErrGraceText = "el nombre está en periodo de gracia: sólo su dueño puede renovarlo";
// An expired name stays blocked for its owner this long.
inline constexpr std::int64_t kGraceSeconds = 30 * 86400;
// Learned names kept at most; own names always enter.
inline constexpr std::size_t kMaxEntries = 20000;

// The two ownership errors (ErrorKind::Conflict, 409 in the portal).
Error ErrTaken();
Error ErrGrace();

struct Entry {
  std::shared_ptr<const Record> record;  // never changed once stored; may be empty
  std::int64_t FirstSeen = 0;
  bool Mine = false;
};
// {"record": ..., "first_seen": ..., "mine": ...}
boost::json::object ToJSON(const Entry& e);

class Store {
 public:
  // An empty path keeps everything in memory. A missing file is an empty
  // store; a file that does not parse is set aside; other read errors fail.
  static Result<std::unique_ptr<Store>> Open(std::filesystem::path path);

  // The only way in: verifies, applies the ownership rules, saves.
  // Reports whether the store changed.
  Result<bool> Accept(const Record& r, bool mine);
  // Accept for each record in order, saving once at the end.
  std::vector<Result<bool>> AcceptAll(std::span<const Record> records, bool mine);

  // The live record under exactly that name, or nothing.
  std::shared_ptr<const Record> Get(std::string_view name) const;
  // The entry under exactly that name, expired or not.
  std::optional<Entry> Raw(std::string_view name) const;
  // Entries with a live record, in name order.
  std::vector<Entry> All() const;
  // Own entries with a record, expired ones included, in name order.
  std::vector<Entry> Mine() const;
  // Drops entries without a record or expired more than 30 days ago.
  std::size_t Prune();
  Result<void> DeleteMine(std::string_view name);
  std::size_t Size() const;

  // The clock for every time decision (Unix seconds); tests set it.
  void SetClock(std::function<std::int64_t()> now);

 private:
  explicit Store(std::filesystem::path path);
  std::int64_t now() const;
  Result<bool> acceptLocked(const Record& r, bool mine, std::int64_t now);
  void saveLocked() const;
  void load(const boost::json::value& file);

  const std::filesystem::path path_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  std::function<std::int64_t()> now_;                  // guarded by mu_
};

}  // namespace korvel::names
