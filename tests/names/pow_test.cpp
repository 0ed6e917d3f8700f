#include "names/pow.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "util/encoding.hpp"

namespace korvel::names {
namespace {

using namespace std::chrono_literals;

std::uint64_t plainSearch(std::string_view name, std::string_view owner, int bits) {
  std::uint64_t n = 0;
  while (!PowSatisfied(name, owner, n, bits)) ++n;
  return n;
}

TEST(PowDigestTest, HashesNameOwnerAndBigEndianNonce) {
  EXPECT_EQ(util::HexEncode(PowDigest("casa", "T3duZXI=", 0x0102030405060708)),
            "d2801c796acfa75c736b6b7f245a813044806d48a89636fb7496df62544d2755");
  EXPECT_EQ(util::HexEncode(PowDigest("casa", "T3duZXI=", 0)),
            "66d35c789260d5d26aa27e15a04eb480c94b0eae2abd0141af59041e50c98881");
}

TEST(PowDigestTest, LeadingZeroBits) {
  struct Case {
    std::size_t byte;  // first non-zero byte (32: none)
    std::uint8_t value;
    int expected;
  };
  const Case cases[] = {
      {0, 0x80, 0},  {0, 0xff, 0},  {0, 0x01, 7},  {1, 0x80, 8},    {1, 0x01, 15},
      {2, 0x40, 17}, {3, 0x01, 31}, {4, 0x80, 32}, {31, 0x01, 255}, {32, 0, 256},
  };
  for (const auto& c : cases) {
    Digest d{};
    if (c.byte < d.size()) {
      d[c.byte] = c.value;
      if (c.byte + 1 < d.size()) d[c.byte + 1] = 0xff;  // later bits must not count
    }
    EXPECT_EQ(LeadingZeroBits(d), c.expected) << "byte " << c.byte << " value " << int(c.value);
  }
}

// The fast search hashes from a midstate with prebuilt final blocks. Prefix
// lengths 5..159 put the nonce at every offset of a block (also across the
// block boundary, and with the length needing a second final block) after
// zero, one and two whole prefix blocks; any slip in that layout changes the
// smallest nonce found.
TEST(PowSearchTest, MatchesThePlainLoopForEveryPrefixLayout) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t ownerLen = 0; ownerLen <= 154; ++ownerLen) {
    const std::string name = {'n', static_cast<char>('0' + ownerLen % 10), 'x'};
    std::string owner;
    for (std::size_t i = 0; i < ownerLen; ++i) owner += static_cast<char>(byte(rng));
    const std::uint64_t expected = plainSearch(name, owner, 8);
    for (unsigned threads : {1u, 2u, 4u}) {
      EXPECT_EQ(SearchNonce(name, owner, 8, {.threads = threads}), expected)
          << "prefix length " << name.size() + owner.size() + 2 << ", threads " << threads;
    }
  }
}

TEST(PowSearchTest, MatchesThePlainLoopAcrossChunks) {
  // At 12-14 bits the answer usually lies past the first chunks, so workers
  // race over several of them.
  const std::string owner = "CAESIBpQ1hXu6Yj1cT0b7r1cZL6sGgJkz3Xc9m4yXoRvJ0eH";
  for (int bits : {12, 13, 14}) {
    for (std::string name : {"casa", "midominio.quintra", "abc", "registro-de-pruebas"}) {
      const std::uint64_t expected = plainSearch(name, owner, bits);
      for (unsigned threads : {1u, 2u, 4u})
        EXPECT_EQ(SearchNonce(name, owner, bits, {.threads = threads}), expected)
            << name << " at " << bits << " bits, threads " << threads;
    }
  }
}

TEST(PowSearchTest, EdgesOfTheBitCount) {
  EXPECT_EQ(SearchNonce("casa", "x", 0), 0u);
  EXPECT_EQ(SearchNonce("casa", "x", -3), 0u);
  EXPECT_EQ(SearchNonce("casa", "x", 257), std::nullopt);
}

TEST(PowSearchTest, OneThreadCountsExactlyTheHashesTried) {
  std::atomic<std::uint64_t> tried{0};
  auto nonce = SearchNonce("casa", "owner", 14, {.threads = 1, .tried = &tried});
  ASSERT_TRUE(nonce);
  EXPECT_EQ(tried.load(), *nonce + 1);
}

TEST(PowSearchTest, CancelStopsPromptly) {
  std::atomic<bool> cancel{true};
  std::atomic<std::uint64_t> tried{0};
  EXPECT_EQ(SearchNonce("casa", "owner", 200, {.threads = 2, .cancel = &cancel, .tried = &tried}), std::nullopt);
  EXPECT_EQ(tried.load(), 0u);

  cancel = false;
  auto search = std::async(std::launch::async, [&] {
    return SearchNonce("casa", "owner", 256, {.threads = 2, .cancel = &cancel, .tried = &tried});
  });
  std::this_thread::sleep_for(50ms);
  const auto cancelledAt = std::chrono::steady_clock::now();
  cancel = true;
  ASSERT_EQ(search.wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 250ms);
  EXPECT_EQ(search.get(), std::nullopt);
  EXPECT_GT(tried.load(), 0u);
}

}  // namespace
}  // namespace korvel::names
