// The chat state on a node with no network: what is stored, counted, titled
// and kept across a restart, and what is refused.
#include "chat/service.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "support/alone_context.hpp"
#include "support/temp_dir.hpp"

namespace korvel::chat {
namespace {

namespace json = boost::json;
using korvel::testing::Alone;
using korvel::testing::TempDir;

// Runs a chat Service on a context without a network and a temporary directory. Frames built by
// frame() go in through Receive, or messages through SendDirect, and the results are read back
// through Conversations, Messages and Groups. Reading has an effect: Messages marks the
// conversation as read, so unread counts must be checked before it. Persistence is tested by
// dropping the service and opening another on the same directory, in that order, because the
// deleter lets pending saves finish first.
p2p::PeerId somePeer() { return p2p::PeerId::FromPublicKey(p2p::crypto::PrivateKey::GenerateEd25519().Public()); }

// The from, to, group and status members hold claims a sender could make up. Receive must replace
// them with the real sender, this node's ID, an empty group and kReceived.
json::value frame(const std::string& id, const std::string& text) {
  json::object o;
  o["id"] = id;
  o["from"] = "whoever";
  o["from_alias"] = "Bea";
  o["to"] = "someone else";
  o["group"] = "should go";
  o["text"] = text;
  o["ts"] = 1700000000;
  o["status"] = "enviado";
  return o;
}

// Pads n with zeros to the 24 digits a message ID needs: idOf(7) is 23 zeros and a 7. Decimal
// digits are also valid lower-case hex, so the result passes the ID check.
std::string idOf(int n) {
  std::string s = std::to_string(n);
  return std::string(24 - s.size(), '0') + s;
}

class ChatService : public ::testing::Test {
 protected:
  // As a node does before its services go: background saves end first.
  struct Quiesced {
    // Not owned. The context is a fixture member, so it outlives the service pointers local to a
    // test body.
    Alone* ctx;
    void operator()(Service* s) const {
      ctx->Quiesce();
      delete s;
    }
  };
  using ChatPtr = std::unique_ptr<Service, Quiesced>;
  // Ownership moves to a pointer with the Quiesced deleter, so no test can destroy a service
  // without quiescing the context first. It may be called again on the same directory to imitate a
  // restart.
  ChatPtr open() { return ChatPtr(Service::Open(ctx, dir.path()).release(), Quiesced{&ctx}); }
  Alone ctx;
  TempDir dir;
};

TEST_F(ChatService, AReceivedMessageIsRewrittenStoredOnceAndCounted) {
  auto chat = open();
  const auto from = somePeer();
  // A repeated ID is no error: the second copy gets the same answer as the first, but must not add
  // a message, an unread count or an event.
  for (int copy = 0; copy < 2; ++copy) {
    auto id = chat->Receive(from, frame(idOf(1), "hola"));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, idOf(1));
  }
  const auto key = from.ToBase58();
  auto convs = chat->Conversations();
  auto it = std::find_if(convs.begin(), convs.end(), [&](const Conversation& c) { return c.Key == key; });
  ASSERT_NE(it, convs.end());
  EXPECT_EQ(it->Unread, 1);
  EXPECT_EQ(it->Title, "Bea");  // no alias known from presence: the message's own
  auto messages = chat->Messages(key);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].From, key);
  EXPECT_EQ(messages[0].To, ctx.ID().ToBase58());
  EXPECT_EQ(messages[0].Group, "");
  EXPECT_EQ(messages[0].Status, kReceived);
  auto events = ctx.Events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("mensaje "); }),
            1);
  // Read now.
  convs = chat->Conversations();
  // The list was replaced, so the old iterator is invalid and the conversation must be looked up
  // again.
  it = std::find_if(convs.begin(), convs.end(), [&](const Conversation& c) { return c.Key == key; });
  EXPECT_EQ(it->Unread, 0);
}

TEST_F(ChatService, MessagesSavedTogetherAllReachTheFile) {
  const auto from = somePeer();
  {
    // The inner scope ends the first service, and with it the pending saves, before the second one
    // reads the file.
    auto chat = open();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(chat->Receive(from, frame(idOf(i), "m")));
  }
  auto chat = open();
  EXPECT_EQ(chat->Messages(from.ToBase58()).size(), 50u);
}

