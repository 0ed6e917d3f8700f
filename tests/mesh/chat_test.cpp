// Chat between real korvel executables on loopback, through the portal's
// chat API and live feed: direct messages both ways, the outbox of a peer
// that is away, groups joined by invite (and left, and joined again), the
// public square, and a shared file passed along in a message.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mesh/feed_watch.hpp"
#include "mesh/korvel_node.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using korvel::testing::describe;
using korvel::testing::FeedWatch;
using korvel::testing::Korvel;
using korvel::testing::randomBytes;
using korvel::testing::Reply;
using korvel::testing::sha256Hex;
using korvel::testing::until;

// Drives up to three node processes through their portals: the free functions send messages and
// read back conversations, groups and feed events, while the fixture connects, stops and waits for
// nodes. A typical step sends from one node, waits with Until for the effect on another, then
// compares what both hold. Unread counts must be checked before messages is called, because
// reading a conversation resets its count. Group messages are sent once the members see each other
// on the topic.
constexpr const char* kBoundary = "----frontera-del-chat";

// The feed's events of this type whose data is an object, in arrival order.
std::vector<json::object> feedObjects(FeedWatch& feed, std::string_view type) {
  // Copies the objects out, so the result does not change as the feed goes on.
  std::vector<json::object> out;
  for (const auto& d : feed.Of(type))
    if (d.is_object()) out.push_back(d.as_object());
  return out;
}

// The "mensaje" events of one conversation, by message id.
std::vector<std::string> messageIDs(FeedWatch& feed, const std::string& conv) {
  // A direct conversation is keyed by the other peer's id, a group's by "grupo:" and the group id.
  // Events without these fields are skipped, since at() throws on a missing key.
  std::vector<std::string> ids;
  for (const auto& d : feedObjects(feed, "mensaje"))
    if (d.contains("conv") && d.at("conv") == conv.c_str() && d.contains("message") && d.at("message").is_object())
      ids.emplace_back(d.at("message").at("id").as_string());
  return ids;
}

// Strings come without their JSON quotes; anything else is serialized, so an error of an
// unexpected type still shows in the failure text.
std::string str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

Reply sendDirect(const Korvel& from, const std::string& to, const std::string& text,
                 const json::value& file = nullptr) {
  json::object o;
  o["to"] = to;
  // An empty group marks the message as direct; sendGroup leaves out "to" instead. Without a file
  // the field goes as null.
  o["group"] = "";
  o["text"] = text;
  o["file"] = file;
  return from.Post("/api/chat/enviar", o, 40s);
}

Reply sendGroup(const Korvel& from, const std::string& group, const std::string& text) {
  json::object o;
  o["group"] = group;
  o["text"] = text;
  return from.Post("/api/chat/enviar", o, 20s);
}

// The conversation's row in GET /api/chat, if listed.
std::optional<json::object> conversation(const Korvel& k, const std::string& key) {
  auto r = k.Get("/api/chat");
  // A failed request and a missing row both give nullopt; printing listed(k) beside a failed check
  // tells them apart.
  if (r.status != 200 || !r.body.is_object() || !r.body.at("conversations").is_array()) return std::nullopt;
  for (const auto& c : r.body.at("conversations").as_array())
    if (c.is_object() && c.at("key") == key.c_str()) return c.as_object();
  return std::nullopt;
}

// The unread count of a conversation; -1 when it is not listed.
std::int64_t unread(const Korvel& k, const std::string& key) {
  auto c = conversation(k, key);
  // 0 means listed with nothing unread, so comparing with 0 also proves that the conversation
  // exists.
  return c && c->at("unread").is_int64() ? c->at("unread").as_int64() : -1;
}

// Reads a conversation (which marks it read).
json::array messages(const Korvel& k, const std::string& key) {
  auto r = k.Get("/api/chat/mensajes?con=" + key);
  // A failed answer gives an empty list, so the caller's size check fails instead of at() throwing
  // here.
  if (r.status != 200 || !r.body.is_object() || !r.body.at("messages").is_array()) return {};
  return r.body.at("messages").as_array();
}

