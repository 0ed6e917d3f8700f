// The node core on its own data directory: identity, token, profile, login.
#include "node/node.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "node/password.hpp"
#include "support/temp_dir.hpp"

namespace korvel::node {
namespace {

using korvel::testing::TempDir;
namespace fs = std::filesystem;

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
// Replaces the whole file. The temporary stream closes at the end of the statement, so the bytes
// are written out before a node opens the directory.
void writeAll(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

class NodeTest : public ::testing::Test {
 protected:
  // Overwrites cfg.DataDir, so nodes opened in one test share its directory and find what the
  // previous one stored. On failure it records the error and returns null.
  std::unique_ptr<Node> open(Config cfg = {}) {
    cfg.DataDir = dir.path().string();
    auto n = Node::New(std::move(cfg));
    if (!n) ADD_FAILURE() << n.error().message;
    return n ? std::move(*n) : nullptr;
  }
  // Reads the file, not the node's memory, so checks made through it prove that a change was
  // saved. It throws if the file is missing or is not JSON.
  boost::json::value profile() { return boost::json::parse(readAll(dir / "perfil.json")); }
  // As a fixture member it outlives the nodes held in test bodies, which are gone before the
  // directory is.
  TempDir dir;
};

// The inner block destroys the first node before the second opens, since a directory admits one
// node at a time.
TEST_F(NodeTest, IdentityAndTokenPersistAcrossRestarts) {
  std::string id, token;
  {
    auto n = open();
    id = n->ID().ToBase58();
    token = n->Token();
    EXPECT_EQ(token.size(), 48u);
    EXPECT_EQ(id.substr(0, 4), "12D3");
  }
  auto n = open();
  EXPECT_EQ(n->ID().ToBase58(), id);
  EXPECT_EQ(n->Token(), token);
}

TEST_F(NodeTest, TokenFileRules) {
  struct Case {
    std::string content;
    std::string expected;  // empty: a fresh 48-character token
  };
  const std::string forty(40, 'a');
  // Surrounding blanks are trimmed before the length counts: 40 characters plus a newline are kept
  // as 40. Contents of 5 and 31 characters are too short and get replaced.
  for (const Case& c : {Case{"corto", ""}, Case{forty + "\n", forty}, Case{"  " + forty + " \n", forty},
                        Case{std::string(31, 'b'), ""}}) {
    fs::create_directories(dir.path());
    writeAll(dir / "api.token", c.content);
    // Destroyed at the end of each round, which frees the directory for the next case.
    auto n = open();
    if (c.expected.empty()) {
      EXPECT_EQ(n->Token().size(), 48u);
      // The new token must also be saved, with no added line end, or the next start would produce
      // a different one.
      EXPECT_EQ(readAll(dir / "api.token"), n->Token());
    } else {
      EXPECT_EQ(n->Token(), c.expected);
    }
  }
}

TEST_F(NodeTest, UnreadableIdentityFailsWithoutReplacingTheKey) {
  fs::create_directories(dir.path());
  writeAll(dir / "identidad.key", "no es una clave");
  auto n = Node::New(Config{.DataDir = dir.path().string()});
  ASSERT_FALSE(n);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(n.error().message.rfind("identidad: ", 0), 0u) << n.error().message;
  // The peer id follows from this key, so overwriting the file would silently turn the node into
  // another peer.
  EXPECT_EQ(readAll(dir / "identidad.key"), "no es una clave");
}

TEST_F(NodeTest, OneNodePerDataDirectory) {
  auto first = open();
  auto second = Node::New(Config{.DataDir = dir.path().string()});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("ya la usa otro Korvel"), std::string::npos);
  // Destroying the first node releases the directory, and only then can the last open succeed.
  first.reset();
  EXPECT_TRUE(open());
}

TEST_F(NodeTest, AliasFromOptionOnlyWhenNoneStored) {
  // The temporary node lives until the end of the statement, so the next open finds the directory
  // free and "primero" already stored.
  EXPECT_EQ(open(Config{.Alias = "primero"})->Alias(), "primero");
  EXPECT_EQ(open(Config{.Alias = "segundo"})->Alias(), "primero");
  fs::remove(dir / "perfil.json");
  // Zero-filled and passed one byte short, so the name stays terminated even if it is cut. With
  // neither a stored alias nor an option, the host name is the fallback.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(open()->Alias(), host);
}

TEST_F(NodeTest, ProfileAliasAndTheme) {
  auto n = open(Config{.Alias = "casa"});
  ASSERT_TRUE(n->SetProfile("", ""));
  // An empty alias means no change; it does not clear the stored one.
  EXPECT_EQ(n->Alias(), "casa");
  ASSERT_TRUE(n->SetProfile(std::string(50, 'x'), ""));
  EXPECT_EQ(n->Alias(), std::string(40, 'x'));
  // 39 bytes then a two-byte letter: the letter does not fit and is dropped whole.
  ASSERT_TRUE(n->SetProfile(std::string(39, 'y') + "ñandú", ""));
  // The limit is 40 bytes: 39 plus the two of "ñ" make 41, so the cut falls back to 39 and never
  // splits a letter.
  EXPECT_EQ(n->Alias(), std::string(39, 'y'));
  EXPECT_EQ(profile().at("alias").as_string(), std::string(39, 'y'));

  EXPECT_EQ(n->UITheme(), "light");
  // The match is case-sensitive, yet an unknown value is no error: the call succeeds and returns
  // the theme in force, here "light".
  EXPECT_EQ(*n->SetUITheme("DARK"), "light");
  EXPECT_EQ(*n->SetUITheme("dark"), "dark");
  EXPECT_EQ(n->UITheme(), "dark");
  EXPECT_EQ(profile().at("ui_theme"), "dark");
}

TEST_F(NodeTest, CorruptProfileIsSetAsideNotOverwritten) {
  fs::create_directories(dir.path());
  writeAll(dir / "perfil.json", "{\"alias\": \"casa\", roto");
  auto n = open(Config{.Alias = "nuevo"});
  // A damaged profile counts as none stored, so the alias from the option applies.
  EXPECT_EQ(n->Alias(), "nuevo");
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("perfil.json.corrupto-")) {
      ++aside;
      // The copy keeps the damaged bytes exactly, so its contents can still be recovered by hand.
      EXPECT_EQ(readAll(e.path()), "{\"alias\": \"casa\", roto");
    }
  EXPECT_EQ(aside, 1);
}

TEST_F(NodeTest, InfoHasEveryKey) {
  auto n = open(Config{.Seed = true, .Alias = "casa"});
  auto info = n->Info();
  std::vector<std::string> keys;
  // Collected before any lookup, because operator[] on a JSON object inserts a missing key as null
  // and would hide its absence.
  for (const auto& kv : info) keys.emplace_back(kv.key());
  // Compares order as well as names. A new key must be added to this list at the place where Info
  // emits it.
  EXPECT_EQ(keys, (std::vector<std::string>{"addrs", "alias", "dht", "http", "mobile", "names", "os", "peer_id",
                                            "peers", "reachability", "relay_addrs", "seed", "uptime_s", "version"}));
  // The node was created but not started, so reachability is still unknown even with Seed set.
  EXPECT_EQ(info["reachability"], "desconocida");
  EXPECT_EQ(info["http"], "127.0.0.1:7777");
  EXPECT_EQ(info["seed"], true);
  EXPECT_EQ(info["version"], "0.1.0");
  EXPECT_EQ(info["peer_id"].as_string(), n->ID().ToBase58());
}

TEST_F(NodeTest, LoginRules) {
  auto n = open();
  EXPECT_FALSE(n->LoginEnabled());
  // With no login stored an empty user must not match the empty stored name.
  EXPECT_FALSE(n->CheckLogin("", "cualquiera"));
  EXPECT_EQ(n->SetLogin("con espacio", "contraseña").error().message, "usuario no válido (sin espacios, máx. 40)");
  EXPECT_EQ(n->SetLogin("a:b", "contraseña").error().message, "usuario no válido (sin espacios, máx. 40)");
  EXPECT_EQ(n->SetLogin(std::string(41, 'a'), "contraseña").error().message,
            "usuario no válido (sin espacios, máx. 40)");
  // Seven characters, eight bytes: characters are what count.
  EXPECT_EQ(n->SetLogin("ana", "ñandú12").error().message, "la contraseña debe tener al menos 8 caracteres");

  std::string oldToken = n->Token();
  // The user is trimmed and lower-cased before it is stored, so "  Ana " becomes "ana". The
  // password has eight characters, just enough.
  ASSERT_TRUE(n->SetLogin("  Ana ", "ñandú123"));
  // Setting a login also replaces the API token, in memory and on disk, so the earlier token no
  // longer matches.
  EXPECT_NE(n->Token(), oldToken);
  EXPECT_EQ(readAll(dir / "api.token"), n->Token());
  EXPECT_EQ(n->PanelUser(), "ana");
  // The user given at login goes through the same trimming and lower-casing, so " ANA" matches
  // "ana".
  EXPECT_TRUE(n->CheckLogin(" ANA", "ñandú123"));
  EXPECT_FALSE(n->CheckLogin("otra", "ñandú123"));
  EXPECT_FALSE(n->CheckLogin("ana", "ñandú124"));
  EXPECT_FALSE(n->CheckLogin("ana", ""));
  EXPECT_TRUE(n->CheckPassword("ñandú123"));
  // The first 30 characters hold the variant, version and costs; the salt and hash after them are
  // left out of the comparison. A change of cost must be made here too.
  EXPECT_EQ(std::string(profile().at("panel_hash").as_string()).substr(0, 30), "$argon2id$v=19$m=65536,t=3,p=2");

  ASSERT_TRUE(n->DisableLogin());
  EXPECT_FALSE(n->HasPassword());
  EXPECT_FALSE(profile().as_object().contains("panel_user"));
}

TEST_F(NodeTest, OlderPasswordHashUpgradesOnce) {
  fs::create_directories(dir.path());
  // The salt given here must equal the "salt" field written below, since the node recomputes the
  // hash from that field.
  std::string hash = Pbkdf2Hex("vieja-clave", "sal");
  writeAll(dir / "perfil.json",
           R"({"alias":"casa","password_hash":")" + hash + R"(","salt":"sal","panel_user":"ana"})");
  auto n = open();
  EXPECT_TRUE(n->HasPassword());
  EXPECT_FALSE(n->CheckLogin("ana", "otra-clave"));
  // A wrong password must leave the old hash alone. The new hash needs the plain password, which
  // only a correct login supplies.
  EXPECT_TRUE(profile().as_object().contains("password_hash"));
  EXPECT_TRUE(n->CheckLogin("ana", "vieja-clave"));
  auto p = profile().as_object();
  EXPECT_FALSE(p.contains("password_hash"));
  EXPECT_FALSE(p.contains("salt"));
  EXPECT_TRUE(ArgonVerify("vieja-clave", p.at("panel_hash").as_string()));
  // The old hash is gone by now, so this login is checked against the new one.
  EXPECT_TRUE(n->CheckLogin("ana", "vieja-clave"));
}

TEST(PasswordTest, ArgonVerifyRefusesOutOfRangeParameters) {
  auto good = ArgonHash("una-clave-cualquiera");
  ASSERT_TRUE(good);
  EXPECT_TRUE(ArgonVerify("una-clave-cualquiera", *good));
  EXPECT_FALSE(ArgonVerify("otra", *good));
  // Position 20 falls inside the m= value, past the first three dollar signs, so the search finds
  // the one that opens the salt.
  std::string tail = good->substr(good->find("$", 20));  // "$salt$hash"
  // Each set changes one parameter of the good hash and keeps its salt and digest: too large, zero
  // or not a number.
  for (std::string params : {"m=65536,t=21,p=2", "m=1048577,t=3,p=2", "m=0,t=3,p=2", "m=65536,t=3,p=0",
                             "m=65536,t=3,p=256", "m=x,t=3,p=2"})
    EXPECT_FALSE(ArgonVerify("una-clave-cualquiera", "$argon2id$v=19$" + params + tail)) << params;
  EXPECT_FALSE(ArgonVerify("una-clave-cualquiera", "$argon2i$v=19$m=65536,t=3,p=2" + tail));
}

TEST_F(NodeTest, PanelAccessFileReadsAndClears) {
  // A directory without a profile is not an error; it reports access as disabled.
  EXPECT_FALSE(PanelAccessFile(dir.path(), false)->enabled);
  auto n = open();
  ASSERT_TRUE(n->SetLogin("ana", "contraseña"));
  auto state = PanelAccessFile(dir.path(), false);
  EXPECT_TRUE(state->enabled);
  EXPECT_EQ(state->user, "ana");
  // With true it removes the stored access from the file, as the next read confirms.
  ASSERT_TRUE(PanelAccessFile(dir.path(), true));
  EXPECT_FALSE(PanelAccessFile(dir.path(), false)->enabled);
  writeAll(dir / "perfil.json", "[1]");
  // "[1]" is valid JSON but not an object, so the call fails and must leave the file as it was.
  EXPECT_FALSE(PanelAccessFile(dir.path(), true));
  EXPECT_EQ(readAll(dir / "perfil.json"), "[1]");
}

}  // namespace
}  // namespace korvel::node

namespace korvel::node {
namespace {

TEST(DefaultDataDirTest, FollowsTheConfigurationHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string expected;
  };
  // Copied into strings because a later setenv may invalidate the pointers getenv returned. The
  // environment belongs to the whole process, so both values are put back for the tests that
  // follow.
  const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  const std::string savedXdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  // An absolute XDG_CONFIG_HOME wins and an empty one falls back to HOME/.config. A relative one
  // gives ".korvel" without trying HOME, as does having neither.
  for (const Case& c : {Case{"/cfg", "/home/ana", "/cfg/Korvel"}, Case{"", "/home/ana", "/home/ana/.config/Korvel"},
                        Case{"relativa", "/home/ana", ".korvel"}, Case{"", "", ".korvel"}}) {
    ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(DefaultDataDir(), c.expected) << c.xdg << " " << c.home;
  }
  ::setenv("HOME", savedHome.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
}

}  // namespace
}  // namespace korvel::node
