/*
 * Holds value records and provider entries in memory, each store behind its own mutex.
 * RecordStore::Put finds the validator by the key's namespace, has it check the value, and lets it
 * choose between old and new when the key is already stored. ProviderStore keeps a list of entries
 * per key along with a running total; expired entries leave when Add touches their key or when
 * Expire sweeps all keys, while Providers merely skips them.
 */
#include "p2p/protocols/kad/record_store.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace p2p::kad {

namespace {

// Each lost attempt means the stored record changed or went away during Select; the limit keeps a
// busy key from holding Put forever.
constexpr int kMaxSelectAttempts = 4;

std::string mapKey(ByteView view) { return std::string(view.begin(), view.end()); }

}  // namespace

std::optional<std::string> KeyNamespace(ByteView key) {
  if (key.empty() || key[0] != '/') return std::nullopt;
  const auto end = std::find(key.begin() + 1, key.end(), std::uint8_t{'/'});
  // Both slashes and a name between them are needed: "/pk" and "//abc" give nothing, "/pk/" gives
  // "pk".
  if (end == key.end() || end == key.begin() + 1) return std::nullopt;
  return std::string(key.begin() + 1, end);
}

RecordStore::RecordStore(RecordLimits limits) : limits_(limits) {}

void RecordStore::SetValidator(std::string ns, std::shared_ptr<const Validator> validator) {
  std::lock_guard lock(mu_);
  // Replaces an earlier validator for ns. Records already stored are not checked again.
  validators_[std::move(ns)] = std::move(validator);
}

// The caller must hold mu_. The shared pointer returned keeps the validator alive after the lock
// is released, even if SetValidator replaces it meanwhile.
Result<std::shared_ptr<const Validator>> RecordStore::validatorFor(ByteView key) const {
  const auto ns = KeyNamespace(key);
  if (!ns) return Fail("kad: record key has no namespace");
  const auto found = validators_.find(*ns);
  if (found == validators_.end()) return Fail(fmt::format("kad: no validator for namespace {}", *ns));
  return found->second;
}

// Validators run without the lock: they may be slow (signatures, proof of
// work) and must be free to call back into the store.
Result<PutResult> RecordStore::Put(Record record) {
  if (record.value.size() > limits_.maxValueBytes) return Fail("kad: record value above the size limit");
  if (record.key.size() > kMaxKeyBytes) return Fail("kad: record key above the size limit");
  std::shared_ptr<const Validator> validator;
  {
    std::lock_guard lock(mu_);
    auto found = validatorFor(record.key);
    if (!found) return std::unexpected(std::move(found.error()));
    validator = std::move(*found);
  }
  // Once is enough for all attempts below, since the record itself does not change between them.
  if (auto valid = validator->Validate(record.key, record.value); !valid) {
    return Fail("kad: invalid record: " + valid.error().message);
  }
  const std::string key = mapKey(record.key);
  // Another Put may land between choosing and storing: choose again then.
  for (int attempt = 0; attempt < kMaxSelectAttempts; ++attempt) {
    Bytes current;
    {
      std::lock_guard lock(mu_);
      auto stored = records_.find(key);
      if (stored == records_.end()) {
        // Only new keys meet this limit; a full store can still replace the value of a key it
        // holds.
        if (records_.size() >= limits_.maxRecords) return Fail("kad: record store full");
        records_.emplace(key, std::move(record));
        return PutResult::Stored;
      }
      current = stored->second.value;
    }
    // The old value comes first, so a validator that cannot tell them apart
    // keeps what we have.
    const std::array<Bytes, 2> values{std::move(current), record.value};
    auto best = validator->Select(record.key, values);
    if (!best) return Fail("kad: cannot select a record: " + best.error().message);
    if (*best >= values.size()) return Fail("kad: validator selected no record");
    std::lock_guard lock(mu_);
    auto stored = records_.find(key);
    // The choice holds only against the value that Select saw. If that was removed or replaced, go
    // round again; a removed key is then stored as new.
    if (stored == records_.end() || stored->second.value != values[0]) continue;
    // The old record stays whole, including its timeReceived.
    if (*best == 0) return PutResult::KeptOld;
    stored->second = std::move(record);
    return PutResult::Stored;
  }
  return Fail("kad: record kept changing while being stored");
}

std::optional<Record> RecordStore::Get(ByteView key) const {
  std::lock_guard lock(mu_);
  const auto found = records_.find(mapKey(key));
  if (found == records_.end()) return std::nullopt;
  return found->second;
}

bool RecordStore::Remove(ByteView key) {
  std::lock_guard lock(mu_);
  return records_.erase(mapKey(key)) > 0;
}

std::size_t RecordStore::Size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

ProviderStore::ProviderStore(ProviderLimits limits) : limits_(limits) {}

Result<void> ProviderStore::Add(ByteView key, const PeerId& provider, Clock::time_point now) {
  if (key.size() > kMaxKeyBytes) return Fail("kad: provider key above the size limit");
  const auto expires = now + limits_.ttl;
  std::lock_guard lock(mu_);
  // Creates an empty list for an unknown key, which refuse must take out again so that refused
  // keys leave nothing in the map.
  auto& entries = providers_[mapKey(key)];
  auto known = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.provider == provider; });
  if (known != entries.end()) {
    // Renewing changes no count, so it works even when the key or store is full, and also revives
    // an entry that expired but was not yet dropped.
    known->expires = expires;
    return {};
  }
  // Expired entries of this key make room before anyone is refused.
  const auto dropped = std::erase_if(entries, [&](const Entry& e) { return e.expires <= now; });
  // size_ must equal the sum of all list lengths. With 64 entries of which 3 have expired, the
  // list falls to 61 and the total by 3, and the new provider fits.
  size_ -= dropped;
  const auto refuse = [&](std::string why) {
    if (entries.empty()) providers_.erase(mapKey(key));
    return Fail(std::move(why));
  };
  if (entries.size() >= limits_.maxPerKey) return refuse("kad: too many providers for the key");
  // Counts expired entries of other keys too, until Expire or an Add to those keys drops them.
  if (size_ >= limits_.maxTotal) return refuse("kad: provider store full");
  entries.push_back(Entry{provider, expires});
  ++size_;
  return {};
}

std::vector<PeerId> ProviderStore::Providers(ByteView key, Clock::time_point now) const {
  std::vector<const Entry*> live;
  std::lock_guard lock(mu_);
  const auto found = providers_.find(mapKey(key));
  if (found == providers_.end()) return {};
  for (const auto& entry : found->second) {
    // An entry is dead at the very moment it expires, the same boundary as the erasures in Add and
    // Expire.
    if (entry.expires > now) live.push_back(&entry);
  }
  // The lifetime is the same for all entries, so the latest expiry is the latest added or renewed.
  // The pointers lead into the stored list, so the lock must be held until the IDs are copied out.
  std::stable_sort(live.begin(), live.end(),
                   [](const Entry* a, const Entry* b) { return a->expires > b->expires; });
  std::vector<PeerId> out;
  out.reserve(live.size());
  for (const auto* entry : live) out.push_back(entry->provider);
  return out;
}

std::size_t ProviderStore::Expire(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::size_t dropped = 0;
  for (auto it = providers_.begin(); it != providers_.end();) {
    dropped += std::erase_if(it->second, [&](const Entry& e) { return e.expires <= now; });
    // Keys left without entries go too, or the map would grow with every key ever provided.
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
  size_ -= dropped;
  return dropped;
}

std::size_t ProviderStore::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

}  // namespace p2p::kad
