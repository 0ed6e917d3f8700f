/*
 * Checks how a peer ID is derived from a public key, written as text and read back. Known keys are
 * turned into IDs and compared with fixed strings, then parsed again from both the base58 and the
 * CID form. A table of near misses must all be refused by Parse, and the last test uses IDs in
 * hashed and ordered sets. No state is shared between the tests.
 */
#include "p2p/multiformats/peer_id.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "hex.hpp"
#include "p2p/multiformats/multibase.hpp"
#include "p2p/multiformats/multihash.hpp"

namespace p2p {
namespace {

using crypto::KeyType;
using crypto::PublicKey;
using test::FromHex;
using test::ToHex;

PublicKey keyFromHex(const char* hex) {
  return PublicKey::Unmarshal(FromHex(hex)).value();
}

// When inlined is true the ID carries the encoded key itself, so the key can be read back out of
// it; otherwise the ID is only a hash of the key.
struct KeyIdCase {
  const char* keyHex;
  const char* id;
  bool inlined;
};

// IDs worked out independently from the example keys of each type.
TEST(PeerId, DerivedFromKeysByEncodedSize) {
  // The encoded sizes decide the form: 4 header bytes plus 32 or 33 key bytes give 36 and 37,
  // which are inlined, while 4 plus 91 gives 95, which is hashed.
  const KeyIdCase cases[] = {
      {"080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
       "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq", true},
      {"08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99",
       "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY", true},
      {"0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d53089"
       "9d83abab44abf3161f162a4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4d"
       "cec034e9f77c409e62",
       "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const PublicKey key = keyFromHex(c.keyHex);
    const PeerId id = PeerId::FromPublicKey(key);
    EXPECT_EQ(id.ToBase58(), c.id);
    EXPECT_TRUE(id.Matches(key));
    EXPECT_EQ(id.ExtractPublicKey().has_value(), c.inlined);
    if (c.inlined) {
      EXPECT_EQ(*id.ExtractPublicKey(), key);
    }
    EXPECT_EQ(PeerId::Parse(c.id).value(), id);
    EXPECT_EQ(PeerId::Parse(id.ToCid()).value(), id);
  }
}

TEST(PeerId, ParsesBothTextForms) {
  auto legacy = PeerId::Parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  auto cid = PeerId::Parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  // Both results are dereferenced below, so a failed parse has to stop the test here.
  ASSERT_TRUE(legacy);
  ASSERT_TRUE(cid);
  EXPECT_EQ(*legacy, *cid);
  EXPECT_EQ(legacy->ToCid(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  EXPECT_FALSE(legacy->ExtractPublicKey());

  auto ed = PeerId::Parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(ed);
  EXPECT_EQ(ed->ExtractPublicKey()->Type(), KeyType::Ed25519);
  EXPECT_EQ(ed->ToBase58(), "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  // The CID form in another multibase names the same peer.
  const std::string base58Cid = multiformats::MultibaseEncode(
      multiformats::Base::Base58Btc, FromHex("0172" + ToHex(ed->ToBytes())));
  // The bytes 01 72 put in front of the multihash are CID version 1 and the libp2p-key codec.
  EXPECT_EQ(PeerId::Parse(base58Cid).value(), *ed);
}

TEST(PeerId, RejectsWhatIsNotAPeerId) {
  // A complete multihash: 12 names sha2-256, 20 is the length 32, and the digest follows. The case
  // built on it can therefore fail only for its CID prefix.
  const Bytes sha256 =
      FromHex("12209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9");
  const Bytes bigKey(43, 0x08);
  auto b32 = [](const Bytes& bytes) {
    return multiformats::MultibaseEncode(multiformats::Base::Base32, bytes);
  };
  const std::string cases[] = {
      "",
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",                // one character short
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5Nl",              // not base58
      "bafkreie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",  // raw codec, not libp2p-key
      multiformats::Base58Encode(multiformats::EncodeMultihash(0x11, Bytes(20, 1))),  // sha1
      multiformats::Base58Encode(multiformats::EncodeMultihash(0x12, Bytes(20, 1))),  // short
      multiformats::Base58Encode(multiformats::IdentityMultihash(Bytes(10, 7))),  // not a key
      b32(FromHex("0172" + ToHex(multiformats::IdentityMultihash(bigKey)))),    // too long to inline
      b32(FromHex("0070" + ToHex(sha256))),                                      // not version 1
      "xyz",
      std::string(300, '1'),
  };
  for (const auto& text : cases) {
    // One case is 300 characters long, so the trace is cut; substr accepts the shorter texts as
    // they are.
    SCOPED_TRACE(text.substr(0, 64));
    EXPECT_FALSE(PeerId::Parse(text));
  }
  EXPECT_FALSE(PeerId::FromBytes({}));
  // The header promises 32 digest bytes and only one follows.
  EXPECT_FALSE(PeerId::FromBytes(FromHex("1220aa")));
}

// Two freshly generated keys give two different IDs. Each set gets one of them twice and must keep
// a single copy, which exercises equality with hashing in one and ordering in the other.
TEST(PeerId, WorksAsAKeyInContainers) {
  const PeerId a = PeerId::FromPublicKey(crypto::PrivateKey::GenerateEd25519().Public());
  const PeerId b = PeerId::FromPublicKey(crypto::PrivateKey::GenerateEd25519().Public());
  const std::unordered_set<PeerId> hashed{a, b, a};
  const std::set<PeerId> ordered{a, b, b};
  EXPECT_EQ(hashed.size(), 2u);
  EXPECT_EQ(ordered.size(), 2u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace p2p
