// What a chat message from elsewhere must be before it is kept.
#include "chat/message.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace korvel::chat {
namespace {

namespace json = boost::json;

// Checks the gates a chat message passes: conversion to and from JSON, the bounds put on a message
// from another peer, and the test of text written on this node. sample() builds a valid message
// with a file, and the refusal cases for remote messages spoil one part of it at a time. A failure
// there points at the part that was changed.
ChatMessage sample() {
  ChatMessage m;
  m.ID = "0123456789abcdef01234567";
  m.From = "12D3KooWfrom";
  m.FromAlias = "Ana";
  m.To = "12D3KooWto";
  m.Text = "hola";
  m.File = FileRef{std::string(64, 'a'), "foto.jpg", 1234, "image/jpeg"};
  m.TS = 1700000000;
  m.Status = kSent;
  return m;
}

TEST(ChatMessage, RoundTripsAndOmitsEmptyMembers) {
  const auto m = sample();
  auto back = MessageFromJSON(json::parse(json::serialize(ToJSON(m))));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  // Optional members must be absent when empty, while from_alias and text are written even then.
  ChatMessage bare;
  bare.ID = m.ID;
  const auto o = ToJSON(bare);
  EXPECT_FALSE(o.contains("to"));
  EXPECT_FALSE(o.contains("group"));
  EXPECT_FALSE(o.contains("file"));
  EXPECT_FALSE(o.contains("status"));
  EXPECT_TRUE(o.contains("from_alias"));
  EXPECT_TRUE(o.contains("text"));
}

TEST(ChatMessage, AMemberOfTheWrongTypeIsRefused) {
  for (const char* text : {
           R"({"id":"0123456789abcdef01234567","ts":"x"})",
           R"({"id":5})",
           R"({"id":"0123456789abcdef01234567","text":["a"]})",
           R"({"id":"0123456789abcdef01234567","ts":1.5})",
           R"({"id":"0123456789abcdef01234567","file":"hash"})",
           R"({"id":"0123456789abcdef01234567","file":{"size":"big"}})",
           R"(["not","an","object"])",
       }) {
    // Each text is well-formed JSON, so the parse succeeds and the refusal comes from
    // MessageFromJSON.
    EXPECT_FALSE(MessageFromJSON(json::parse(text))) << text;
  }
}

TEST(ChatMessage, RemoteMessagesAreBounded) {
  auto m = sample();
  // 65535 ASCII bytes and a two-byte character across the limit.
  m.Text = std::string(65535, 'x') + "ñ" + "tail";
  // The é takes bytes 40 and 41, so a cut after byte 40 would leave half a character.
  m.FromAlias = std::string(39, 'a') + "é";
  m.File->Name = "../../etc/" + std::string(300, 'n');
  auto bounded = BoundRemote(m);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->Text, std::string(65535, 'x'));
  EXPECT_EQ(bounded->FromAlias, std::string(39, 'a'));
  EXPECT_EQ(bounded->File->Name.find('/'), std::string::npos);
  EXPECT_LE(bounded->File->Name.size(), 200u);
  // The stored text must still serialise and read back whole.
  EXPECT_TRUE(MessageFromJSON(json::parse(json::serialize(ToJSON(*bounded)))));

  // In turn: empty, upper-case hex, 23 digits instead of 24, and two characters that are not hex.
  for (const char* id : {"", "0123456789ABCDEF01234567", "0123456789abcdef0123456", "zz23456789abcdef01234567"}) {
    auto bad = sample();
    bad.ID = id;
    EXPECT_FALSE(BoundRemote(bad)) << id;
  }
  auto badFile = sample();
  badFile.File->Hash = "abc";
  EXPECT_FALSE(BoundRemote(badFile));
  // Start afresh, or the bad hash would still cause the refusal and hide the size check.
  badFile = sample();
  badFile.File->Size = -1;
  EXPECT_FALSE(BoundRemote(badFile));
}

TEST(ChatMessage, OwnTextNeedsWordsOrAFileAndFitsTheLimit) {
  EXPECT_FALSE(CheckOutgoingText(" \t\n", false));
  EXPECT_TRUE(CheckOutgoingText(" \t\n", true));
  EXPECT_TRUE(CheckOutgoingText("hola", false));
  // The limit is inclusive: exactly kMaxTextBytes passes and one byte more fails.
  EXPECT_TRUE(CheckOutgoingText(std::string(kMaxTextBytes, 'x'), false));
  EXPECT_FALSE(CheckOutgoingText(std::string(kMaxTextBytes + 1, 'x'), false));
}

}  // namespace
}  // namespace korvel::chat
