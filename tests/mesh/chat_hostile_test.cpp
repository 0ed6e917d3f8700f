// A real korvel node facing chat input from a js-libp2p peer that does not
// play by the rules: direct frames that do not parse, break the types, carry
// a bad id, exceed the size limit or never end; and group messages that name
// another author or are sealed wrongly. Nothing of it may be stored, the node
// must keep answering, and a good message from the same peer still gets in.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "interop/js_peer.hpp"
#include "mesh/korvel_node.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using korvel::testing::describe;
using korvel::testing::Korvel;
using korvel::testing::until;
using p2p::testing::JsPeer;

constexpr std::size_t kFrameLimit = 1048576;
constexpr std::size_t kStoredTextBytes = 65536;

// A message id of the right form, different for each seed digit.
std::string messageID(char digit) { return std::string(23, 'a') + digit; }

json::object text(const std::string& t) { return {{"text", t}}; }
// A whole frame: the text and its line end.
json::object line(const std::string& t) { return text(t + "\n"); }
json::object repeat(const std::string& t, std::size_t count) { return {{"repeat", t}, {"count", count}}; }

class ChatHostile : public ::testing::Test {
 protected:
  void startNodeAndPeer(std::vector<std::string> jsFlags) {
    ASSERT_TRUE(node.Start()) << node.Log();
    js.emplace(std::move(jsFlags));
    auto dialed = js->Call({{"cmd", "dial"}, {"addr", node.addr}});
    ASSERT_EQ(dialed.at("ok"), true) << json::serialize(dialed);
  }

  // The node's process is there and its portal answers.
  void expectAlive(const std::string& after) {
    node.Pump();
    EXPECT_TRUE(node.Running()) << "after " << after << "\n" << node.LogTail(30);
    auto status = node.Get("/api/estado");
    EXPECT_EQ(status.status, 200u) << "after " << after << ": " << describe(status);
  }

  // The messages of one conversation (this marks it read).
  json::array messages(const std::string& conv) {
    auto r = node.Get("/api/chat/mensajes?con=" + conv);
    if (r.status != 200 || !r.body.is_object()) return {};
    const auto* list = r.body.as_object().if_contains("messages");
    return list && list->is_array() ? list->as_array() : json::array{};
  }
  bool hasConversation(const std::string& key) {
    auto r = node.Get("/api/chat");
    if (r.status != 200 || !r.body.is_object()) return false;
    for (const auto& c : r.body.at("conversations").as_array())
      if (c.at("key") == key.c_str()) return true;
    return false;
  }

  json::object chatRaw(json::array parts, const std::string& end = "close") {
    json::object cmd{
        {"cmd", "chat-raw"}, {"peer", node.id}, {"parts", std::move(parts)}, {"end", end}, {"waitMs", 30000}};
    auto r = js->Call(std::move(cmd), 60s);
    EXPECT_EQ(r.at("ok"), true) << json::serialize(r);
    return r;
  }

  Korvel node{"casa"};
  std::optional<JsPeer> js;
};

// ---------------------------------------------------------------------------
// Direct frames.

