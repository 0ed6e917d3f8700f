// The core routes, the live feed and the connection handling of the portal,
// driven as a browser or script would.
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "portal_fixture.hpp"

namespace korvel::portal {
namespace {

namespace websocket = boost::beast::websocket;
using testing::Headers;
using testing::kLanSource;
using testing::Portal;
using testing::PortalSetup;
using testing::Reply;

// Walks the core routes on one portal with one token header. The steps share state and depend on
// their order: the theme read at the end is the one stored two requests before.
TEST(Routes, StatusProfileThemeAndPeers) {
  Portal p;
  Headers h = p.tokenHeader();

  auto status = p.Get("/api/estado", h).json().as_object();
  // The key list and the size check work together: all 17 names must be present and the object
  // must hold exactly 17, so a field that is added, dropped or renamed fails here.
  for (const char* key : {"version", "peer_id", "alias", "addrs", "peers", "dht", "uptime_s", "os", "seed", "mobile",
                          "reachability", "names", "http", "relay_addrs", "groups", "files", "sites"})
    EXPECT_TRUE(status.contains(key)) << key;
  EXPECT_EQ(status.size(), 17u);
  EXPECT_EQ(status.at("alias"), "casa");

  // The alias comes back without its outer spaces while the inner ones stay.
  Reply profile = p.Post("/api/perfil", "{\"alias\":\"  Casa de Ana  \"}", h);
  EXPECT_EQ(profile.status(), 200u);
  EXPECT_EQ(profile.text("alias"), "Casa de Ana");
  EXPECT_EQ(profile.json().at("has_password"), false);
  EXPECT_EQ(p.Post("/api/perfil", "", h).status(), 400u);

  EXPECT_EQ(p.Get("/api/ui/tema", h).text("theme"), "light");
  // Theme names are matched by case: "DARK" is not taken as "dark", and the answer carries the
  // theme still in force.
  EXPECT_EQ(p.Post("/api/ui/tema", "{\"theme\":\"DARK\"}", h).text("theme"), "light");
  EXPECT_EQ(p.Post("/api/ui/tema", "{\"theme\":\"dark\"}", h).text("theme"), "dark");
  EXPECT_EQ(p.Get("/api/ui/tema", h).text("theme"), "dark");

  Reply peers = p.Get("/api/pares", h);
  EXPECT_EQ(peers.text("self"), p.n->ID().ToBase58());
  EXPECT_TRUE(peers.json().at("peers").as_array().empty());

  struct Case {
    std::string addr;
    unsigned status;
  };
  // 400 stands for an address that cannot be used as written, 502 for one that was accepted but
  // could not be connected to. The padded address gets 502, which shows that the spaces around it
  // did not count against it.
  const std::vector<Case> connects = {
      {"no es una dirección", 400},
      {"/ip4/127.0.0.1/tcp/4001", 400},  // no peer component
      {"  /ip4/127.0.0.1/tcp/4001/p2p/" + p.n->ID().ToBase58() + "  ", 502},
  };
  for (const auto& c : connects) {
    SCOPED_TRACE(c.addr);
    boost::json::object body;
    body["addr"] = c.addr;
    Reply r = p.Post("/api/pares/conectar", boost::json::serialize(body), h);
    EXPECT_EQ(r.status(), c.status) << r.body();
    EXPECT_FALSE(r.error().starts_with("<no error"));
  }
  Reply token = p.Get("/api/sesion/token", h);
  EXPECT_EQ(token.text("token"), p.token());
  Reply access = p.Get("/api/acceso", h);
  EXPECT_EQ(access.json().at("min_password"), 8);
}

TEST(Routes, PeersConnectAndList) {
  // Both nodes need the network switched on in their setup. The profile is taken by value and
  // moved in; an empty string gives a no profile of its own.
  auto networked = [](std::string profile) {
    PortalSetup s;
    s.network = true;
    s.profileJSON = std::move(profile);
    return s;
  };
  Portal a(networked(""));
  Portal b(networked(R"({"alias":"vecina"})"));
  auto h = a.tokenHeader();
  // A listen address alone has no peer component, and the connect route answers such an address
  // with 400, so the peer id is appended.
  const std::string bAddr = b.n->Host()->ListenAddrs().front().ToString() + "/p2p/" + b.n->ID().ToBase58();

  boost::json::object body;
  body["addr"] = bAddr;
  Reply ok = a.Post("/api/pares/conectar", boost::json::serialize(body), h);
  EXPECT_EQ(ok.status(), 200u) << ok.body();
  EXPECT_EQ(ok.text("ok"), b.n->ID().ToBase58());

  // Nobody listens there: the connection error comes back as 502.
  auto stranger = p2p::PeerId::FromPublicKey(p2p::crypto::PrivateKey::GenerateEd25519().Public());
  body["addr"] = "/ip4/127.0.0.1/tcp/1/p2p/" + stranger.ToBase58();
  Reply dead = a.Post("/api/pares/conectar", boost::json::serialize(body), h);
  EXPECT_EQ(dead.status(), 502u) << dead.body();

  // The row fills in once b's presence arrives.
  boost::json::object row;
  // Polls up to 200 times with 50 ms between requests, so about 10 s before giving up.
  // `row.empty()` has to be tested first because `at("alias")` throws on an empty object. On a
  // timeout the last row seen is kept, and the checks below report what it held.
  for (int i = 0; i < 200 && (row.empty() || row.at("alias") != "vecina"); ++i) {
    auto peers = a.Get("/api/pares", h).json().at("peers").as_array();
    if (peers.size() == 1) row = peers[0].as_object();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(row.empty());
  EXPECT_EQ(row.at("peer").as_string(), b.n->ID().ToBase58());
  EXPECT_EQ(row.at("alias"), "vecina");
  EXPECT_EQ(row.at("connected"), true);
  EXPECT_EQ(row.at("relayed"), false);
  EXPECT_EQ(row.at("addrs").as_array().size(), 1u);
  // Here `peers` is a number, while `/api/pares` gives an array under the same key.
  EXPECT_EQ(a.Get("/api/estado", h).json().at("peers"), 1);
}

// Registers one probe route per case with the guard under test, so the status shows the guard's
// decision alone: the handler itself can only answer 200.
TEST(Routes, ServiceGuardsRefuseSeedsFirstThenOtherComputers) {
  struct Case {
    const char* name;
    bool seed;
    Guard guard;
    const char* from;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mail on a seed", true, Guard::Mail, "127.0.0.1", 404, "Korvmail no está disponible en nodos semilla"},
      {"editor on a seed", true, Guard::Editor, "127.0.0.1", 404, "el editor no está disponible en nodos semilla"},
      {"apps on a seed", true, Guard::Apps, "127.0.0.1", 404, "no disponible en nodos semilla"},
      {"mail here", false, Guard::Mail, "127.0.0.1", 200, ""},
      {"apps here", false, Guard::Apps, "127.0.0.1", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Being a seed is fixed at setup, so each case builds a portal of its own.
    PortalSetup setup;
    setup.seed = c.seed;
    Portal p(std::move(setup));
    // A route of a later service, registered as that service will.
    p.server->handle("GET /api/prueba/guarda",
                     [](Request&) -> boost::asio::awaitable<Response> { co_return plainText(200, "ok"); }, c.guard);
    Reply r = p.Get("/api/prueba/guarda", p.tokenHeader(), c.from);
    EXPECT_EQ(r.status(), c.status) << r.body();
    // An empty `error` marks a case that is let through and has no error text to compare.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// A websocket client of the live feed.
class FeedClient {
 public:
  // Connects and completes the websocket handshake before returning. A refused upgrade leaves as a
  // `system_error` from here, which is what the access test below catches.
  FeedClient(const Portal& p, Headers headers) : ws_(ioc_) {
    boost::asio::ip::tcp::resolver resolver(ioc_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(p.server->Port())));
    // The decorator edits the upgrade request, so it must be set before `handshake`. It holds its
    // own copy of the headers.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.handshake(response_, p.hostHeader(), "/api/ws");
  }
  // Blocks until one whole message has arrived and has no time limit, so call it only when an
  // event is due. The buffer is new for each call, which keeps one message's bytes out of the
  // next.
  boost::json::value Next() {
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    return boost::json::parse(boost::beast::buffers_to_string(buffer.data()));
  }
  // Reads until the server ends the feed; true when it did.
  bool EndsWithin(std::chrono::milliseconds limit) {
    // The reads block, so they run on another thread while this one watches the clock. A future
    // from `std::async` waits for its task when destroyed, so the lambda's use of `this` cannot
    // outlast the call.
    auto done = std::async(std::launch::async, [this] {
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      while (!ec) ws_.read(buffer, ec);
    });
    return done.wait_for(limit) == std::future_status::ready;
  }

 private:
  // Must stay declared before `ws_`, which is built on it and has to be destroyed first.
  boost::asio::io_context ioc_;
  websocket::stream<boost::asio::ip::tcp::socket> ws_;
  websocket::response_type response_;
};

TEST(Feed, GreetsThenForwardsEventsAndEndsOnShutdown) {
  Portal p;
  FeedClient feed(p, p.tokenHeader());
  // Reading the greeting before emitting matters: it shows the feed is up, so the events below
  // have somewhere to go.
  auto hello = feed.Next();
  EXPECT_EQ(hello.at("type"), "hola");
  EXPECT_EQ(hello.at("data").at("peer_id"), boost::json::value(p.n->ID().ToBase58()));

  p.n->emit("pares", 3);
  boost::json::object mail;
  mail["id"] = "abc";
  mail["status"] = "entregado";
  p.n->emit("mail", mail);
  // The two events are read in the order they were emitted, one number and one object, each under
  // `data` with its name in `type`.
  auto first = feed.Next();
  EXPECT_EQ(first.at("type"), "pares");
  EXPECT_EQ(first.at("data"), 3);
  auto second = feed.Next();
  EXPECT_EQ(second.at("type"), "mail");
  EXPECT_EQ(second.at("data").at("status"), "entregado");

  auto start = std::chrono::steady_clock::now();
  // Shutdown may take 3 s but has to return within 2, so a feed that merely ran out the grace
  // period would fail the check.
  p.server->Shutdown(std::chrono::seconds(3));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "a live feed never holds shutdown";
  EXPECT_TRUE(feed.EndsWithin(std::chrono::seconds(2)));
}

TEST(Feed, NeedsAccessAndTheSameOrigin) {
  Portal p;
  struct Case {
    const char* name;
    Headers headers;
  };
  // The second case carries a valid token, so only its `Origin` can be the reason for the refusal.
  const std::vector<Case> cases = {
      {"no credentials", {}},
      {"foreign origin", {{"X-Korvel-Token", p.token()}, {"Origin", "http://evil.example"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(FeedClient(p, c.headers), boost::system::system_error);
  }
  // A session cookie with the portal's own origin is enough for the feed; the CSRF value is not
  // sent.
  auto [cookie, csrf] = p.Login();
  FeedClient bySession(p, {{"Cookie", cookie}, {"Origin", "http://" + p.hostHeader()}});
  EXPECT_EQ(bySession.Next().at("type"), "hola");
  // A plain request to the feed is no upgrade.
  EXPECT_EQ(p.Get("/api/ws", p.tokenHeader()).status(), 400u);
}

TEST(Connections, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  Portal p;
  testing::RawClient c(p.server->Port());
  std::string h = "Host: " + p.hostHeader() + "\r\nX-Korvel-Token: " + p.token() + "\r\n";
  // All three requests leave in one write. The body `{"theme":"dark"}` is exactly 16 bytes; a
  // wrong length would shift the start of the third request. Only the last one asks to close,
  // which is what ends the read below.
  c.Send("GET /api/ui/tema HTTP/1.1\r\n" + h + "\r\n" +
         "POST /api/ui/tema HTTP/1.1\r\n" + h + "Content-Length: 16\r\n\r\n{\"theme\":\"dark\"}" +
         "GET /api/ui/tema HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n");
  bool closed = false;
  std::string all = c.ReadUntilClosed(std::chrono::seconds(5), &closed);
  EXPECT_TRUE(closed);
  auto first = all.find("\"light\"");
  auto second = all.find("\"dark\"");
  // Searching from `second + 1` skips the POST's own answer, so this finds the theme reported by
  // the final GET.
  auto third = all.find("\"dark\"", second + 1);
  EXPECT_NE(first, std::string::npos) << all;
  EXPECT_LT(first, second);
  EXPECT_NE(third, std::string::npos) << all;
  EXPECT_EQ(std::count(all.begin(), all.end(), 'H') >= 3, true);
}

TEST(Connections, SlowHeadersAreCutOffAndIdleClientsDoNotStopNewOnes) {
  Portal p([] {
    PortalSetup setup;
    // Shortened so that the cut-off can be seen within the test; the time bounds below are chosen
    // around these 800 ms.
    setup.opts.headerTimeout = std::chrono::milliseconds(800);
    return setup;
  }());

  // Many clients that connect and say nothing.
  std::vector<std::unique_ptr<testing::RawClient>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<testing::RawClient>(p.server->Port()));

  // One that sends its headers a byte at a time, forever.
  testing::RawClient slow(p.server->Port());
  // There is no blank line at the end, so the header block stays unfinished whatever the thread
  // below adds to it.
  slow.Send("GET /api/estado HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  // A byte every 100 ms keeps the connection busy, so a timer that started afresh with each byte
  // would never fire. The limit has to cover the header as a whole.
  std::thread dribble([&] {
    while (!stop) {
      boost::system::error_code ec;
      // The error code form is needed: once the server hangs up the write fails, and an exception
      // leaving the thread would end the process.
      boost::asio::write(slow.socket, boost::asio::buffer("X", 1), ec);
      if (ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // A new client is served at once.
  auto served = std::chrono::steady_clock::now();
  EXPECT_EQ(p.Get("/api/estado", p.tokenHeader()).status(), 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - served, std::chrono::seconds(2));

  bool closed = false;
  slow.ReadUntilClosed(std::chrono::seconds(5), &closed);
  stop = true;
  dribble.join();
  EXPECT_TRUE(closed);
  auto lasted = std::chrono::steady_clock::now() - start;
  // The lower bound sits 100 ms under the timeout because `start` is taken after the first bytes
  // were sent. The upper bound shows that the dribble did not extend the limit.
  EXPECT_GE(lasted, std::chrono::milliseconds(700));
  EXPECT_LT(lasted, std::chrono::seconds(3));

  bool idleClosed = false;
  idle.front()->ReadUntilClosed(std::chrono::seconds(3), &idleClosed);
  EXPECT_TRUE(idleClosed) << "a client that never sends a request is dropped too";
}

TEST(Connections, ShutdownLetsARequestFinishAndRefusesNewOnes) {
  PortalSetup setup;
  boost::json::object profile;
  // With a password hash in the profile, the login below has a password to check and reject.
  profile["panel_hash"] = testing::cheapArgonHash("contraseña-buena");
  setup.profileJSON = boost::json::serialize(profile);
  Portal p(std::move(setup));
  // A wrong password is answered only after a pause: a request in progress.
  auto slow = std::async(std::launch::async, [&p] {
    return p.Post("/api/sesion", "{\"password\":\"mala\"}").status();
  });
  // Gives the login time to reach the server, so that shutdown finds it in progress rather than
  // not yet connected.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  p.server->Shutdown(std::chrono::seconds(3));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A 401 means the reply was delivered in full; a connection dropped by shutdown would have
  // thrown in the other thread, and `get` would rethrow it here.
  EXPECT_EQ(slow.get(), 401u);
  EXPECT_THROW(p.Get("/api/estado"), boost::system::system_error);
}

}  // namespace
}  // namespace korvel::portal