// Gives the first match only; copiesOf is what shows a message stored twice.
std::optional<json::object> messageWithID(const json::array& list, const std::string& id) {
  for (const auto& m : list)
    if (m.is_object() && m.at("id") == id.c_str()) return m.as_object();
  return std::nullopt;
}

std::size_t copiesOf(const json::array& list, const std::string& id) {
  std::size_t n = 0;
  for (const auto& m : list)
    if (m.is_object() && m.at("id") == id.c_str()) ++n;
  return n;
}

// This node's view of a group in GET /api/grupos, if listed.
std::optional<json::object> groupView(const Korvel& k, const std::string& id) {
  auto r = k.Get("/api/grupos");
  if (r.status != 200 || !r.body.is_object() || !r.body.at("groups").is_array()) return std::nullopt;
  for (const auto& g : r.body.at("groups").as_array())
    if (g.is_object() && g.at("id") == id.c_str()) return g.as_object();
  return std::nullopt;
}

// Peers this node sees on the group's topic; -1 when the group is not listed.
std::int64_t groupPeers(const Korvel& k, const std::string& id) {
  // The node does not count itself: with three members on the topic each one shows 2.
  auto g = groupView(k, id);
  return g && g->at("peers").is_number() ? g->at("peers").to_number<std::int64_t>() : -1;
}

// Context for failed checks. It reads the two lists and no conversation, so it leaves the unread
// counts alone.
std::string listed(const Korvel& k) { return k.Get("/api/chat").text + "\n" + k.Get("/api/grupos").text; }

// Three nodes per test, each started only where the test needs it. Connect and Meet need both
// nodes running.
class ChatTest : public ::testing::Test {
 protected:
  // One side dials, which is enough for messages in both directions. True means the portal
  // accepted the connection, not that the other node already shows up in lists.
  bool Connect(Korvel& from, const Korvel& to) {
    json::object o;
    o["addr"] = to.DialAddr();
    return from.Post("/api/pares/conectar", o, 30s).status == 200;
  }
  // Connected both ways with presence, so that aliases are known.
  bool Meet(Korvel& from, Korvel& to) {
    // If the dial fails there is no wait. Otherwise both must see each other, since one side can
    // learn of the other first.
    return Connect(from, to) && until([&] { return from.Sees(to) && to.Sees(from); }, 20s, {&from, &to});
  }
  // A clean stop: the process ends on its own and its data directory stays.
  static bool Stop(Korvel& k) {
    // Anything but exit code 0 counts as failure, so a crash during shutdown is not taken for a
    // stop. The same object can then be started again on its data.
    k.proc->Signal(SIGTERM);
    return k.proc->Wait(20s).exitCode == 0;
  }
  // Hands all three nodes to until, started or not, so a test need not name those it uses.
  template <class Pred>
  bool Until(Pred pred, std::chrono::seconds limit = 20s) {
    return until(pred, limit, {&ana, &bea, &carla});
  }

  // The names serve as aliases, which the tests expect again as conversation titles and in
  // from_alias.
  Korvel ana{"ana"}, bea{"bea"}, carla{"carla"};
};

// ---------------------------------------------------------------------------
// Direct messages.

