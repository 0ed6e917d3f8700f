/*
 * Checks that CIDs survive the trip between text, bytes and fields, and that malformed ones are
 * turned away. Known texts are parsed, compared field by field and written back; others are built
 * from a codec and a multihash. Parsing text, reading bytes and building from parts each return a
 * result that tests false on bad input, which is what the rejection cases look at.
 */
#include "p2p/multiformats/cid.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "p2p/multiformats/multihash.hpp"

namespace p2p::multiformats {
namespace {

using test::FromHex;
using test::ToBytes;
using test::ToHex;

struct CidCase {
  const char* text;
  int version;
  std::uint64_t codec;
  const char* multihashHex;
  Base base;  // to print it back the way it was written
};

TEST(Cid, ParsesKnownCidsAndPrintsThemBack) {
  const CidCase cases[] = {
      {"zb2rhe5P4gXftAwvA4eXQ5HJwsER2owDyS9sKaQRRVQPn93bA", 1, kCodecRaw,
       "12206e6ff7950a36187a801613426e858dce686cd7d7e3c0fc42ee0330072d245c95",
       Base::Base58Btc},
      {"bafkreidon73zkcrwdb5iafqtijxildoonbwnpv7dyd6ef3qdgads2jc4su", 1, kCodecRaw,
       "12206e6ff7950a36187a801613426e858dce686cd7d7e3c0fc42ee0330072d245c95", Base::Base32},
      {"bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe", 1, kCodecLibp2pKey,
       "12209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9", Base::Base32},
      {"QmYtUc4iTCbbfVSDNKvtQqrfyezPPnFvE33wFmutw9PBBk", 0, kCodecDagPb,
       "12209cbc07c3f991725836a3aa2a581ca2029198aa420b9d99bc0e131d9f3e2cbe47",
       Base::Base58Btc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cid = Cid::Parse(c.text);
    ASSERT_TRUE(cid) << cid.error().message;
    EXPECT_EQ(cid->Version(), c.version);
    EXPECT_EQ(cid->Codec(), c.codec);
    EXPECT_EQ(ToHex(cid->Multihash()), c.multihashHex);
    EXPECT_EQ(cid->ToString(c.base), c.text);
    // Both round trips compare whole CIDs: through the binary form, and through the default text,
    // which may use another base than the one parsed.
    EXPECT_EQ(Cid::FromBytes(cid->ToBytes()).value(), *cid);
    EXPECT_EQ(Cid::Parse(cid->ToString()).value(), *cid);
  }
}

TEST(Cid, V1DefaultsToBase32AndCarriesAnyCodec) {
  const Bytes content = ToBytes("hello");
  auto cid = Cid::V1(0x0129, Sha256Multihash(content));  // dag-json
  ASSERT_TRUE(cid);
  EXPECT_EQ(cid->ToBytes().front(), 0x01);
  EXPECT_EQ(cid->ToString().front(), 'b');
  // 0x0129 is above 127, so as a varint it takes two bytes, a9 02; a codec read as a single byte
  // would not come back.
  EXPECT_EQ(Cid::Parse(cid->ToString()).value().Codec(), 0x0129u);

  auto inlined = Cid::V1(kCodecRaw, IdentityMultihash(content));
  ASSERT_TRUE(inlined);
  // Byte by byte: 01 version, 55 raw codec, 00 identity hash, 05 length, then the five letters of
  // hello unhashed.
  EXPECT_EQ(ToHex(inlined->ToBytes()), "0155000568656c6c6f");
}

TEST(Cid, RejectsMalformedCids) {
  // 34 bytes: 12 for SHA-256, 20 for a 32-byte digest, then the digest. The version cases below
  // put prefixes in front of it.
  const Bytes v0 = FromHex("12209cbc07c3f991725836a3aa2a581ca2029198aa420b9d99bc0e131d9f3e2cbe47");
  const std::string cases[] = {
      "",
      "b",                                                    // no bytes at all
      MultibaseEncode(Base::Base58Btc, v0),                   // version 0 inside multibase
      MultibaseEncode(Base::Base32, FromHex("0255" + ToHex(v0))),  // version 2
      MultibaseEncode(Base::Base32, FromHex("0055" + ToHex(v0))),  // version 0 tag
      MultibaseEncode(Base::Base32, FromHex("0155")),              // no multihash
      MultibaseEncode(Base::Base32, FromHex("01551220aabb")),      // short digest
      MultibaseEncode(Base::Base32, FromHex("0180")),              // truncated codec
      "QmYtUc4iTCbbfVSDNKvtQqrfyezPPnFvE33wFmutw9PBB0",             // not base58
      "QmYtUc4iTCbbfVSDNKvtQqrfyezPPnFvE33wFmutw9PBBk2",            // 47 characters
      "b" + std::string(kMaxCidTextBytes, 'a'),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 64));
    EXPECT_FALSE(Cid::Parse(text));
  }
  // The header promises 32 bytes (0x20) and one follows.
  EXPECT_FALSE(Cid::V1(kCodecRaw, FromHex("1220aa")));
  // The digest alone already fills kMaxCidBytes, so the version, codec and hash header push the
  // CID over the limit.
  EXPECT_FALSE(Cid::V1(kCodecRaw, EncodeMultihash(kMultihashIdentity, Bytes(kMaxCidBytes))));
  EXPECT_FALSE(Cid::FromBytes({}));
}

}  // namespace
}  // namespace p2p::multiformats
