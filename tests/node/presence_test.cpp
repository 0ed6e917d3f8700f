// Presence records as gossiped, and peer-list rows as the portal shows them.
#include "node/presence.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace korvel::node {
namespace {

TEST(PresenceRecord, EncodesEmptyListsAsNull) {
  Presence p;
  p.Peer = "12D3KooWtest";
  p.Alias = "casa";
  p.Version = "0.1.0";
  p.OS = "linux/amd64";
  p.TS = 1700000000;
  // Compares the whole text, so key order is fixed along with the values. Fields left unset still
  // appear, as false, 0 or null.
  EXPECT_EQ(boost::json::serialize(PresenceToJSON(p)),
            R"({"peer":"12D3KooWtest","alias":"casa","version":"0.1.0","os":"linux/amd64","mobile":false,)"
            R"("seed":false,"sites":null,"models":null,"files":0,"ts":1700000000})");
  PeerView v;
  v.P.Peer = "12D3KooWother";
  v.Connected = true;
  v.Addrs = {"/ip4/127.0.0.1/tcp/4001"};
  v.Latency = 3;
  auto o = PeerViewToJSON(v);
  EXPECT_EQ(o.at("alias").as_string(), "");
  EXPECT_EQ(o.at("sites"), nullptr);
  EXPECT_EQ(o.at("addrs").as_array().size(), 1u);
  EXPECT_EQ(o.at("latency_ms").as_int64(), 3);
  EXPECT_FALSE(o.at("relayed").as_bool());
  // Fixes the number of keys, so a field added to or dropped from the row shows up even if no
  // check names it.
  EXPECT_EQ(o.size(), 14u);
}

TEST(PresenceRecord, ParsesValidAndRefusesHostile) {
  // "models":null reads as an empty list, so the null that PresenceToJSON writes can be parsed
  // back.
  auto good = ParsePresence(
      R"({"peer":"P","alias":"ana","version":"0.1.0","os":"linux/arm64","mobile":true,"seed":false,)"
      R"("sites":["a.korvel","b.korvel"],"models":null,"files":7,"ts":1})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->Alias, "ana");
  EXPECT_TRUE(good->Mobile);
  EXPECT_EQ(good->Sites.size(), 2u);
  EXPECT_EQ(good->Files, 7);

  // Builds a well-formed list of 600 short names, with a comma before all but the first, so the
  // length of the list is the only thing to refuse.
  std::string manySites = R"({"peer":"P","sites":[)";
  for (int i = 0; i < 600; ++i) manySites += (i ? ",\"s\"" : "\"s\"");
  manySites += "]}";
  // A wrong type or an excess refuses the whole record; nothing is cut or defaulted. The alias of
  // 41 bytes is one more than SetProfile would keep.
  for (const std::string& bad : {
           std::string("no json"),
           std::string("[1,2]"),
           std::string(R"({"alias":"sin peer"})"),
           std::string(R"({"peer":"P","alias":")") + std::string(41, 'a') + "\"}",
           std::string(R"({"peer":"P","files":"siete"})"),
           std::string(R"({"peer":"P","files":-1})"),
           std::string(R"({"peer":"P","mobile":"yes"})"),
           std::string(R"({"peer":"P","sites":[1]})"),
           manySites,
           std::string(R"({"peer":"P","alias":")") + std::string(70000, 'a') + "\"}",
       }) {
    // Cut to 60 characters because two of the inputs run to thousands.
    SCOPED_TRACE(bad.substr(0, 60));
    EXPECT_FALSE(ParsePresence(bad));
  }
}

}  // namespace
}  // namespace korvel::node
