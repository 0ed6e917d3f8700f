#include "names/pow.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace korvel::names {
namespace {

// Nonces one worker takes at a time: small enough that the workers past the
// answer stop soon, large enough that the shared counter is rarely touched.
constexpr std::uint64_t kChunkNonces = 4096;
constexpr std::uint64_t kChunkCount = std::numeric_limits<std::uint64_t>::max() / kChunkNonces;
constexpr std::size_t kBlockBytes = 64;
constexpr std::size_t kNonceBytes = 8;
constexpr std::size_t kLengthBytes = 8;
constexpr std::uint64_t kNoNonce = std::numeric_limits<std::uint64_t>::max();
constexpr int kDigestBits = 256;
static_assert(sizeof(SHA_LONG) == 4);

void putBigEndian64(std::uint8_t* out, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// The low-level SHA-256 interface is deprecated in OpenSSL 3 but still the
// one way to reuse a midstate; it runs on the CPU's SHA instructions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// SHA-256 of a fixed prefix followed by an 8-byte nonce. The prefix's whole
// blocks are compressed once; a try rewrites the nonce inside the prebuilt,
// already padded final block(s) and compresses only those.
class PrefixHasher {
 public:
  explicit PrefixHasher(std::string_view prefix) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    const std::size_t whole = prefix.size() / kBlockBytes * kBlockBytes;
    for (std::size_t at = 0; at < whole; at += kBlockBytes)
      SHA256_Transform(&ctx, reinterpret_cast<const unsigned char*>(prefix.data() + at));
    std::copy(std::begin(ctx.h), std::end(ctx.h), mid_.begin());

    const std::size_t tail = prefix.size() - whole;
    nonceAt_ = tail;
    std::memcpy(final_.data(), prefix.data() + whole, tail);
    final_[tail + kNonceBytes] = 0x80;
    blocks_ = tail + kNonceBytes + 1 + kLengthBytes <= kBlockBytes ? 1 : 2;
    const std::uint64_t bitLength = (static_cast<std::uint64_t>(prefix.size()) + kNonceBytes) * 8;
    putBigEndian64(final_.data() + blocks_ * kBlockBytes - kLengthBytes, bitLength);
  }

  // The state words after the whole message; word 0 holds the first four
  // digest bytes, most significant first.
  const SHA_LONG* Hash(std::uint64_t nonce) {
    putBigEndian64(final_.data() + nonceAt_, nonce);
    std::copy(mid_.begin(), mid_.end(), std::begin(work_.h));
    SHA256_Transform(&work_, final_.data());
    if (blocks_ == 2) SHA256_Transform(&work_, final_.data() + kBlockBytes);
    return work_.h;
  }

 private:
  std::array<SHA_LONG, 8> mid_{};
  std::array<std::uint8_t, 2 * kBlockBytes> final_{};
  std::size_t nonceAt_ = 0;
  std::size_t blocks_ = 1;
  SHA256_CTX work_{};
};

#pragma GCC diagnostic pop

// The bits of each state word that must be zero.
class ZeroMask {
 public:
  explicit ZeroMask(int bits) {
    for (auto& m : mask_) {
      const int here = std::clamp(bits, 0, 32);
      m = here == 0 ? 0 : ~std::uint32_t{0} << (32 - here);
      bits -= here;
    }
  }
  bool Met(const SHA_LONG* s) const {
    if ((s[0] & mask_[0]) != 0) return false;  // almost every try ends here
    for (std::size_t i = 1; i < mask_.size(); ++i)
      if ((s[i] & mask_[i]) != 0) return false;
    return true;
  }

 private:
  std::array<std::uint32_t, 8> mask_{};
};

struct SearchState {
  std::atomic<std::uint64_t> nextChunk{0};
  std::atomic<std::uint64_t> best{kNoNonce};
  std::atomic<bool> cancelled{false};
};

void lowerTo(std::atomic<std::uint64_t>& best, std::uint64_t nonce) {
  std::uint64_t seen = best.load(std::memory_order_relaxed);
  while (nonce < seen && !best.compare_exchange_weak(seen, nonce, std::memory_order_relaxed)) {
  }
}

// Every chunk that starts below the final answer is scanned in order up to
// its first hit, so the smallest hit over all chunks is the smallest
// satisfying nonce overall.
void searchChunks(PrefixHasher hasher, const ZeroMask& need, SearchState& s, const PowSearch& search) {
  while (true) {
    if (search.cancel != nullptr && search.cancel->load(std::memory_order_relaxed)) {
      s.cancelled.store(true, std::memory_order_relaxed);
      return;
    }
    const std::uint64_t chunk = s.nextChunk.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= kChunkCount) return;
    const std::uint64_t start = chunk * kChunkNonces;
    if (start >= s.best.load(std::memory_order_relaxed)) return;
    const std::uint64_t end = start + kChunkNonces;
    std::uint64_t n = start;
    while (n < end) {
      const bool hit = need.Met(hasher.Hash(n));
      ++n;
      if (hit) {
        lowerTo(s.best, n - 1);
        break;
      }
    }
    if (search.tried != nullptr) search.tried->fetch_add(n - start, std::memory_order_relaxed);
  }
}

}  // namespace

Digest PowDigest(std::string_view name, std::string_view owner, std::uint64_t nonce) {
  std::string input;
  input.reserve(name.size() + owner.size() + 2 + kNonceBytes);
  input.append(name).append(1, '|').append(owner).append(1, '|');
  input.resize(input.size() + kNonceBytes);
  putBigEndian64(reinterpret_cast<std::uint8_t*>(input.data() + input.size() - kNonceBytes), nonce);
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d.data());
  return d;
}

int LeadingZeroBits(const Digest& d) {
  int bits = 0;
  for (std::uint8_t b : d) {
    if (b != 0) return bits + std::countl_zero(b);
    bits += 8;
  }
  return bits;
}

bool PowSatisfied(std::string_view name, std::string_view owner, std::uint64_t nonce, int bits) {
  return LeadingZeroBits(PowDigest(name, owner, nonce)) >= bits;
}

std::optional<std::uint64_t> SearchNonce(std::string_view name, std::string_view owner, int bits,
                                         const PowSearch& search) {
  if (bits > kDigestBits) return std::nullopt;
  std::string prefix;
  prefix.reserve(name.size() + owner.size() + 2);
  prefix.append(name).append(1, '|').append(owner).append(1, '|');
  const PrefixHasher hasher(prefix);
  const ZeroMask need(bits);
  SearchState state;

  unsigned threads = search.threads != 0 ? search.threads : std::thread::hardware_concurrency();
  threads = std::max(threads, 1u);
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) {
      try {
        helpers.emplace_back([&] { searchChunks(hasher, need, state, search); });
      } catch (const std::system_error&) {
        break;  // fewer threads find the same answer
      }
    }
    searchChunks(hasher, need, state, search);
  }
  if (state.cancelled.load()) return std::nullopt;
  const std::uint64_t best = state.best.load();
  if (best == kNoNonce) return std::nullopt;
  return best;
}

}  // namespace korvel::names