TEST_F(ChatService, MalformedFramesAreRefusedAndStoreNothing) {
  auto chat = open();
  const auto from = somePeer();
  for (const char* text : {R"({"id":"000000000000000000000001","ts":"x"})", R"({"id":"nope"})", R"(42)",
                           R"({"id":"000000000000000000000001","text":{}})"}) {
    EXPECT_FALSE(chat->Receive(from, json::parse(text))) << text;
  }
  EXPECT_TRUE(chat->Messages(from.ToBase58()).empty());
}

TEST_F(ChatService, LongTextsAndLongConversationsAreCut) {
  auto chat = open();
  const auto from = somePeer();
  // An over-long text is cut and accepted, not refused: 70000 bytes become 65536.
  ASSERT_TRUE(chat->Receive(from, frame(idOf(0), std::string(70000, 'x'))));
  EXPECT_EQ(chat->Messages(from.ToBase58())[0].Text.size(), 65536u);
  // With idOf(0) already stored this makes 1001 messages, one over the cap of 1000, so the oldest
  // goes and idOf(1) becomes the front.
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(chat->Receive(from, frame(idOf(i), "m")));
  auto messages = chat->Messages(from.ToBase58());
  ASSERT_EQ(messages.size(), 1000u);
  EXPECT_EQ(messages.front().ID, idOf(1));
  EXPECT_EQ(messages.back().ID, idOf(1000));
}

TEST_F(ChatService, OnePeerCannotGrowTheStateWithoutLimit) {
  auto chat = open();
  const auto from = somePeer();
  const std::string big(60000, 'b');
  // 200 texts of 60000 bytes come to 12,000,000. Each is under the 65536-byte cut and 200 is under
  // the message cap, so only the bound on a conversation's total text can apply.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(chat->Receive(from, frame(idOf(i), big)));
  std::size_t bytes = 0;
  for (const auto& m : chat->Messages(from.ToBase58())) bytes += m.Text.size();
  EXPECT_LE(bytes, kMaxConvTextBytes);
  // Room is made at the old end; the message that just arrived must stay.
  EXPECT_EQ(chat->Messages(from.ToBase58()).back().ID, idOf(199));
}

TEST_F(ChatService, SendingRefusesBadInputAndKeepsWhatCannotGoYet) {
  auto chat = open();
  // Runs the send to its end on the test context and returns its result, so the checks below can
  // be written as plain calls.
  auto send = [&](std::string to, std::string text, std::optional<FileRef> file = std::nullopt) {
    return ctx.Run(chat->SendDirect(std::move(to), std::move(text), std::move(file)));
  };
  auto bad = send("no-es-un-id", "hola");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("destinatario inválido: ")) << bad.error().message;
  EXPECT_EQ(send(ctx.ID().ToBase58(), "hola").error().message, "no puedes enviarte mensajes a ti mismo");
  const auto peer = somePeer();
  EXPECT_EQ(send(peer.ToBase58(), "  \n").error().message, "mensaje vacío");
  // The text is fine here; the file's malformed hash alone must cause the refusal.
  EXPECT_FALSE(send(peer.ToBase58(), "x", FileRef{"not a hash", "a", 1, "b"}));

  // Nobody answers here: the message waits, shown as pending, and the
  // peer's ID is kept in its usual form however it was written.
  auto sent = send("  " + peer.ToBase58() + " ", " ", FileRef{std::string(64, 'c'), "a.txt", 3, "text/plain"});
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->Status, kPending);
  EXPECT_EQ(sent->To, peer.ToBase58());
  // Blank text is allowed because a file goes with it, and it is stored as given, not trimmed.
  EXPECT_EQ(sent->Text, " ");
  EXPECT_EQ(chat->Messages(peer.ToBase58()).size(), 1u);

  // All of it survives a restart, the outbox included: a new flush to the
  // peer still tries it (and fails quietly here).
  chat.reset();
  // The reset before this is needed: an assignment evaluates open() first, so the new service
  // would otherwise load the file while the old one was still alive.
  chat = open();
  auto kept = chat->Messages(peer.ToBase58());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], *sent);
  ctx.Run(chat->FlushOutbox(peer));
  EXPECT_EQ(chat->Messages(peer.ToBase58())[0].Status, kPending);
}

