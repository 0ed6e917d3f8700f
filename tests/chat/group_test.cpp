// Groups: ids from keys, invites, and the sealing of messages.
#include "chat/group.hpp"

#include <gtest/gtest.h>

#include "util/encoding.hpp"

namespace korvel::chat {
namespace {

// 64 hex digits, that is 32 bytes. The letters among them are what gives the upper-case check
// below something to change.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(ChatGroup, IdsComeFromTheKeyInAnyLetterCase) {
  const auto g = GroupFromKey("amigos", kKey);
  EXPECT_EQ(g.ID.size(), 16u);
  EXPECT_EQ(g.ID, GroupIDOf(kKey));
  std::string upper = kKey;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Another name and another letter case still lead to the same group: the name plays no part in
  // the ID, and the key is stored in lower case.
  const auto same = GroupFromKey("otro nombre", upper);
  EXPECT_EQ(same.ID, g.ID);
  EXPECT_EQ(same.Key, kKey);
  EXPECT_EQ(TopicOf(g), "korvel/grupo/" + g.ID);

  // Two independent calls must agree on ID and key, otherwise nodes would end up in different
  // squares.
  const auto a = PublicSquare();
  const auto b = PublicSquare();
  EXPECT_EQ(a.ID, b.ID);
  EXPECT_EQ(a.Key, b.Key);
  EXPECT_TRUE(a.Public);
  EXPECT_EQ(a.Name, "Plaza pública");
}

TEST(ChatGroup, InvitesRoundTripWithOrWithoutPrefixAndSpace) {
  const auto g = GroupFromKey("Fiesta ñ", kKey);
  const std::string invite = Invite(g);
  ASSERT_TRUE(invite.starts_with("korvel-grupo:"));
  // 13 is the length of "korvel-grupo:".
  const std::string bare = invite.substr(13);
  for (const std::string& text : {invite, bare, "  " + invite + "\n", "\t" + bare}) {
    auto content = ParseInvite(text);
    ASSERT_TRUE(content) << text;
    EXPECT_EQ(content->key, kKey);
    EXPECT_EQ(content->name, "Fiesta ñ");
  }
}

TEST(ChatGroup, BadInvitesAreRefused) {
  // Wraps any text in a correct prefix and encoding, so that what gets refused is the content and
  // not the wrapping.
  auto invite = [](std::string_view json) { return "korvel-grupo:" + util::Base64URLEncode(json); };
  for (const std::string& text : {
           invite(R"({"k":")" + kKey.substr(1) + R"(","n":"x"})"),           // 63 digits
           invite(R"({"k":")" + kKey.substr(1) + R"(g","n":"x"})"),          // not hex
           invite(R"({"k":")" + kKey + R"(","n":5})"),                       // a name that is no text
           invite(R"(["a"])"),
           invite("not json"),
           std::string("korvel-grupo:***"),
           std::string("korvel-grupo:") + util::Base64Encode(R"({"k":")" + kKey + R"(","n":""})"),  // padded
       }) {
    // Every fault gives the same message. The last input is 6 + 64 + 9 = 79 bytes of JSON, which
    // is not a multiple of three, so plain Base64 ends it with "==", and invites do not accept
    // padding.
    auto r = ParseInvite(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, "invitación no válida");
  }
}

TEST(ChatGroup, SealedMessagesOpenOnlyForTheirGroup) {
  const auto g = GroupFromKey("a", kKey);
  auto sealed = Seal(g, R"({"text":"hola"})");
  ASSERT_TRUE(sealed);
  // Nonce, ciphertext and tag. The ciphertext is as long as the 15-byte text, so sealing adds 28
  // bytes to a message.
  EXPECT_EQ(sealed->size(), 12u + 15u + 16u);
  auto opened = Unseal(g, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, R"({"text":"hola"})");
  // A fresh nonce each time.
  EXPECT_NE(*Seal(g, "x"), *Seal(g, "x"));

  auto otherKey = GroupFromKey("a", std::string(64, '7'));
  EXPECT_FALSE(Unseal(otherKey, *sealed));
  auto otherId = g;
  otherId.ID = "0000000000000000";  // same key, other associated data
  EXPECT_FALSE(Unseal(otherId, *sealed));
  auto flipped = *sealed;
  // Byte 20 lies in the ciphertext, which spans bytes 12 to 26. A single changed bit there must
  // make the tag check fail.
  flipped[20] ^= 1;
  EXPECT_FALSE(Unseal(g, flipped));
  // 20 bytes are fewer than the 28 that nonce and tag need by themselves, so the length has to be
  // checked before the parts are split.
  EXPECT_FALSE(Unseal(g, std::span<const std::uint8_t>(sealed->data(), 20)));

  auto broken = g;
  // Set directly on the struct, past GroupFromKey, so Seal itself must notice that the key is not
  // hex and report it.
  broken.Key = "zz";
  auto r = Seal(broken, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "clave de grupo inválida");
}

}  // namespace
}  // namespace korvel::chat
