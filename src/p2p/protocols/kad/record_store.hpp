#pragma once
// What the DHT keeps for others: value records, checked by the validator of
// their key's namespace ("/<namespace>/..."), and provider entries that
// expire. Both are bounded so peers cannot fill our memory.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/protocols/kad/message.hpp"

namespace p2p::kad {

// Decides which values a namespace accepts and which of several is best.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual Result<void> Validate(ByteView key, ByteView value) const = 0;
  // The index of the best of values (never empty).
  virtual Result<std::size_t> Select(ByteView key, std::span<const Bytes> values) const = 0;
};

// "/pk/abc" gives "pk"; a key without a namespace gives nothing.
std::optional<std::string> KeyNamespace(ByteView key);

inline constexpr std::size_t kDefaultMaxRecords = 4096;

struct RecordLimits {
  std::size_t maxRecords = kDefaultMaxRecords;
  std::size_t maxValueBytes = kMaxRecordValueBytes;
};

enum class PutResult : std::uint8_t {
  Stored,    // new key, or the new value was selected over the old
  KeptOld,   // the stored value was selected
};

// Safe to use from several threads.
class RecordStore {
 public:
  explicit RecordStore(RecordLimits limits = {});

  // Keys of namespace ns go through validator; keys of other namespaces
  // are refused.
  void SetValidator(std::string ns, std::shared_ptr<const Validator> validator);

  // Fails on an unknown namespace, a value the validator refuses, a value
  // above maxValueBytes, and a new key when the store is full.
  Result<PutResult> Put(Record record);
  std::optional<Record> Get(ByteView key) const;
  bool Remove(ByteView key);
  std::size_t Size() const;

 private:
  Result<std::shared_ptr<const Validator>> validatorFor(ByteView key) const;

  const RecordLimits limits_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Validator>> validators_;  // guarded by mu_
  // Keys as strings: GCC 12 warns falsely on maps keyed by byte vectors.
  std::map<std::string, Record> records_;  // guarded by mu_
};

inline constexpr std::chrono::hours kDefaultProviderTtl{48};
inline constexpr std::size_t kDefaultMaxProvidersPerKey = 64;
inline constexpr std::size_t kDefaultMaxProviders = 64 * 1024;

struct ProviderLimits {
  std::chrono::seconds ttl = kDefaultProviderTtl;
  std::size_t maxPerKey = kDefaultMaxProvidersPerKey;
  std::size_t maxTotal = kDefaultMaxProviders;
};

// Who said they can serve a key, until the entry expires. Times are passed
// in, so expiry follows the caller's clock.
class ProviderStore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProviderStore(ProviderLimits limits = {});

  // Adds provider for key, or extends its entry. Fails when key already
  // has maxPerKey live providers or the store has maxTotal entries.
  Result<void> Add(ByteView key, const PeerId& provider, Clock::time_point now);
  // Providers of key that have not expired at now, newest first.
  std::vector<PeerId> Providers(ByteView key, Clock::time_point now) const;
  // Drops entries expired at now; returns how many.
  std::size_t Expire(Clock::time_point now);
  std::size_t Size() const;

 private:
  struct Entry {
    PeerId provider;
    Clock::time_point expires;
  };

  const ProviderLimits limits_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Entry>> providers_;  // guarded by mu_
  std::size_t size_ = 0;                           // guarded by mu_
};

}  // namespace p2p::kad