TEST_F(ChatTest, DirectMessagesFlowBothWaysWithUnreadCountsAndFeedEvents) {
  ASSERT_TRUE(ana.Start()) << ana.Log();
  ASSERT_TRUE(bea.Start()) << bea.Log();
  // Meet and not just Connect, because bea's list must show the title "ana" below.
  ASSERT_TRUE(Meet(bea, ana)) << bea.Log();
  // Opened before the first send, so that no message event is missed.
  FeedWatch anaFeed(ana), beaFeed(bea);

  std::vector<std::string> sent;
  for (const std::string text : {"hola, bea", "¿vienes mañana?"}) {
    auto r = sendDirect(ana, bea.id, text);
    ASSERT_EQ(r.status, 200u) << describe(r);
    const auto& m = r.body.as_object();
    // The answer already says "enviado", so delivery happened within the request. For a peer that
    // is away the same call answers "pendiente".
    EXPECT_EQ(m.at("status"), "enviado") << r.text;
    EXPECT_EQ(m.at("from"), ana.id.c_str());
    EXPECT_EQ(m.at("from_alias"), "ana");
    EXPECT_EQ(m.at("to"), bea.id.c_str());
    EXPECT_EQ(m.at("text"), text.c_str());
    // The empty group of the request is left out of the message, not kept as an empty string.
    EXPECT_FALSE(m.contains("group")) << r.text;
    sent.emplace_back(m.at("id").as_string());
  }
  ASSERT_EQ(sent[0].size(), 24u);
  EXPECT_NE(sent[0], sent[1]);

  // The receiver's feed shows both, and the sender's its own.
  EXPECT_TRUE(Until([&] { return messageIDs(beaFeed, ana.id) == sent; }))
      << "bea's feed: " << messageIDs(beaFeed, ana.id).size() << " messages";
  // Comparing whole lists checks the order too, and that no message was announced twice.
  EXPECT_TRUE(Until([&] { return messageIDs(anaFeed, bea.id) == sent; }));
  for (const auto& e : feedObjects(beaFeed, "mensaje"))
    EXPECT_EQ(e.at("message").at("status"), "recibido") << json::serialize(e);

  // Looked up before the conversation is read, while the count is still 2.
  auto row = conversation(bea, ana.id);
  ASSERT_TRUE(row) << listed(bea);
  EXPECT_EQ(row->at("unread"), 2);
  EXPECT_EQ(row->at("title"), "ana");
  EXPECT_EQ(row->at("group"), false);
  EXPECT_EQ(row->at("last").at("id"), sent[1].c_str());
  EXPECT_EQ(unread(ana, bea.id), 0) << "own messages are not unread";

  // This read resets bea's count, which is checked after the loop.
  auto got = messages(bea, ana.id);
  ASSERT_EQ(got.size(), 2u) << json::serialize(got);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].at("id"), sent[i].c_str());
    EXPECT_EQ(got[i].at("status"), "recibido");
    EXPECT_EQ(got[i].at("from"), ana.id.c_str());
    EXPECT_EQ(got[i].at("to"), bea.id.c_str());
    EXPECT_EQ(got[i].at("from_alias"), "ana");
  }
  EXPECT_EQ(unread(bea, ana.id), 0) << "reading resets the count";

  // The answer goes the other way.
  auto reply = sendDirect(bea, ana.id, "sí, a las diez");
  ASSERT_EQ(reply.status, 200u) << describe(reply);
  EXPECT_EQ(reply.body.at("status"), "enviado");
  const std::string replyID(reply.body.at("id").as_string());
  // Waits on the count rather than on messages, because reading would reset the very number
  // awaited.
  EXPECT_TRUE(Until([&] { return unread(ana, bea.id) == 1; })) << listed(ana);
  // ana's feed also holds the two messages she sent, so only the last id is compared.
  EXPECT_TRUE(Until([&] {
    auto ids = messageIDs(anaFeed, bea.id);
    return !ids.empty() && ids.back() == replyID;
  }));
  auto thread = messages(ana, bea.id);
  // Her two messages and the answer, in order. The status is as ana sees it: hers sent, bea's
  // received.
  ASSERT_EQ(thread.size(), 3u) << json::serialize(thread);
  EXPECT_EQ(thread[0].at("status"), "enviado");
  EXPECT_EQ(thread[1].at("status"), "enviado");
  EXPECT_EQ(thread[2].at("id"), replyID.c_str());
  EXPECT_EQ(thread[2].at("status"), "recibido");
  EXPECT_EQ(unread(ana, bea.id), 0);

  // Refused sends store nothing.
  struct Refused {
    std::string to, text, error;
  };
  // White space alone counts as an empty message. The last error goes on with a detail after the
  // colon, hence the comparison by prefix.
  for (const auto& c : std::vector<Refused>{{ana.id, "a mí", "no puedes enviarte mensajes a ti mismo"},
                                            {bea.id, " \t\n ", "mensaje vacío"},
                                            {"no-es-un-par", "hola", "destinatario inválido: "}}) {
    auto r = sendDirect(ana, c.to, c.text);
    EXPECT_EQ(r.status, 400u) << c.to << ": " << describe(r);
    ASSERT_TRUE(r.body.is_object()) << describe(r);
    EXPECT_TRUE(str(r.body.at("error")).starts_with(c.error)) << describe(r);
  }
  // Still the three from before: none of the refused sends was kept.
  EXPECT_EQ(messages(ana, bea.id).size(), 3u);
  // Writing to herself must not open a conversation either.
  EXPECT_FALSE(conversation(ana, ana.id)) << listed(ana);
}