TEST_F(ChatHostile, DirectFramesThatBreakTheRulesAreRefusedAndNothingIsStored) {
  startNodeAndPeer({});
  const std::string goodID = messageID('1');

  // A complete, valid message that never gets its line end nor the end of
  // the stream: only the node's deadline may end it, and it must not be kept.
  const std::string hangingID = messageID('2');
  const std::string hanging = R"({"id":")" + hangingID + R"(","text":"sin fin","ts":1700000000})";
  auto started = js->Call({{"cmd", "chat-raw"},
                           {"peer", node.id},
                           {"parts", json::array{text(hanging)}},
                           {"end", "open"},
                           {"waitMs", 90000},
                           {"background", true}});
  ASSERT_EQ(started.at("ok"), true) << json::serialize(started);

  // Everything but its size is a valid message: only the limit refuses it.
  const std::string overHead = R"({"id":")" + messageID('9') + R"(","ts":1,"text":")";
  const std::string deep = std::string(R"({"id":")") + messageID('3') + R"(","text":"x","extra":)";
  struct Case {
    const char* what;
    json::array parts;
  };
  const std::vector<Case> cases = {
      {"not JSON", {line("hola, ¿qué tal?")}},
      {"not an object", {line(R"(["hola"])")}},
      {"ts of the wrong type", {line(R"({"id":")" + messageID('4') + R"(","text":"hola","ts":"x"})")}},
      {"text of the wrong type", {line(R"({"id":")" + messageID('5') + R"(","text":{},"ts":1})")}},
      {"fractional ts", {line(R"({"id":")" + messageID('6') + R"(","text":"hola","ts":1.5})")}},
      {"id not of our form", {line(R"({"id":"nope","text":"hola","ts":1})")}},
      {"upper-case id", {line(R"({"id":"AAAAAAAAAAAAAAAAAAAAAAAA","text":"hola","ts":1})")}},
      {"no id", {line(R"({"text":"hola","ts":1})")}},
      {"file without a content hash",
       {line(R"({"id":")" + messageID('7') + R"(","text":"x","file":{"hash":"zz","name":"a","size":1}})")}},
      {"invalid UTF-8",
       {text(R"({"id":")" + messageID('8') + R"(","text":")"), json::object{{"hex", "fffe"}}, text("\"}\n")}},
      {"nesting far beyond a message", {text(deep), repeat("[", 10000), repeat("]", 10000), text("}\n")}},
      {"one byte over the frame limit",
       {text(overHead), repeat("a", kFrameLimit + 1 - overHead.size() - 2), text("\"}\n")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = chatRaw(c.parts);
    EXPECT_EQ(r.at("replyBytes"), 0) << json::serialize(r);
    EXPECT_NE(r.at("ended"), "timeout") << json::serialize(r);
    expectAlive(c.what);
  }
  EXPECT_FALSE(hasConversation(js->peerId));
  EXPECT_TRUE(messages(js->peerId).empty());

  // A good message with a forged sender, while the hanging stream is still
  // open: stored under the js peer, with "from" and "to" rewritten.
  const std::string good =
      R"({"id":")" + goodID + R"(","from":")" + node.id +
      R"(","from_alias":"js","to":"otro","group":"g","status":"enviado","text":"hola de verdad","ts":1700000001})";
  for (int copy = 0; copy < 2; ++copy) {  // the second is a replay
    auto r = chatRaw({line(good)});
    boost::system::error_code ec;
    auto ack = json::parse(r.at("reply").as_string(), ec);
    ASSERT_FALSE(ec) << json::serialize(r);
    ASSERT_TRUE(ack.is_object()) << json::serialize(r);
    EXPECT_EQ(ack.as_object().size(), 1u) << json::serialize(r);
    EXPECT_EQ(ack.as_object().if_contains("ok") ? *ack.as_object().if_contains("ok") : json::value(),
              json::value(goodID))
        << json::serialize(r);
  }
  // The largest frame there may be is taken; its text is cut.
  const std::string bigID = messageID('b');
  const std::string bigHead = R"({"id":")" + bigID + R"(","ts":1700000002,"text":")";
  auto big = chatRaw({text(bigHead), repeat("a", kFrameLimit - bigHead.size() - 2), text("\"}\n")});
  EXPECT_NE(big.at("reply").as_string().find(bigID), json::string::npos) << json::serialize(big);

  auto stored = messages(js->peerId);
  ASSERT_EQ(stored.size(), 2u) << json::serialize(stored);
  const auto& m = stored[0].as_object();
  EXPECT_EQ(m.at("id"), goodID.c_str());
  EXPECT_EQ(m.at("from"), js->peerId.c_str());
  EXPECT_EQ(m.at("to"), node.id.c_str());
  EXPECT_FALSE(m.contains("group"));
  EXPECT_EQ(m.at("status"), "recibido");
  EXPECT_EQ(m.at("text"), "hola de verdad");
  EXPECT_EQ(m.at("from_alias"), "js");
  EXPECT_EQ(m.at("ts"), 1700000001);
  EXPECT_EQ(stored[1].at("id"), bigID.c_str());
  EXPECT_EQ(stored[1].at("text").as_string().size(), kStoredTextBytes);

  // The hanging stream ends by the node's hand, within its 60-second
  // deadline, and what it carried was never kept.
  auto hung = js->Call({{"cmd", "chat-raw-result"}, {"handle", started.at("handle")}}, 120s);
  ASSERT_EQ(hung.at("ok"), true) << json::serialize(hung);
  EXPECT_EQ(hung.at("replyBytes"), 0) << json::serialize(hung);
  EXPECT_NE(hung.at("ended"), "timeout") << json::serialize(hung);
  for (const auto& s : messages(js->peerId)) EXPECT_NE(s.at("id"), hangingID.c_str());
  expectAlive("the hanging frame");
}

// ---------------------------------------------------------------------------
// Group messages on the public square.