TEST_F(ChatService, ACorruptStateFileIsSetAsideNotOverwritten) {
  {
    // The block closes the stream, so the broken text is on disk before the service opens.
    std::ofstream f(dir.path() / kChatFile);
    f << "{not json";
  }
  auto chat = open();
  bool setAside = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    setAside |= e.path().filename().string().starts_with("chat.json.corrupto-");
  EXPECT_TRUE(setAside);
  // The public square is there all the same.
  ASSERT_EQ(chat->Groups().size(), 1u);
  EXPECT_TRUE(chat->Groups()[0].Public);
}

TEST_F(ChatService, GroupsAreCreatedJoinedListedAndLeft) {
  auto chat = open();
  // No network here: joining the topic fails, but the group is kept for the
  // next start.
  auto made = chat->CreateGroup("  Familia  ");
  // The error reports the failed join only; the group itself is already in the list checked next.
  ASSERT_FALSE(made);
  auto views = chat->Groups();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].Name, "Familia");  // sorted by name: "F" < "P"
  EXPECT_EQ(views[1].Name, "Plaza pública");
  EXPECT_EQ(chat->CreateGroup(" ").error().message, "nombre de grupo inválido");
  EXPECT_EQ(chat->CreateGroup(std::string(61, 'n')).error().message, "nombre de grupo inválido");

  // Joining a known group keeps its stored name.
  auto joined = chat->JoinGroup(Invite(GroupFromKey("Otro", GroupFromKey("x", std::string(64, 'a')).Key)));
  EXPECT_FALSE(joined);  // no network
  // The same key in upper case must lead to the same group. Success without a network shows it was
  // recognised, since a new group would have failed to join as above.
  auto again = chat->JoinGroup(Invite(GroupFromKey("Cambiado", std::string(64, 'A'))));
  ASSERT_TRUE(again);  // known already: nothing to join
  const auto names = chat->Groups();
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const GroupView& v) { return v.Name == "Otro"; }));

  const auto square = PublicSquare();
  EXPECT_EQ(chat->LeaveGroup(square.ID).error().message, "la plaza pública no se puede abandonar");
  EXPECT_EQ(chat->LeaveGroup("ffffffffffffffff").error().message, "grupo desconocido");
  EXPECT_EQ(ctx.Run(chat->SendGroup("ffffffffffffffff", "hola", std::nullopt)).error().message, "grupo desconocido");
  const std::string otro = GroupIDOf(std::string(64, 'a'));
  ASSERT_TRUE(chat->LeaveGroup(otro));
  for (const auto& c : chat->Conversations()) EXPECT_NE(c.Key, ConvKeyOf(otro));
  // Familia and the public square remain.
  EXPECT_EQ(chat->Groups().size(), 2u);
  chat.reset();
  // Leaving must be saved too, or the group would be back after the restart.
  EXPECT_EQ(open()->Groups().size(), 2u);
}

TEST_F(ChatService, ConversationTitles) {
  auto chat = open();
  const auto silent = somePeer();
  auto f = frame(idOf(1), "hola");
  // With no alias in the message or from presence, the title falls back to the first 16 characters
  // of the peer's ID.
  f.as_object()["from_alias"] = "";
  ASSERT_TRUE(chat->Receive(silent, f));
  const auto key = silent.ToBase58();
  const auto convs = chat->Conversations();
  auto it = std::find_if(convs.begin(), convs.end(), [&](const Conversation& c) { return c.Key == key; });
  ASSERT_NE(it, convs.end());
  EXPECT_EQ(it->Title, key.substr(0, 16) + "…");
  // Newest first; groups without messages come last.
  EXPECT_EQ(convs.front().Key, key);
  EXPECT_TRUE(convs.back().Group);
  EXPECT_TRUE(chat->Messages("nadie").empty());
}

}  // namespace
}  // namespace korvel::chat