TEST_F(ChatTest, MessagesForAnAbsentPeerWaitAndAreDeliveredOnceWhenItComesBack) {
  ASSERT_TRUE(ana.Start()) << ana.Log();
  ASSERT_TRUE(bea.Start()) << bea.Log();
  ASSERT_TRUE(Meet(bea, ana)) << bea.Log();
  // Kept apart from bea so that the id can be compared after her restart.
  const std::string beaID = bea.id;
  ASSERT_TRUE(Stop(bea)) << bea.Log();
  // Until ana notices the loss, a send could still try the old connection. A row that is gone
  // counts the same as one marked disconnected.
  ASSERT_TRUE(Until([&] {
    auto row = ana.Row(beaID);
    return !row || row->at("connected") == false;
  })) << testing::describeRow(ana.Row(beaID));
  FeedWatch anaFeed(ana);

  // Two in a row, so that their order on delivery shows.
  std::vector<std::string> pending;
  for (const std::string text : {"¿estás?", "te espero"}) {
    auto r = sendDirect(ana, beaID, text);
    ASSERT_EQ(r.status, 200u) << describe(r);
    // Waiting is not an error: the request succeeds and only the status tells.
    EXPECT_EQ(r.body.at("status"), "pendiente") << r.text;
    pending.emplace_back(r.body.at("id").as_string());
  }
  for (const auto& m : messages(ana, beaID)) EXPECT_EQ(m.at("status"), "pendiente") << json::serialize(m);
  // No delivery may be announced while bea is away.
  EXPECT_TRUE(feedObjects(anaFeed, "entregado").empty());

  ASSERT_TRUE(bea.Start()) << bea.Log();
  // The waiting messages are addressed by peer id, so bea must come back with the same one.
  ASSERT_EQ(bea.id, beaID);
  // Only the connection is made here; nobody sends anything. ana has to pass on what waits by
  // herself.
  ASSERT_TRUE(Connect(bea, ana)) << bea.Log();
  // Two flushes at once may both deliver, and both tell: each id counts once.
  auto delivered = [&] {
    std::vector<std::string> ids;
    for (const auto& e : feedObjects(anaFeed, "entregado")) {
      const std::string id(e.at("id").as_string());
      // Keeps the first sighting of each id, so events for A, B, A, B become A, B and can be
      // compared with the order of sending.
      if (e.at("conv") == beaID.c_str() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
  };
  EXPECT_TRUE(Until([&] { return delivered().size() >= 2; }, 20s)) << delivered().size() << " delivered\n"
                                                                   << ana.LogTail(20);
  EXPECT_EQ(delivered(), pending);

  auto atAna = messages(ana, beaID);
  // Still two entries: the waiting messages changed status in place, and delivery added no new
  // ones.
  ASSERT_EQ(atAna.size(), 2u) << json::serialize(atAna);
  for (const auto& m : atAna) EXPECT_EQ(m.at("status"), "enviado") << json::serialize(m);

  // One copy each, in the order sent, counted unread once.
  EXPECT_EQ(unread(bea, ana.id), 2) << listed(bea);
  auto atBea = messages(bea, ana.id);
  ASSERT_EQ(atBea.size(), 2u) << json::serialize(atBea);
  EXPECT_EQ(atBea[0].at("id"), pending[0].c_str());
  EXPECT_EQ(atBea[1].at("id"), pending[1].c_str());
  for (const auto& id : pending) EXPECT_EQ(copiesOf(atBea, id), 1u);

  // Nothing is left to send again, once the state is written.
  auto outbox = [&] {
    // Opened anew on each call, since the node rewrites the file while the test polls.
    std::ifstream file(ana.dir.path() / "chat.json");
    boost::system::error_code ec;
    // With an error code a file that does not parse gives no exception but "<no outbox>", and the
    // poll tries again.
    auto state = json::parse(std::string(std::istreambuf_iterator<char>(file), {}), ec);
    const auto* o = !ec && state.is_object() ? state.as_object().if_contains("outbox") : nullptr;
    return o ? json::serialize(*o) : std::string("<no outbox>");
  };
  // An empty outbox is an empty array; a missing one does not count as done.
  EXPECT_TRUE(Until([&] { return outbox() == "[]"; }, 5s)) << outbox();
}

// ---------------------------------------------------------------------------
// Groups.

TEST_F(ChatTest, AGroupJoinedByInviteCarriesEveryonesMessagesSurvivesARestartAndCanBeLeft) {
  for (auto* n : {&ana, &bea, &carla}) ASSERT_TRUE(n->Start()) << n->Log();
  // All three pairs are linked, so each node can find the other two on the topic.
  ASSERT_TRUE(Connect(bea, ana));
  ASSERT_TRUE(Connect(carla, ana));
  ASSERT_TRUE(Connect(carla, bea));

  json::object name;
  // The spaces around the name are trimmed; the inner name comes back below, here and to those who
  // join.
  name["name"] = "  Huerto  ";
  auto made = ana.Post("/api/grupos", name);
  ASSERT_EQ(made.status, 200u) << describe(made);
  const std::string id(made.body.at("id").as_string());
  const std::string invite(made.body.at("invite").as_string());
  const std::string conv = "grupo:" + id;
  EXPECT_EQ(made.body.at("name"), "Huerto");
  EXPECT_EQ(id.size(), 16u);
  ASSERT_TRUE(invite.starts_with("korvel-grupo:")) << invite;

  // Bea pastes the invite as given, Carla without its prefix and padded.
  auto join = [&](const Korvel& k, const std::string& text) {
    json::object o;
    o["invite"] = text;
    return k.Post("/api/grupos/unirse", o);
  };
  // The prefix is 13 characters long; cutting it off leaves the bare invite. Prefix and
  // surrounding white space are both optional, and either form leads to the same group id.
  for (const auto& [k, text] : std::vector<std::pair<Korvel*, std::string>>{
           {&bea, invite}, {&carla, " \n" + invite.substr(std::string("korvel-grupo:").size()) + "  "}}) {
    auto joined = join(*k, text);
    ASSERT_EQ(joined.status, 200u) << k->alias << ": " << describe(joined);
    EXPECT_EQ(joined.body.at("id"), id.c_str());
    EXPECT_EQ(joined.body.at("name"), "Huerto");
  }
  // Every member must see both others before anyone speaks, or an early message could miss a node
  // that is not on the topic yet.
  auto everyoneOnTheTopic = [&] {
    return groupPeers(ana, id) == 2 && groupPeers(bea, id) == 2 && groupPeers(carla, id) == 2;
  };
  ASSERT_TRUE(Until(everyoneOnTheTopic)) << listed(ana) << "\n" << listed(bea) << "\n" << listed(carla);

  // Keyed by the node itself, so check can tell a node's own message from the others'.
  std::map<const Korvel*, std::string> said;
  for (auto* k : {&ana, &bea, &carla}) {
    auto r = sendGroup(*k, id, "soy " + k->alias);
    ASSERT_EQ(r.status, 200u) << k->alias << ": " << describe(r);
    EXPECT_EQ(r.body.at("status"), "enviado");
    EXPECT_EQ(r.body.at("group"), id.c_str());
    EXPECT_FALSE(r.body.as_object().contains("to")) << r.text;
    said[k] = std::string(r.body.at("id").as_string());
  }
  // Two of the three messages: a node's own does not count as unread.
  for (auto* k : {&ana, &bea, &carla})
    EXPECT_TRUE(Until([&] { return unread(*k, conv) == 2; }))
        << k->alias << " shows " << unread(*k, conv) << " unread\n"
        << k->LogTail(20);
  // Each holds all three once: its own as sent, the others' as received
  // and unread.
  auto check = [&](const Korvel& k) {
    auto row = conversation(k, conv);
    ASSERT_TRUE(row) << listed(k);
    EXPECT_EQ(row->at("title"), "Huerto");
    EXPECT_EQ(row->at("group"), true);
    EXPECT_EQ(row->at("unread"), 2) << k.alias;
    auto list = messages(k, conv);
    for (const auto& [sender, msgID] : said) {
      auto m = messageWithID(list, msgID);
      ASSERT_TRUE(m) << k.alias << " lacks the message of " << sender->alias << ": " << json::serialize(list);
      EXPECT_EQ(copiesOf(list, msgID), 1u) << k.alias;
      EXPECT_EQ(m->at("status"), sender == &k ? "enviado" : "recibido") << k.alias << ": " << json::serialize(*m);
      EXPECT_EQ(m->at("from"), sender->id.c_str());
      EXPECT_EQ(m->at("from_alias"), sender->alias.c_str());
      EXPECT_EQ(m->at("text"), ("soy " + sender->alias).c_str());
      EXPECT_EQ(m->at("group"), id.c_str());
    }
    // Three messages were said, so anything beyond them is a stray or a duplicate.
    EXPECT_EQ(list.size(), said.size()) << k.alias << ": " << json::serialize(list);
  };
  // bea is left unread here on purpose, so that her count of 2 has to outlast the restart.
  check(ana);
  check(carla);

  // Bea's are read only after her restart.
  ASSERT_TRUE(Stop(bea)) << bea.Log();
  ASSERT_TRUE(bea.Start()) << bea.Log();
  // Name and invite come from her saved state; she has not joined again.
  auto kept = groupView(bea, id);
  ASSERT_TRUE(kept) << listed(bea);
  EXPECT_EQ(kept->at("name"), "Huerto");
  EXPECT_EQ(kept->at("invite"), invite.c_str());
  // The same check as for the others, now against what was loaded: messages, statuses, title and
  // count.
  check(bea);

  // Back on the topic after the restart, in both directions.
  ASSERT_TRUE(Connect(bea, ana));
  ASSERT_TRUE(Connect(bea, carla));
  ASSERT_TRUE(Until(everyoneOnTheTopic)) << listed(bea);
  auto again = sendGroup(bea, id, "ya estoy de vuelta");
  ASSERT_EQ(again.status, 200u) << describe(again);
  const std::string againID(again.body.at("id").as_string());
  // check reset their counts, so bea's new message makes 1, not 3.
  for (auto* k : {&ana, &carla})
    EXPECT_TRUE(Until([&] { return unread(*k, conv) == 1; })) << k->alias << ": " << listed(*k);
  auto fromAna = sendGroup(ana, id, "bienvenida");
  ASSERT_EQ(fromAna.status, 200u) << describe(fromAna);
  EXPECT_TRUE(Until([&] { return unread(bea, conv) == 1; })) << listed(bea);

  // Carla leaves: the group and its conversation go from her lists, and
  // what is said afterwards does not reach her.
  http::request<http::string_body> leave(http::verb::delete_, "/api/grupos/" + id, 11);
  // In Beast the version number 11 stands for HTTP/1.1.
  auto left = carla.Send(std::move(leave));
  ASSERT_EQ(left.status, 200u) << describe(left);
  EXPECT_EQ(left.body.at("ok"), true);
  EXPECT_FALSE(groupView(carla, id)) << listed(carla);
  EXPECT_FALSE(conversation(carla, conv)) << listed(carla);
  // Waits until the others see carla gone from the topic; before that the next message might still
  // be sent to her.
  ASSERT_TRUE(Until([&] { return groupPeers(ana, id) == 1 && groupPeers(bea, id) == 1; })) << listed(ana);
  auto unheard = sendGroup(ana, id, "carla ya no lo lee");
  ASSERT_EQ(unheard.status, 200u) << describe(unheard);
  const std::string unheardID(unheard.body.at("id").as_string());
  // Polling reads bea's conversation again and again, which is fine as her count is not checked
  // any more.
  EXPECT_TRUE(Until([&] { return messageWithID(messages(bea, conv), unheardID).has_value(); })) << listed(bea);
  std::this_thread::sleep_for(1s);  // what bea got would have reached carla by now
  EXPECT_FALSE(messageWithID(messages(carla, conv), unheardID)) << json::serialize(messages(carla, conv));

  // The invite brings her back at once.
  auto back = join(carla, invite);
  ASSERT_EQ(back.status, 200u) << describe(back);
  EXPECT_EQ(back.body.at("id"), id.c_str());
  EXPECT_TRUE(groupView(carla, id)) << listed(carla);
  // The conversation is listed at once, before any new message arrives.
  EXPECT_TRUE(conversation(carla, conv)) << listed(carla);
  ASSERT_TRUE(Until(everyoneOnTheTopic)) << listed(carla);
  auto heard = sendGroup(bea, id, "hola otra vez, carla");
  ASSERT_EQ(heard.status, 200u) << describe(heard);
  const std::string heardID(heard.body.at("id").as_string());
  // Looks for this one id, whatever else the conversation may hold.
  EXPECT_TRUE(Until([&] { return messageWithID(messages(carla, conv), heardID).has_value(); }))
      << json::serialize(messages(carla, conv)) << "\n"
      << carla.LogTail(20);
}

TEST_F(ChatTest, ThePublicSquareJoinsFreshNodesWithNoSetup) {
  ASSERT_TRUE(ana.Start()) << ana.Log();
  ASSERT_TRUE(bea.Start()) << bea.Log();
  ASSERT_TRUE(Connect(bea, ana));

  // The same single group on both, which cannot be left.
  std::string id;
  // The first node sets the id and the second must show the same one, though neither was given an
  // invite.
  for (auto* k : {&ana, &bea}) {
    auto r = k->Get("/api/grupos");
    ASSERT_EQ(r.status, 200u) << describe(r);
    const auto& groups = r.body.at("groups").as_array();
    // A node that was never set up lists this group and no other.
    ASSERT_EQ(groups.size(), 1u) << r.text;
    EXPECT_EQ(groups[0].at("name"), "Plaza pública");
    EXPECT_EQ(groups[0].at("public"), true);
    if (id.empty()) id = std::string(groups[0].at("id").as_string());
    EXPECT_EQ(groups[0].at("id"), id.c_str()) << k->alias;
  }
  http::request<http::string_body> leave(http::verb::delete_, "/api/grupos/" + id, 11);
  // The same request that let carla leave her group is refused for this one.
  auto refused = ana.Send(std::move(leave));
  EXPECT_EQ(refused.status, 400u) << describe(refused);
  EXPECT_EQ(refused.body.at("error"), "la plaza pública no se puede abandonar");

  const std::string conv = "grupo:" + id;
  // Two nodes are running, so each sees one other.
  ASSERT_TRUE(Until([&] { return groupPeers(ana, id) == 1 && groupPeers(bea, id) == 1; })) << listed(ana);
  auto r = sendGroup(ana, id, "buenos días a todos");
  ASSERT_EQ(r.status, 200u) << describe(r);
  EXPECT_TRUE(Until([&] { return unread(bea, conv) == 1; })) << listed(bea) << "\n" << bea.LogTail(20);
  auto list = messages(bea, conv);
  // Only one message was ever sent here, so a second entry would be a duplicate.
  ASSERT_EQ(list.size(), 1u) << json::serialize(list);
  EXPECT_EQ(list[0].at("id"), r.body.at("id"));
  EXPECT_EQ(list[0].at("text"), "buenos días a todos");
  EXPECT_EQ(list[0].at("from"), ana.id.c_str());
  EXPECT_EQ(list[0].at("status"), "recibido");
}

// A group whose stored key cannot be read (a hand-edited chat.json) stays
// listed and silent; the node starts all the same.
TEST_F(ChatTest, AStoredGroupWithAnUnreadableKeyDoesNotStopTheNode) {
  {
    // Written before the node first starts. The block closes the file, so its text is complete
    // when the node reads it.
    std::ofstream f(ana.dir.path() / "chat.json");
    f << R"({"groups":{"0123456789abcdef":{"id":"0123456789abcdef","name":"Rota","key":"zz","created":1}}})";
  }
  ASSERT_TRUE(ana.Start()) << ana.Log();
  // The bad key is reported in the log, not through a failed start.
  EXPECT_NE(ana.Log().find("la clave guardada no es válida"), std::string::npos) << ana.LogTail(20);
  auto r = ana.Get("/api/grupos");
  ASSERT_EQ(r.status, 200u) << describe(r);
  // The broken group and the public square.
  EXPECT_EQ(r.body.at("groups").as_array().size(), 2u) << r.text;
}

// ---------------------------------------------------------------------------
// A shared file in a message.

TEST_F(ChatTest, AFileReferenceInAMessageLetsTheReceiverFetchTheFile) {
  ASSERT_TRUE(ana.Start()) << ana.Log();
  ASSERT_TRUE(bea.Start()) << bea.Log();
  ASSERT_TRUE(Connect(bea, ana));

  // 200 << 10 is 204800 bytes.
  const std::string content = randomBytes(200 << 10, 17);
  const std::string hash = sha256Hex(content);
  auto added =
      testing::uploadFiles(ana, testing::multipartBody(kBoundary, {{"receta.pdf", content}}), kBoundary, "", 30s);
  ASSERT_EQ(added.status, 200u) << describe(added);
  const auto& shared = added.body.at("files").as_array().at(0).as_object();
  // The hash the node gives is the SHA-256 of the content, which the test works out by itself.
  ASSERT_EQ(shared.at("hash"), hash.c_str());
  json::object ref;
  // Only these four fields go into the message, not the rest of the upload's answer.
  for (const char* key : {"hash", "name", "size", "mime"}) ref[key] = shared.at(key);

  // White space alone is enough text when a file goes with it.
  auto sent = sendDirect(ana, bea.id, "  ", ref);
  ASSERT_EQ(sent.status, 200u) << describe(sent);
  EXPECT_EQ(sent.body.at("status"), "enviado");
  // The whole object is compared, so an extra or changed field would show.
  EXPECT_EQ(sent.body.at("file"), ref);

  const std::string msgID(sent.body.at("id").as_string());
  ASSERT_TRUE(Until([&] { return unread(bea, ana.id) == 1; })) << listed(bea);
  auto got = messageWithID(messages(bea, ana.id), msgID);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->contains("file")) << json::serialize(*got);
  EXPECT_EQ(got->at("file"), ref);

  // The request is built from the received message alone: its file gives hash and name, its sender
  // is the peer to ask.
  json::object ask;
  ask["hash"] = got->at("file").at("hash");
  ask["name"] = got->at("file").at("name");
  ask["peer"] = got->at("from");
  auto fetched = bea.Post("/api/archivos/descargar", ask, 60s);
  ASSERT_EQ(fetched.status, 200u) << describe(fetched) << bea.LogTail(20);
  // Asked of bea's own portal by hash, after the download has answered 200.
  auto bytes = bea.Send(http::request<http::string_body>(http::verb::get, "/api/archivos/" + hash, 11), 30s);
  ASSERT_EQ(bytes.status, 200u) << describe(bytes);
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not the whole content.
  EXPECT_TRUE(bytes.text == content) << "the bytes differ: " << bytes.text.size() << " of " << content.size();
}

}  // namespace
}  // namespace korvel
