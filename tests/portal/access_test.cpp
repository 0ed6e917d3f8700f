// Access control over loopback HTTP: token and session callers, CSRF, the
// owner-only rule, throttling of logins and the session store's clock rules.
#include <fstream>
#include <future>
#include <sstream>

#include "node/password.hpp"
#include "portal/auth.hpp"
#include "portal_fixture.hpp"

namespace korvel::portal {
namespace {

using testing::cheapArgonHash;
using testing::Headers;
using testing::kLanSource;
using testing::Portal;
using testing::PortalSetup;
using testing::Reply;

// The ñ is outside ASCII, so logins with this password also carry multi-byte text through the JSON
// body and the hash.
constexpr const char* kPassword = "contraseña-buena";

// An empty user is still sent as "usuario":"", which the tests use when the stored profile has a
// hash but no panel_user.
std::string loginBody(const std::string& user, const std::string& password) {
  boost::json::object o;
  o["usuario"] = user;
  o["password"] = password;
  return boost::json::serialize(o);
}

// Returns the setup by value, so a test can still change publicHTTP or maxVerifications before it
// builds the Portal from it. The profile holds the hash of kPassword and not the text, so a login
// with that password must pass a real check.
PortalSetup withCheapLogin(const std::string& user = "ana") {
  PortalSetup s;
  boost::json::object profile;
  profile["alias"] = "casa";
  profile["panel_user"] = user;
  profile["panel_hash"] = cheapArgonHash(kPassword);
  s.profileJSON = boost::json::serialize(profile);
  return s;
}

// The portal here has no password, so Login() needs no credentials. Each case sends one set of
// headers to the same route, with GET as a read and POST as a change. A token needs no CSRF header
// for a change, but a session cookie does, because a browser attaches cookies by itself.
TEST(Access, TokenOrSessionAdmitsAndChangesNeedTheCSRFToken) {
  Portal p;
  auto [cookie, csrf] = p.Login();
  const std::string theme = "{\"theme\":\"dark\"}";
  // An empty error means that the case checks the status alone.
  struct Case {
    const char* name;
    const char* method;
    Headers headers;
    unsigned status;
    std::string error;
  };
  // The wrong CSRF value is the right one with a "0" added, so a comparison that accepted a
  // matching beginning would fail the test. The last case holds a valid token and is still
  // refused, which shows that a foreign Origin outweighs good credentials.
  const std::vector<Case> cases = {
      {"bearer token", "GET", {{"Authorization", "Bearer " + p.token()}}, 200, ""},
      {"token header", "GET", {{"X-Korvel-Token", p.token()}}, 200, ""},
      {"token changes without csrf", "POST", {{"X-Korvel-Token", p.token()}}, 200, ""},
      {"bearer in lower case is no bearer", "GET", {{"Authorization", "bearer " + p.token()}}, 401,
       "sesión no válida: inicia sesión en el portal"},
      {"wrong token", "GET", {{"X-Korvel-Token", std::string(48, 'a')}}, 401,
       "sesión no válida: inicia sesión en el portal"},
      {"nothing", "GET", {}, 401, "sesión no válida: inicia sesión en el portal"},
      {"unknown session", "GET", {{"Cookie", "korvel_sesion=" + std::string(64, 'f')}}, 401,
       "sesión no válida: inicia sesión en el portal"},
      {"session reads", "GET", {{"Cookie", cookie}}, 200, ""},
      {"session changes with csrf", "POST", {{"Cookie", cookie}, {"X-Korvel-CSRF", csrf}}, 200, ""},
      {"session changes without csrf", "POST", {{"Cookie", cookie}}, 403, "falta el token CSRF: recarga el portal"},
      {"session changes with a wrong csrf", "POST", {{"Cookie", cookie}, {"X-Korvel-CSRF", csrf + "0"}}, 403,
       "falta el token CSRF: recarga el portal"},
      {"token and foreign origin", "GET", {{"X-Korvel-Token", p.token()}, {"Origin", "http://evil.example"}}, 403,
       "origen no permitido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GET goes out with an empty body. The theme JSON is sent with POST alone, where the route
    // needs something to store.
    Reply r = p.Do(c.method, "/api/ui/tema", c.headers, std::string(c.method) == "POST" ? theme : "");
    EXPECT_EQ(r.status(), c.status) << r.body();
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }

  // The session as the panel sees it, then gone after logging out.
  Reply info = p.Get("/api/sesion/info", {{"Cookie", cookie}});
  EXPECT_EQ(info.json().at("logged_in"), true);
  EXPECT_EQ(info.text("csrf"), csrf);
  EXPECT_EQ(info.json().at("session_local"), true);
  // Logging out is accepted with the cookie and no CSRF header, unlike the theme change above.
  // Max-Age=0 tells the browser to drop the cookie.
  Reply out = p.Post("/api/sesion/salir", "", {{"Cookie", cookie}});
  EXPECT_EQ(out.status(), 200u);
  EXPECT_EQ(out.header("Set-Cookie"), "korvel_sesion=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // Sending the old cookie again proves that the session has ended on the server too, and not just
  // in the browser.
  EXPECT_EQ(p.Get("/api/ui/tema", {{"Cookie", cookie}}).status(), 401u);
  // The info route answers callers without a session as well, so the panel can ask whether to show
  // a login. The csrf member must then be absent, not merely empty.
  Reply anon = p.Get("/api/sesion/info");
  EXPECT_EQ(anon.json().at("logged_in"), false);
  EXPECT_FALSE(anon.json().as_object().contains("csrf"));
}

// Logs in once per scheme header and takes the Set-Cookie line apart. Secure must follow
// X-Forwarded-Proto, compared without regard to case, since the loopback connection itself is
// plain HTTP in each case.
TEST(Access, SessionCookieAttributes) {
  Portal p;
  struct Case {
    const char* name;
    Headers headers;
    bool secure;
  };
  const std::vector<Case> cases = {
      {"plain http", {}, false},
      {"behind https", {{"X-Forwarded-Proto", "HTTPS"}}, true},
      {"behind http", {{"X-Forwarded-Proto", "http"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A forwarding proxy makes the request non-local, so log in with a
    // password-less local request and only vary the scheme header.
    Reply r = p.Post("/api/sesion", "{}", c.headers);
    ASSERT_EQ(r.status(), 200u) << r.body();
    std::string cookie = r.header("Set-Cookie");
    EXPECT_TRUE(cookie.starts_with("korvel_sesion=")) << cookie;
    // The name and its equals sign take 14 characters, so the first semicolon at position 78 means
    // a session id of exactly 64 characters.
    EXPECT_EQ(cookie.find(';'), std::string("korvel_sesion=").size() + 64) << cookie;
    EXPECT_NE(cookie.find("; Path=/"), std::string::npos);
    // 604800 seconds are 7 days, the same span after which the session store drops even a busy
    // session.
    EXPECT_NE(cookie.find("; Max-Age=604800"), std::string::npos);
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos);
    EXPECT_EQ(cookie.find("Secure") != std::string::npos, c.secure) << cookie;
    EXPECT_EQ(r.text("csrf").size(), 48u);
    EXPECT_EQ(r.json().at("local"), true);
  }
}

// An owner route needs a request that comes from this computer and, for a session caller, a
// session that was also started here. The cases break one of these conditions at a time, next to
// ordinary routes that stay open to the LAN.
TEST(Access, OwnerOnlyRoutesStayOnTheNodesOwnComputer) {
  PortalSetup setup = withCheapLogin();
  setup.publicHTTP = true;
  Portal p(std::move(setup));
  // The port is read from the running server, so the expected message can be built only after the
  // Portal exists.
  const std::string port = std::to_string(p.server->Port());
  const std::string onlyHere = "esto sólo se puede hacer desde el propio ordenador del nodo (http://127.0.0.1:" + port + ")";

  // Same user and password from two source addresses. The two sessions differ just in where they
  // were started, which is what the owner routes must remember.
  auto [lanCookie, lanCsrf] = p.Login(loginBody("ana", kPassword), kLanSource);
  auto [localCookie, localCsrf] = p.Login(loginBody("ana", kPassword));
  // The three variants below are copies of the valid token header with one extra header each, so a
  // refusal can be traced to that header and not to the credentials.
  Headers token = p.tokenHeader();
  Headers forwarded = token;
  forwarded.emplace_back("X-Forwarded-For", "10.0.0.7");
  Headers realIP = token;
  realIP.emplace_back("X-Real-IP", "10.0.0.7");
  Headers lanHost = token;
  lanHost.emplace_back("Host", "192.168.1.2:" + port);

  struct Case {
    const char* name;
    const char* target;
    Headers headers;
    const char* from;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"token from the lan, ordinary route", "/api/pares", token, kLanSource, 200, ""},
      {"token from the lan, owner route", "/api/sesion/token", token, kLanSource, 403, onlyHere},
      {"token from the lan, owner prefix", "/api/acceso", token, kLanSource, 403, onlyHere},
      {"token here", "/api/sesion/token", token, "127.0.0.1", 200, ""},
      {"token here through a proxy", "/api/sesion/token", forwarded, "127.0.0.1", 403, onlyHere},
      {"token here through another proxy", "/api/acceso", realIP, "127.0.0.1", 403, onlyHere},
      {"token here under a lan host name", "/api/acceso", lanHost, "127.0.0.1", 403, onlyHere},
      {"lan session, ordinary route", "/api/estado", {{"Cookie", lanCookie}}, kLanSource, 200, ""},
      {"lan session, owner route", "/api/acceso", {{"Cookie", lanCookie}}, kLanSource, 403, onlyHere},
      {"lan session carried here", "/api/acceso", {{"Cookie", lanCookie}}, "127.0.0.1", 403,
       "inicia sesión desde el propio ordenador del nodo"},
      {"local session, owner route", "/api/acceso", {{"Cookie", localCookie}}, "127.0.0.1", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = p.Get(c.target, c.headers, c.from);
    EXPECT_EQ(r.status(), c.status) << r.body();
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // These calls carry no cookie, so "local" here describes the request and not a session.
  EXPECT_EQ(p.Get("/api/sesion/info", {}, kLanSource).json().at("local"), false);
  EXPECT_EQ(p.Get("/api/sesion/info").json().at("local"), true);
}

// With no password stored, being on the node's own computer is what admits a caller. A LAN client
// must therefore be refused even though publicHTTP lets it reach the portal.
TEST(Access, RemoteLoginNeedsAPasswordFirst) {
  PortalSetup setup;
  setup.publicHTTP = true;
  Portal p(std::move(setup));
  Reply lan = p.Post("/api/sesion", "{}", {}, kLanSource);
  EXPECT_EQ(lan.status(), 403u);
  EXPECT_EQ(lan.error(),
            "para entrar desde otro dispositivo, activa antes el acceso con contraseña en Ajustes (desde el propio "
            "ordenador)");
  // An empty body is accepted like "{}" when no password is set.
  Reply local = p.Post("/api/sesion", "");
  EXPECT_EQ(local.status(), 200u);
  EXPECT_EQ(local.json().at("local"), true);
  EXPECT_EQ(local.text("peer_id"), p.n->ID().ToBase58());
}

TEST(Access, LoginMatchesTheUserInAnyCaseAndRefusesWrongPasswords) {
  Portal p(withCheapLogin("ana"));
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    unsigned status;
  };
  // The user is trimmed and compared without case, so "  ANA " matches "ana". The password has to
  // match exactly.
  const std::vector<Case> cases = {
      {"exact", "ana", kPassword, 200},
      {"other case and blanks", "  ANA ", kPassword, 200},
      {"wrong user", "eva", kPassword, 401},
      {"wrong password", "ana", "otra-contraseña", 401},
      {"empty password", "ana", "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Separate clients, so failures here do not lock each other out.
    Reply r = p.Post("/api/sesion", loginBody(c.user, c.password), {{"X-Forwarded-For", std::string("10.1.0.") + c.name[0]}});
    EXPECT_EQ(r.status(), c.status) << r.body();
    if (c.status == 401) {
      // A wrong user and a wrong password get the same text, so the answer does not reveal which
      // user name exists.
      EXPECT_EQ(r.error(), "usuario o contraseña incorrectos");
    }
  }
}

// Guards the limit per client: after five failures the client is refused even with the right
// password, while a client with another address is not affected.
TEST(Access, FiveFailuresLockOneClientOnly) {
  Portal p(withCheapLogin());
  const Headers attacker = {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}};
  auto start = std::chrono::steady_clock::now();
  // The attempts run one after another so that their pauses add up: 5 times 700 ms gives the 3.5 s
  // lower bound checked below.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.Post("/api/sesion", loginBody("ana", "mala"), attacker).status(), 401u);
  // Each failure is answered only after a pause.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5 * 700));

  // The password is right this time. A 429 shows that the lock is looked at before the password
  // counts for anything.
  Reply locked = p.Post("/api/sesion", loginBody("ana", kPassword), attacker);
  EXPECT_EQ(locked.status(), 429u);
  EXPECT_EQ(locked.error(), "demasiados intentos fallidos; espera 15 min");
  // The key is the last forwarded entry; another client still gets in.
  Reply other = p.Post("/api/sesion", loginBody("ana", kPassword), {{"X-Forwarded-For", "10.0.0.2"}});
  EXPECT_EQ(other.status(), 200u) << other.body();
}

// Twelve requests from one client race each other. If a failure were counted only after the slow
// password check, more than five could pass the limit before the first was recorded.
TEST(Access, ParallelGuessesCannotSlipPastTheLimit) {
  PortalSetup setup = withCheapLogin();
  // Being too busy is also answered with 429. With 64 slots for 12 requests that cannot happen, so
  // each 429 counted below comes from the lock.
  setup.opts.maxVerifications = 64;
  Portal p(std::move(setup));
  const Headers attacker = {{"X-Forwarded-For", "10.0.0.1"}};
  std::vector<std::future<unsigned>> guesses;
  for (int i = 0; i < 12; ++i)
    guesses.push_back(std::async(std::launch::async,
                                 [&] { return p.Post("/api/sesion", loginBody("ana", "mala"), attacker).status(); }));
  int refusedAsWrong = 0;
  int locked = 0;
  for (auto& g : guesses) {
    // get() waits for that request, so the counts are complete when the loop ends, whatever order
    // the threads finished in.
    unsigned s = g.get();
    refusedAsWrong += s == 401;
    locked += s == 429;
  }
  // Only five guesses were ever checked.
  EXPECT_EQ(refusedAsWrong, 5);
  // 12 guesses less the 5 that were checked leaves 7. Any other status would make one of the two
  // counts fall short.
  EXPECT_EQ(locked, 7);
}

// Each of the 31 addresses fails once, far below the limit of five per client. The block that
// follows must therefore come from a count shared by all clients.
TEST(Access, ManyClientsFailingTogetherBlockEveryoneForAMinute) {
  PortalSetup setup = withCheapLogin();
  setup.opts.maxVerifications = 64;
  Portal p(std::move(setup));
  std::vector<std::future<unsigned>> guesses;
  for (int i = 0; i < 31; ++i)
    guesses.push_back(std::async(std::launch::async, [&p, i] {
      return p.Post("/api/sesion", loginBody("ana", "mala"), {{"X-Forwarded-For", "10.2.0." + std::to_string(i)}})
          .status();
    }));
  // All 31 must still be answered as wrong passwords. A 429 here would mean that the shared limit
  // had struck too early.
  for (auto& g : guesses) EXPECT_EQ(g.get(), 401u);
  // A fresh address with the right password is refused too, so the shared block does not depend on
  // the caller's own record.
  Reply blocked = p.Post("/api/sesion", loginBody("ana", kPassword), {{"X-Forwarded-For", "10.3.0.1"}});
  EXPECT_EQ(blocked.status(), 429u);
  EXPECT_EQ(blocked.error(), "demasiados intentos fallidos; espera 2 min");
}

// With one slot and a costly hash, requests overlap long enough for some to find the slot taken.
// The addresses differ, so no client reaches its own failure limit.
TEST(Access, OnlyAFewPasswordChecksRunAtOnce) {
  PortalSetup setup;
  boost::json::object profile;
  profile["panel_hash"] = *node::ArgonHash(kPassword);  // the real, costly parameters
  setup.profileJSON = boost::json::serialize(profile);
  setup.opts.maxVerifications = 1;
  Portal p(std::move(setup));
  std::vector<std::future<Reply>> tries;
  for (int i = 0; i < 8; ++i)
    tries.push_back(std::async(std::launch::async, [&p, i] {
      return p.Post("/api/sesion", loginBody("", kPassword), {{"X-Forwarded-For", "10.4.0." + std::to_string(i)}});
    }));
  int admitted = 0;
  int busy = 0;
  for (auto& t : tries) {
    Reply r = t.get();
    admitted += r.status() == 200;
    if (r.status() == 429) {
      ++busy;
      EXPECT_EQ(r.error(), "demasiados intentos a la vez; espera unos segundos");
    }
  }
  // How many get in depends on thread timing, so the test asks for at least one of each outcome
  // and a total of 8, which rules out any third status.
  EXPECT_GE(admitted, 1);
  EXPECT_GE(busy, 1);
  EXPECT_EQ(admitted + busy, 8);
}

// A profile with the older salted PBKDF2 hash must still admit its owner, and the first good login
// must rewrite it as Argon2id.
TEST(Access, OlderHashWorksOnceAndIsReplaced) {
  PortalSetup setup;
  boost::json::object profile;
  profile["alias"] = "casa";
  profile["salt"] = "sal-antigua";
  profile["password_hash"] = node::Pbkdf2Hex(kPassword, "sal-antigua");
  setup.profileJSON = boost::json::serialize(profile);
  Portal p(std::move(setup));
  // A failed login comes first, to show that it leaves the older hash usable for the good login
  // after it.
  EXPECT_EQ(p.Post("/api/sesion", loginBody("", "mala"), {{"X-Forwarded-For", "10.5.0.1"}}).status(), 401u);
  EXPECT_EQ(p.Post("/api/sesion", loginBody("", kPassword)).status(), 200u);

  // Reads the profile back from disk, because the new hash has to survive a restart and not just
  // live in memory.
  std::ifstream in(p.dir.path() / "perfil.json");
  std::stringstream text;
  text << in.rdbuf();
  auto stored = boost::json::parse(text.str()).as_object();
  // The prefix pins the Argon2id settings: 65536 KiB of memory (64 MiB), 3 passes and 2 lanes.
  // Changing the costs means changing this text.
  EXPECT_TRUE(std::string(stored.at("panel_hash").as_string()).starts_with("$argon2id$v=19$m=65536,t=3,p=2$"));
  EXPECT_FALSE(stored.contains("password_hash"));
  EXPECT_FALSE(stored.contains("salt"));
  // The older fields are gone by now, so this second login can succeed only against the new hash.
  EXPECT_EQ(p.Post("/api/sesion", loginBody("", kPassword)).status(), 200u);
}

// Walks through the life of a password: set it, lose the old credentials, fail to turn it off,
// then turn it off. The steps share one portal and depend on their order.
TEST(Access, SettingALoginLocksOutOldSessionsAndTheOldToken) {
  Portal p;
  auto [oldCookie, oldCsrf] = p.Login();
  // Kept as a copy, since p.token() returns a different value once the login has been set.
  std::string oldToken = p.token();
  boost::json::object body;
  body["usuario"] = " Ana ";
  body["password"] = kPassword;
  Reply set = p.Post("/api/acceso", boost::json::serialize(body), {{"Cookie", oldCookie}, {"X-Korvel-CSRF", oldCsrf}});
  ASSERT_EQ(set.status(), 200u) << set.body();
  // " Ana " is stored as "ana": blanks trimmed and letters lowered.
  EXPECT_EQ(set.text("user"), "ana");
  std::string cookie = set.header("Set-Cookie");
  // Keeps just name=value, the form a Cookie header needs, and cuts off the attributes.
  cookie = cookie.substr(0, cookie.find(';'));

  EXPECT_EQ(p.Get("/api/estado", {{"Cookie", oldCookie}}).status(), 401u);
  EXPECT_EQ(p.Get("/api/estado", {{"X-Korvel-Token", oldToken}}).status(), 401u);
  // The reply that set the password also opened a new session, so the owner stays logged in while
  // the older session and token stop working.
  EXPECT_EQ(p.Get("/api/estado", {{"Cookie", cookie}}).status(), 200u);
  EXPECT_NE(p.token(), oldToken);

  // Changing or turning it off needs the current password; a wrong one
  // counts as a failure and is answered late.
  Headers owner = {{"Cookie", cookie}, {"X-Korvel-CSRF", set.text("csrf")}};
  Reply wrong = p.Post("/api/acceso/desactivar", "{\"actual\":\"mala\"}", owner);
  EXPECT_EQ(wrong.status(), 403u);
  EXPECT_EQ(wrong.error(), "la contraseña actual no es correcta");
  // The current password is correct here, so the refusal can only be about the blank user.
  Reply blank = p.Post("/api/acceso", "{\"usuario\":\"  \",\"password\":\"x\",\"actual\":\"" + std::string(kPassword) + "\"}", owner);
  EXPECT_EQ(blank.error(), "indica un usuario");
  Reply off = p.Post("/api/acceso/desactivar", "{\"actual\":\"" + std::string(kPassword) + "\"}", owner);
  EXPECT_EQ(off.status(), 200u) << off.body();
  EXPECT_EQ(off.json().at("enabled"), false);
  EXPECT_EQ(p.Get("/api/acceso", owner).json().at("enabled"), false);
}

// The session store's clock rules, with a clock the test moves.
TEST(SessionStoreTest, IdleAndAbsoluteLifetimes) {
  // The lambda holds t by reference, so adding to t moves the store's clock at once and the test
  // needs no sleeping.
  auto t = std::chrono::steady_clock::now();
  SessionStore store([&t] { return t; });
  auto [idle, s1] = store.create(true);
  t += kSessionIdle;
  EXPECT_TRUE(store.get(idle)) << "exactly 8 hours idle still passes";
  // The successful get() above renewed the idle time, so this counts 8 hours and 1 second from
  // that moment, not from creation.
  t += kSessionIdle + std::chrono::seconds(1);
  EXPECT_FALSE(store.get(idle));
  EXPECT_FALSE(store.get(idle)) << "and stays gone";

  auto [busy, s2] = store.create(false);
  // 24 * 7 - 1 makes 167 hourly visits, each well inside the idle limit. The step after the loop
  // brings the age to 168 hours and 1 second, so only the absolute limit can end the session.
  for (int h = 0; h < 24 * 7 - 1; ++h) {
    t += std::chrono::hours(1);
    ASSERT_TRUE(store.get(busy)) << h;
  }
  t += std::chrono::hours(1) + std::chrono::seconds(1);
  EXPECT_FALSE(store.get(busy)) << "7 days after creation, however busy";
}

TEST(SessionStoreTest, TheLeastRecentlySeenSessionMakesRoom) {
  auto t = std::chrono::steady_clock::now();
  SessionStore store([&t] { return t; });
  std::vector<std::string> ids;
  // Fills the store to its limit. The one-second steps give each session its own last-seen time,
  // so which one is stalest is never a tie.
  for (std::size_t i = 0; i < kMaxSessions; ++i) {
    t += std::chrono::seconds(1);
    ids.push_back(store.create(false).first);
  }
  t += std::chrono::seconds(1);
  ASSERT_TRUE(store.get(ids[0]));  // now the first is fresh and the second the stalest
  // One session more than the limit, which forces the store to drop one.
  store.create(false);
  EXPECT_TRUE(store.get(ids[0]));
  EXPECT_FALSE(store.get(ids[1]));
  // The third session is still there, so making room cost one session and not several.
  EXPECT_TRUE(store.get(ids[2]));
}

// begin() counts an attempt before its result is known, and refund() takes that one back after a
// correct password. The count goes 4, 5, back to 4, then 5 again, and the next begin() is blocked.
TEST(SessionStoreTest, RefundTakesBackOneAttemptButKeepsEarlierFailures) {
  auto t = std::chrono::steady_clock::now();
  SessionStore store([&t] { return t; });
  for (int i = 0; i < 4; ++i) {
    t += std::chrono::seconds(1);
    ASSERT_FALSE(store.begin("k").blocked);
  }
  t += std::chrono::seconds(1);
  Attempt fifth = store.begin("k");  // would lock, but the password was right
  store.refund("k", fifth);
  t += std::chrono::seconds(1);
  EXPECT_FALSE(store.begin("k").blocked);  // the four earlier failures plus this one: now locked
  EXPECT_TRUE(store.begin("k").blocked);
  // Exactly kLockout later the client may try again, so the end of the lock is inclusive.
  t += kLockout;
  EXPECT_FALSE(store.begin("k").blocked);
}

TEST(SessionStoreTest, FailureTableStaysBounded) {
  SessionStore store;
  // Each key is new and there are 500 more than the cap, so a table that grew with each client
  // would go past it.
  for (std::size_t i = 0; i < kMaxFailClients + 500; ++i) {
    // Spread over time in the global list is not needed: only the table size matters here.
    Attempt a = store.begin("client-" + std::to_string(i));
    if (!a.blocked) store.refund("client-" + std::to_string(i), a);  // keeps the global list from filling
  }
  EXPECT_LE(store.failRecords(), kMaxFailClients);
}

}  // namespace
}  // namespace korvel::portal