TEST_F(ChatHostile, ForgedGroupMessagesAreDroppedAndAGoodOneIsStored) {
  startNodeAndPeer({"--pubsub"});

  auto groups = node.Get("/api/grupos");
  ASSERT_EQ(groups.status, 200u) << describe(groups);
  std::string invite, groupID;
  for (const auto& g : groups.body.at("groups").as_array())
    if (g.at("public") == true) {
      invite = std::string(g.at("invite").as_string());
      groupID = std::string(g.at("id").as_string());
    }
  ASSERT_FALSE(invite.empty()) << describe(groups);

  auto joined = js->Call({{"cmd", "group-join"}, {"invite", invite}});
  ASSERT_EQ(joined.at("ok"), true) << json::serialize(joined);
  ASSERT_EQ(joined.at("group"), groupID.c_str()) << "the js side derives another group id";
  const std::string topic(joined.at("topic").as_string());

  // Publishing must reach the node, or "dropped" would prove nothing.
  const std::vector<Korvel*> nodes = {&node};
  ASSERT_TRUE(until(
      [&] {
        auto r = js->Call({{"cmd", "pubsub-peers"}, {"topic", topic}});
        for (const auto& p : r.at("peers").as_array())
          if (p == node.id.c_str()) return true;
        return false;
      },
      20s, nodes))
      << "the js peer never saw the node on " << topic;

  auto message = [&](char digit, const std::string& from, const std::string& words) {
    json::object o{{"id", messageID(digit)}, {"from_alias", "js"}, {"group", groupID},
                   {"text", words},          {"ts", 1700000000},   {"status", "enviado"}};
    if (!from.empty()) o["from"] = from;
    return json::serialize(o);
  };
  auto publish = [&](json::object cmd) {
    cmd["invite"] = invite;
    auto r = js->Call(std::move(cmd));
    EXPECT_EQ(r.at("ok"), true) << json::serialize(r);
    bool reached = false;
    for (const auto& p : r.at("recipients").as_array()) reached = reached || p == node.id.c_str();
    EXPECT_TRUE(reached) << json::serialize(r);
  };

  struct Case {
    const char* what;
    json::object cmd;
  };
  const std::vector<Case> cases = {
      {"from names the node", {{"cmd", "group-pub"}, {"plaintext", message('1', node.id, "suplantado")}}},
      {"from names nobody", {{"cmd", "group-pub"}, {"plaintext", message('2', "", "anónimo")}}},
      {"sealed under another key",
       {{"cmd", "group-pub"}, {"key", std::string(64, '7')}, {"plaintext", message('3', js->peerId, "otra clave")}}},
      {"sealed for another group",
       {{"cmd", "group-pub"}, {"aad", "0123456789abcdef"}, {"plaintext", message('4', js->peerId, "otro grupo")}}},
      {"not JSON inside", {{"cmd", "group-pub"}, {"plaintext", "esto no es JSON"}}},
      {"id not of our form",
       {{"cmd", "group-pub"},
        {"plaintext", R"({"id":"nope","from":")" + js->peerId + R"(","text":"id malo","ts":1})"}}},
      {"ts of the wrong type",
       {{"cmd", "group-pub"},
        {"plaintext", R"({"id":")" + messageID('5') + R"(","from":")" + js->peerId + R"(","text":"x","ts":"x"})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish(c.cmd);
  }
  // Shorter than a nonce: not even sealed.
  {
    auto r = js->Call({{"cmd", "pub"}, {"topic", topic}, {"data", "corto"}});
    EXPECT_EQ(r.at("ok"), true) << json::serialize(r);
  }

  // The good one comes after them on the same stream: once it is stored,
  // the others have been handled.
  const std::string goodID = messageID('9');
  publish({{"cmd", "group-pub"}, {"plaintext", message('9', js->peerId, "hola plaza")}});
  const std::string conv = "grupo:" + groupID;
  json::array stored;
  ASSERT_TRUE(until(
      [&] {
        stored = messages(conv);
        return !stored.empty();
      },
      20s, nodes))
      << node.LogTail(30);
  js->Drain(500ms);
  stored = messages(conv);
  ASSERT_EQ(stored.size(), 1u) << json::serialize(stored);
  const auto& m = stored[0].as_object();
  EXPECT_EQ(m.at("id"), goodID.c_str());
  EXPECT_EQ(m.at("from"), js->peerId.c_str());
  EXPECT_EQ(m.at("group"), groupID.c_str());
  EXPECT_EQ(m.at("status"), "recibido");
  EXPECT_EQ(m.at("text"), "hola plaza");
  expectAlive("the forged group messages");
}

}  // namespace
}  // namespace korvel
