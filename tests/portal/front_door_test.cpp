// The portal's front door driven over loopback HTTP: which hosts reach what,
// foreign pages, the panel files, the path gateway and the reply helpers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "portal_fixture.hpp"

namespace korvel::portal {
namespace {

using testing::Headers;
using testing::Portal;
using testing::PortalSetup;
using testing::Reply;

struct HostCase {
  const char* name;
  bool publicPortal;
  std::string host;  // "PORT" is replaced by the portal's port
  unsigned status;
  std::string error;  // JSON error, or the plain body for non-JSON refusals
};

// Replaces the first "PORT" with the port the portal got at run time; a string without it comes
// back unchanged, so cases such as the empty host pass through as they are.
std::string withPort(std::string s, const Portal& p) {
  auto at = s.find("PORT");
  if (at != std::string::npos) s.replace(at, 4, std::to_string(p.server->Port()));
  return s;
}

TEST(FrontDoor, HostRulesKeepRebindingPagesAndSitesAwayFromTheAPI) {
  // A site's host reaches the gateway (here: an unknown name), never the API.
  const std::string kSitePage = "Dominio no encontrado";
  // The same request goes to every host, so the status depends on the name alone. Loopback names
  // reach the API, site names get the gateway's 404 page, and other names get 403 on a loopback
  // portal. The LAN address appears twice: refused by the loopback portal and accepted by the
  // public one.
  const std::vector<HostCase> cases = {
      {"loopback ip", false, "127.0.0.1:PORT", 200, ""},
      {"localhost", false, "localhost:PORT", 200, ""},
      {"bracketed v6 loopback", false, "[::1]:PORT", 200, ""},
      {"trailing dot", false, "localhost.:PORT", 200, ""},
      {"rebinding name", false, "evil.example:PORT", 403, "host no permitido\n"},
      {"rebinding name without port", false, "attacker.test", 403, "host no permitido\n"},
      {"lan address on a loopback portal", false, "192.168.1.10:PORT", 403, "host no permitido\n"},
      {"empty host", false, "", 403, "host no permitido\n"},
      {"site under localhost", false, "casa.localhost:PORT", 404, kSitePage},
      {"site under localhost, upper case", false, "CASA.Localhost:PORT", 404, kSitePage},
      {"mesh name", false, "casa.korvel:PORT", 404, kSitePage},
      {"lan address on a public portal", true, "192.168.1.10:PORT", 200, ""},
      {"site under localhost on a public portal", true, "casa.localhost:PORT", 404, kSitePage},
  };
  Portal loopback;
  PortalSetup pub;
  pub.publicHTTP = true;
  Portal publicPortal(std::move(pub));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Portal& p = c.publicPortal ? publicPortal : loopback;
    // The token goes with every case, so a refusal comes from the host rule and not from missing
    // credentials.
    Headers h = p.tokenHeader();
    h.emplace_back("Host", withPort(c.host, p));
    Reply r = p.Get("/api/estado", h);
    EXPECT_EQ(r.status(), c.status) << r.body();
    if (c.status == 200) {
      EXPECT_EQ(r.text("peer_id"), p.n->ID().ToBase58());
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    } else if (c.error == kSitePage) {
      // The gateway's page is searched for its text instead of compared whole. The check for
      // "peer_id" makes sure that the API's answer did not come along with it.
      EXPECT_NE(r.body().find(kSitePage), std::string::npos) << r.body();
      EXPECT_EQ(r.body().find("peer_id"), std::string::npos);
    } else if (r.header("Content-Type").starts_with("application/json")) {
      EXPECT_EQ(r.error(), withPort(c.error, p));
    } else {
      EXPECT_EQ(r.body(), c.error);
    }
  }
}

TEST(FrontDoor, AnAbsoluteTargetNamesTheHost) {
  Portal p;
  Headers h = p.tokenHeader();
  h.emplace_back("Host", p.hostHeader());
  // Another computer gets no proxy out of the portal; this one's own
  // address, whatever the Host header says, is the portal.
  EXPECT_EQ(p.Get("http://evil.example/api/estado", h, testing::kLanSource).body(),
            "Korvel no es un proxy abierto: este destino no es de la malla\n");
  // Host was the last header added, so back() changes its value and leaves the token in place. The
  // absolute target now names the portal while Host names another site, and the target has to win.
  h.back().second = "evil.example";
  EXPECT_EQ(p.Get("http://" + p.hostHeader() + "/api/estado?x=1", h).status(), 200u);
}

TEST(FrontDoor, ForeignPagesCannotCallTheAPIEvenWithTheToken) {
  Portal p;
  struct Case {
    const char* name;
    Headers extra;
    bool refused;
  };
  const std::string self = "http://" + p.hostHeader();
  const std::vector<Case> cases = {
      {"no origin headers (a script)", {}, false},
      {"same-origin fetch", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", self}}, false},
      {"typed into the address bar", {{"Sec-Fetch-Site", "none"}}, false},
      {"own origin", {{"Origin", self}}, false},
      {"own origin, other letter case", {{"Origin", "HTTP://127.0.0.1:" + std::to_string(p.server->Port())}}, false},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"same-site (another port)", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"foreign origin", {{"Origin", "http://evil.example"}}, true},
      {"origin on another port", {{"Origin", "http://127.0.0.1:1"}}, true},
      {"opaque origin", {{"Origin", "null"}}, true},
      {"file origin", {{"Origin", "file://"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid token accompanies each case, so a 403 can be put down to the origin headers.
    Headers h = p.tokenHeader();
    h.insert(h.end(), c.extra.begin(), c.extra.end());
    Reply r = p.Get("/api/estado", h);
    if (c.refused) {
      EXPECT_EQ(r.status(), 403u);
      EXPECT_EQ(r.error(), "origen no permitido");
    } else {
      EXPECT_EQ(r.status(), 200u) << r.body();
    }
    // Login and logout check the origin themselves.
    Reply login = p.Post("/api/sesion", "{}", c.extra);
    // The login carries only the case's own headers and no token, so this status shows the origin
    // check at work without the token guard in front of it.
    EXPECT_EQ(login.status(), c.refused ? 403u : 200u) << login.body();
  }
}

TEST(FrontDoor, PanelFilesCarryTheThemeAndTheirSecurityHeaders) {
  {
    // A portal set up without panel files still answers "/", with a plain 404 text.
    Portal none;
    Reply r = none.Get("/");
    EXPECT_EQ(r.status(), 404u);
    EXPECT_EQ(r.body(), "interfaz no incluida\n");
  }
  PortalSetup setup;
  setup.ui.emplace();
  setup.ui->Add("index.html", "<!doctype html><html lang=\"es\"><body>panel</body></html>");
  setup.ui->Add("js/app.js", "console.log('hola');");
  Portal p(std::move(setup));
  // The theme is stored in the node after the portal is built. The index must pick it up when it
  // is served, which is why the page added above has no data-theme attribute.
  ASSERT_TRUE(p.n->SetUITheme("dark"));

  struct Case {
    const char* target;
    std::string contentType;
    bool index;
  };
  // A path that names no panel file gets the index with status 200, so the client can route it. A
  // path that climbs above the root ends there too, while /js/../js/app.js resolves to the real
  // script and gets that file's type.
  const std::vector<Case> cases = {
      {"/", "text/html; charset=utf-8", true},
      {"/ajustes/perfil", "text/html; charset=utf-8", true},  // a client-side route
      {"/../../etc/passwd", "text/html; charset=utf-8", true},
      {"/js/app.js", "text/javascript; charset=utf-8", false},
      {"/js/../js/app.js", "text/javascript; charset=utf-8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = p.Get(c.target);
    EXPECT_EQ(r.status(), 200u);
    EXPECT_EQ(r.header("Content-Type"), c.contentType);
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; connect-src "
              "'self' ws: wss:; frame-ancestors 'none'");
    if (c.index) {
      // The attribute is added inside the existing html tag, after lang. As the page changes with
      // the theme it must not be cached, hence no-store.
      EXPECT_NE(r.body().find("<html lang=\"es\" data-theme=\"dark\">"), std::string::npos) << r.body();
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
    } else {
      EXPECT_EQ(r.body(), "console.log('hola');");
    }
  }

  // Ordinary static serving for the other files: validators and ranges.
  std::string etag = p.Get("/js/app.js").header("ETag");
  ASSERT_FALSE(etag.empty());
  // Sending the ETag back must give 304, which spares the client a second download of an unchanged
  // file.
  EXPECT_EQ(p.Get("/js/app.js", {{"If-None-Match", etag}}).status(), 304u);
  // Both ends of a byte range are included: 0-6 is seven bytes, "console", out of the script's 20.
  Reply part = p.Get("/js/app.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(part.status(), 206u);
  EXPECT_EQ(part.body(), "console");
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-6/20");
  // HEAD reports the length that GET would send, 20, although no body follows.
  Reply head = p.Do("HEAD", "/js/app.js");
  EXPECT_EQ(head.status(), 200u);
  EXPECT_EQ(head.header("Content-Length"), "20");
}

// The header names that echoSites looks for in each request. A name found there ends up in the
// recorded text and breaks the exact comparisons in the gateway test.
constexpr const char* kPanelCredentials[] = {"Cookie", "Authorization", "X-Korvel-Token", "X-Korvel-CSRF"};

// A stand-in for the site service: it shows what reached it and tries to
// set a cookie.
SiteHooks echoSites(std::shared_ptr<std::vector<std::string>> seen) {
  SiteHooks hooks;
  // Matches by prefix, so the host is recognised with or without a port after it.
  hooks.SiteFromHost = [](std::string_view host) -> std::optional<std::string> {
    if (host.starts_with("casa.localhost")) return "casa";
    return std::nullopt;
  };
  // The closure shares ownership of seen, and name and path are taken by value, so they live in
  // the coroutine's frame. The record is the site name, the path, and then each panel header that
  // got through; "casa css/a.css" alone means that none did.
  hooks.ServeSite = [seen](Request& req, std::string name, std::string path) -> boost::asio::awaitable<Response> {
    std::string got = name + " " + path;
    for (const char* h : kPanelCredentials)
      if (req.HasHeader(h)) got += std::string(" ") + h;
    seen->push_back(got);
    Response r = plainText(200, "sitio");
    // Sets a cookie and a policy of its own, so the test can see what the gateway removes from a
    // site's reply and what it keeps.
    r.msg.insert(http::field::set_cookie, "sitio=1");
    r.msg.insert("Content-Security-Policy", "default-src 'self'");
    co_return r;
  };
  return hooks;
}

TEST(FrontDoor, GatewaysNeverSeePanelCredentialsAndRunSandboxed) {
  auto seen = std::make_shared<std::vector<std::string>>();
  PortalSetup setup;
  setup.hooks = echoSites(seen);
  Portal p(std::move(setup));
  auto [cookie, csrf] = p.Login();
  // Sends all the panel's credentials at once. The Cookie header also holds a cookie named sitio,
  // yet the recorded requests below show no Cookie header at all.
  Headers creds = {{"Cookie", cookie + "; sitio=1"},
                   {"Authorization", "Bearer " + p.token()},
                   {"X-Korvel-Token", p.token()},
                   {"X-Korvel-CSRF", csrf}};

  // Without the final slash, relative links in the site's pages would resolve against /korvel/
  // instead of the site's own directory. The redirect adds the slash and carries the sandbox
  // policy as well.
  Reply bare = p.Get("/korvel/casa", creds);
  EXPECT_EQ(bare.status(), 301u);
  EXPECT_EQ(bare.header("Location"), "/korvel/casa/");
  EXPECT_NE(bare.header("Content-Security-Policy").find("sandbox allow-scripts"), std::string::npos);

  Reply byPath = p.Get("/korvel/casa/css/a.css", creds);
  EXPECT_EQ(byPath.status(), 200u);
  // A site under /korvel/ shares the panel's host, so a cookie set by it would be sent to the
  // panel too. The hook's Set-Cookie must be gone.
  EXPECT_EQ(byPath.msg.count(http::field::set_cookie), 0u);
  // The site's own policy stays; the sandbox is added to it.
  EXPECT_EQ(byPath.msg.count("Content-Security-Policy"), 2u);

  Headers hostCreds = creds;
  hostCreds.emplace_back("Host", "casa.localhost:" + std::to_string(p.server->Port()));
  Reply byHost = p.Get("/index.html", hostCreds);
  EXPECT_EQ(byHost.status(), 200u);
  // The newline comes from plainText; the hook only gave it "sitio".
  EXPECT_EQ(byHost.body(), "sitio\n");

  // Three requests were made but two reached the hook: the redirect is answered by the portal
  // itself.
  ASSERT_EQ(seen->size(), 2u);
  // The two gateways give the path in different forms: by path it has no leading slash, by host it
  // is the request's path with the slash.
  EXPECT_EQ((*seen)[0], "casa css/a.css");
  EXPECT_EQ((*seen)[1], "casa /index.html");

  // Under the site's host even an API path is the site's, without credentials.
  Reply api = p.Get("/api/estado", hostCreds);
  EXPECT_EQ(api.body(), "sitio\n");
  EXPECT_EQ(seen->back(), "casa /api/estado");
}

TEST(FrontDoor, DecodeLimitsTheBodyAndMatchesKeysInAnyCase) {
  Portal p;
  Headers h = p.tokenHeader();
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string theme;
  };
  const std::string json = "{\"theme\":\"dark\"}";
  // Spaces after a JSON value are valid, so padding changes the size of the body and not its
  // meaning. The 16-byte document is filled up to exactly kMaxDecodeBytes and accepted; one more
  // space makes it a 400, which can then only come from the size.
  const std::vector<Case> cases = {
      {"exact key", json, 200, "dark"},
      {"key in other case", "{\"THEME\":\"dark\"}", 200, "dark"},
      {"unknown keys ignored", "{\"x\":[1,2],\"Theme\":\"dark\"}", 200, "dark"},
      {"4 MiB exactly", json + std::string(kMaxDecodeBytes - json.size(), ' '), 200, "dark"},
      {"4 MiB + 1", json + std::string(kMaxDecodeBytes - json.size() + 1, ' '), 400, ""},
      {"not json", "tema oscuro", 400, ""},
      {"wrong type", "{\"theme\":5}", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = p.Post("/api/ui/tema", c.body, h);
    EXPECT_EQ(r.status(), c.status) << r.body().substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(r.text("theme"), c.theme);
    }
    if (c.status == 400) {
      // A refused body must come with an error in the reply, not just a status.
      EXPECT_FALSE(r.error().starts_with("<no error"));
    }
  }
  // Past the server's own bound the body is not even read.
  testing::RawClient raw(p.server->Port());
  // Announces one byte more than the limit but sends a single "{". The 413 therefore has to come
  // from the declared length, since the rest of the body never arrives.
  raw.Send("POST /api/ui/tema HTTP/1.1\r\nHost: " + p.hostHeader() + "\r\nX-Korvel-Token: " + p.token() +
           "\r\nContent-Length: " + std::to_string(p.server->Options().maxBodyBytes + 1) + "\r\n\r\n{");
  EXPECT_TRUE(raw.ReadUntilClosed(std::chrono::seconds(5)).starts_with("HTTP/1.1 413 "));
}

TEST(FrontDoor, UnknownPathsAndMethodsAnswerAsTheRouteTableSays) {
  Portal p;
  Headers h = p.tokenHeader();
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  };
  // A known path with the wrong method gives 405, an unknown path 404. A trailing slash makes a
  // different path, a query plays no part in the match, and HEAD is accepted where GET is.
  const std::vector<Case> cases = {
      {"GET", "/api/nada", 404},          {"GET", "/api/estado/", 404},  {"DELETE", "/api/estado", 405},
      {"GET", "/api/sesion", 405},        {"PUT", "/api/ui/tema", 405},  {"HEAD", "/api/estado", 200},
      {"GET", "/api/estado?x=1", 200},    {"GET", "/v1/nada", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Reply r = p.Do(c.method, c.target, h);
    EXPECT_EQ(r.status(), c.status);
    // HTTP requires a 405 to list the permitted methods in Allow.
    if (c.status == 405) {
      EXPECT_FALSE(r.header("Allow").empty());
    }
  }
}

TEST(Mux, LiteralSegmentsBeatNamesAndValuesAreDecoded) {
  Mux mux;
  // Builds a handler that answers with its own tag and the parameters it received, so one string
  // shows both which route won and how the values were decoded.
  auto tag = [](std::string t) -> Handler {
    return [t](Request& req) -> boost::asio::awaitable<Response> {
      std::string out = t;
      for (const auto& [k, v] : req.params) out += " " + k + "=" + v;
      co_return plainText(200, out);
    };
  };
  mux.Add("DELETE /api/webs/{name}", tag("borrar"));
  // The pattern with a name is added before the literal one that overlaps it. If the first match
  // won, /api/archivos/descargas would answer "archivo hash=descargas".
  mux.Add("GET /api/archivos/{hash}", tag("archivo"));
  mux.Add("GET /api/archivos/descargas", tag("descargas"));
  mux.Add("GET /api/mail/adjunto/{id}/{idx}", tag("adjunto"));
  struct Case {
    const char* method;
    const char* path;
    std::string body;
  };
  // %20 reaches the handler as a space. HEAD falls to the GET route. /api/webs/casa exists only
  // for DELETE, so GET gets the 405 text, while an attachment path with one segment too few
  // matches nothing and gets the 404 text.
  const std::vector<Case> cases = {
      {"DELETE", "/api/webs/casa", "borrar name=casa\n"},
      {"DELETE", "/api/webs/mi%20casa", "borrar name=mi casa\n"},
      {"GET", "/api/archivos/descargas", "descargas\n"},
      {"GET", "/api/archivos/ab12", "archivo hash=ab12\n"},
      {"HEAD", "/api/archivos/ab12", "archivo hash=ab12\n"},
      {"GET", "/api/mail/adjunto/x/2", "adjunto id=x idx=2\n"},
      {"GET", "/api/webs/casa", "Method Not Allowed\n"},
      {"GET", "/api/mail/adjunto/x", "404 page not found\n"},
  };
  boost::asio::io_context ioc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    req.msg.method_string(c.method);
    req.msg.target(c.path);
    // Serve is called here without a server around it, so the test has to split the target itself
    // beforehand.
    SplitTarget(req);
    std::string body;
    // The lambda works on req and body by reference; this holds because run() below finishes the
    // coroutine before they go out of scope. With detached an exception would be lost, but body
    // would then stay empty and the comparison would fail.
    boost::asio::co_spawn(
        ioc, [&]() -> boost::asio::awaitable<void> { body = (co_await mux.Serve(req)).msg.body(); },
        boost::asio::detached);
    // An io_context that has run out of work stays stopped. Without restart, run() would return at
    // once from the second case on.
    ioc.restart();
    ioc.run();
    EXPECT_EQ(body, c.body);
  }
}

}  // namespace
}  // namespace korvel::portal
