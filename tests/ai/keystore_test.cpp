// The AI key store: sealed under the identity, never in clear, and never
// taken for empty when it cannot be read.
#include "ai/keystore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "p2p/crypto/keys.hpp"
#include "support/temp_dir.hpp"
#include "util/aead.hpp"
#include "util/state_file.hpp"

namespace korvel::ai {
namespace {

using korvel::testing::TempDir;

std::vector<std::uint8_t> identity() {
  auto bytes = p2p::crypto::PrivateKey::GenerateEd25519().Marshal();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::string fileText(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class KeystoreTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir.path() / kKeystoreFile; }
  TempDir dir;
  const std::vector<std::uint8_t> me = identity();
};

TEST_F(KeystoreTest, KeysSurviveAReopenAndNeverLieInClear) {
  const std::string secret = "sk-proj-ESTO-ES-SECRETO-1234";
  {
    auto store = Keystore::Open(path(), me);
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ((*store)->Get("openai"), "");
    ASSERT_TRUE((*store)->Set("openai", secret));
    ASSERT_TRUE((*store)->Set("groq", "gsk-otra"));
    ASSERT_TRUE((*store)->Set("groq", ""));  // an empty key deletes
  }
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fileText(path()).find("ESTO-ES-SECRETO"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path().string() + ".tmp"));

  auto again = Keystore::Open(path(), me);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)->Get("openai"), secret);
  EXPECT_EQ((*again)->Get("groq"), "");
}

TEST_F(KeystoreTest, AnotherIdentityOrAFlippedByteStopsTheOpen) {
  {
    auto store = Keystore::Open(path(), me);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Set("anthropic", "sk-ant-123456789"));
  }
  auto other = Keystore::Open(path(), identity());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, kUndecryptable);

  std::string bytes = fileText(path());
  bytes[bytes.size() / 2] ^= 0x01;
  ASSERT_TRUE(util::WriteFileAtomic(path(), bytes));
  auto flipped = Keystore::Open(path(), me);
  ASSERT_FALSE(flipped);
  EXPECT_EQ(flipped.error().message, kUndecryptable);
  // Refused, not replaced: the file is as it was.
  EXPECT_EQ(fileText(path()), bytes);
}

TEST_F(KeystoreTest, GarbageThatDecryptsIsDamageNotAnEmptyStore) {
  auto key = KeystoreKey(me);
  ASSERT_TRUE(key);
  for (const char* plain : {"no es json", "[1,2]", R"({"openai": 5})"}) {
    auto sealed = util::SealAesGcm(*key, kKeystoreLabel, plain);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(util::WriteFileAtomic(path(), std::string(sealed->begin(), sealed->end())));
    auto store = Keystore::Open(path(), me);
    ASSERT_FALSE(store) << plain;
    EXPECT_EQ(store.error().message, kDamaged) << plain;
  }
  // A file no longer than a nonce holds nothing: an empty store.
  ASSERT_TRUE(util::WriteFileAtomic(path(), std::string(12, 'x')));
  auto empty = Keystore::Open(path(), me);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->Get("openai"), "");
}

}  // namespace
}  // namespace korvel::ai
