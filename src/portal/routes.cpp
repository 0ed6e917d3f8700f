// The route table, the access check every API route passes, the service
// guards and the core handlers: sessions, panel access, status, profile,
// peers and theme.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "chat/service.hpp"
#include "node/password.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "portal/server.hpp"
#include "util/strings.hpp"

namespace korvel::portal {
namespace asio = boost::asio;

namespace {

// Wait before a wrong password is answered. It slows a guesser down, and it runs after verify has
// given its slot back, so paused requests don't block other checks.
constexpr auto kFailPause = std::chrono::milliseconds(700);
constexpr int kMinPasswordChars = 8;

// Turns a finished response into an awaitable for the handlers that have nothing to wait for. The
// response is taken by value because an Asio awaitable starts when it is awaited, by which time a
// reference to the caller's temporary would dangle.
asio::awaitable<Response> ready(Response r) { co_return r; }

// Whole minutes left, plus one, as the login answer names them.
long minutesLeft(std::chrono::steady_clock::duration left) {
  // The cast cuts towards zero, so the added minute keeps the answer from saying 0: 20 s left
  // gives 0 + 1 = 1, and 4 min 30 s gives 4 + 1 = 5.
  return static_cast<long>(std::chrono::duration_cast<std::chrono::minutes>(left).count()) + 1;
}

constexpr auto kConnectTimeout = std::chrono::seconds(20);

// Maps a node error to an HTTP status. Kinds without a case of their own count as the client's
// mistake and give 400.
unsigned statusFor(const Error& e) {
  switch (e.kind) {
    case ErrorKind::Internal: return 500;
    case ErrorKind::Unavailable: return 502;
    case ErrorKind::Timeout: return 504;
    default: return 400;
  }
}

// Decides which session requests must carry the CSRF token. A method not named here counts as
// changing state, so an unfamiliar one is held to the stricter rule.
bool changesState(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  // as_tuple delivers a cancelled wait as an error code instead of an exception, so the caller
  // still goes on to its answer.
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Body of the login check that verify spawns on the blocking pool, keeping the slow hash off the
// thread that serves requests. The strings are taken by value so that the coroutine owns them
// while it runs there.
asio::awaitable<bool> checkLoginOnPool(node::Node* n, std::string user, std::string password) {
  co_return n->CheckLogin(user, password);
}

asio::awaitable<Result<void>> setLoginOnPool(node::Node* n, std::string user, std::string password) {
  co_return n->SetLogin(user, password);
}

// Holds one of the few Argon2 checks allowed at once.
class VerificationSlot {
 public:
  VerificationSlot(std::atomic<int>& running, int max) : running_(running) {
    // Counts itself first and compares afterwards, in one atomic step, so two callers can't both
    // take the last place. With max 2 and one running, fetch_add returns 1 and the slot is held;
    // the next caller gets 2, is refused and takes its count back.
    held_ = running_.fetch_add(1) < max;
    if (!held_) running_.fetch_sub(1);
  }
  ~VerificationSlot() {
    // A refused slot has already undone its count in the constructor; taking it off again here
    // would let too many checks run.
    if (held_) running_.fetch_sub(1);
  }
  // A copy would give the same place back twice.
  VerificationSlot(const VerificationSlot&) = delete;
  VerificationSlot& operator=(const VerificationSlot&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<int>& running_;
  bool held_ = false;
};

constexpr std::string_view kTooManyAtOnce = "demasiados intentos a la vez; espera unos segundos";

}  // namespace

// Registers a route behind auth. Routes added to mux_ directly skip these checks and have to do
// their own.
void Server::handle(const std::string& pattern, Handler h, Guard guard) { mux_.Add(pattern, auth(pattern, std::move(h), guard)); }

// Wraps a handler in the access checks, in this order: origin, owner locality, bearer token or
// session, CSRF, service guard. Whether the pattern is an owner route is settled once, at
// registration. The wrapper is not itself a coroutine, so the checks run as soon as it is called,
// and the handler's body is reached after they have passed.
Handler Server::auth(const std::string& pattern, Handler h, Guard guard) {
  bool owner = ownerPattern(pattern);
  return [this, owner, guard, h = std::move(h)](Request& req) -> asio::awaitable<Response> {
    if (foreignOrigin(req)) return ready(fail(403, "origen no permitido"));
    // Tested before the credentials, so a valid bearer token doesn't open an owner route from
    // another machine.
    if (owner && !isPanelLocal(req))
      return ready(fail(403, fmt::format("esto sólo se puede hacer desde el propio ordenador del nodo "
                                         "(http://127.0.0.1:{})",
                                         portalPort())));
    // A valid bearer token replaces both the session and the CSRF check: a browser does not attach
    // such a header by itself, as it does a cookie. The origin, owner and guard checks still
    // apply.
    if (!validBearer(req, n_.Token())) {
      auto session = sessions_.get(sessionID(req));
      if (!session) return ready(fail(401, "sesión no válida: inicia sesión en el portal"));
      // The request being local is not enough: the session must also have been opened locally, as
      // recorded by sessions_.create.
      if (owner && !session->local) return ready(fail(403, "inicia sesión desde el propio ordenador del nodo"));
      // The session cookie travels with requests the browser makes on its own, so a change also
      // needs the secret that handleLogin or handleSessionInfo gave to the page. The comparison
      // takes constant time so that its duration doesn't tell how much of a guess matched.
      if (changesState(req.Method()) && !node::ConstantTimeEqual(req.Header("X-Korvel-CSRF"), session->csrf))
        return ready(fail(403, "falta el token CSRF: recarga el portal"));
    }
    if (auto refusal = guardRefusal(guard, req)) return ready(std::move(*refusal));
    return h(req);
  };
}

// Returns the refusal for a guarded service, or nullopt when the request may go on. The switch
// picks just the texts; the two tests below it are shared. A new Guard value needs a case here, or
// its refusals would carry empty texts.
std::optional<Response> Server::guardRefusal(Guard guard, const Request& req) const {
  struct Texts {
    std::string_view seed;
    std::string_view remote;
  };
  Texts t;
  switch (guard) {
    case Guard::None:
      return std::nullopt;
    case Guard::Editor:
      t = {"el editor no está disponible en nodos semilla", "el editor sólo funciona desde este ordenador (localhost)"};
      break;
    case Guard::Mail:
      t = {"Korvmail no está disponible en nodos semilla", "Korvmail sólo funciona desde este ordenador (localhost)"};
      break;
    case Guard::Apps:
      t = {"no disponible en nodos semilla", "sólo desde este ordenador (localhost)"};
      break;
  }
  // The seed test comes first, so a seed node answers 404 to local and remote callers alike; 403
  // is for a node that has the service but was asked from elsewhere.
  if (n_.cfg().Seed) return fail(404, t.seed);
  if (!isPanelLocal(req)) return fail(403, t.remote);
  return std::nullopt;
}

void Server::routes() {
  // Adapts a member function that answers at once to the Handler signature; async below does the
  // same for member coroutines and passes their awaitable through.
  auto sync = [this](Response (Server::*f)(const Request&)) -> Handler {
    return [this, f](Request& req) { return ready((this->*f)(req)); };
  };
  auto async = [this](asio::awaitable<Response> (Server::*f)(Request&)) -> Handler {
    return [this, f](Request& req) { return (this->*f)(req); };
  };
  // These three go to mux_ without auth because they must work with no session: the page asks for
  // its state, logs in, or logs out with a session that may have expired. Login and logout check
  // the origin themselves.
  mux_.Add("GET /api/sesion/info", sync(&Server::handleSessionInfo));
  mux_.Add("POST /api/sesion", async(&Server::handleLogin));
  mux_.Add("POST /api/sesion/salir", sync(&Server::handleLogout));
  handle("GET /api/sesion/token", [this](Request&) {
    boost::json::object o;
    o["token"] = n_.Token();
    return ready(writeJSON(200, o));
  });
  handle("GET /api/acceso", sync(&Server::handleAccessInfo));
  handle("POST /api/acceso", async(&Server::handleAccessSet));
  handle("POST /api/acceso/desactivar", async(&Server::handleAccessDisable));
  handle("GET /api/estado", sync(&Server::handleStatus));
  handle("POST /api/perfil", sync(&Server::handleProfile));
  handle("GET /api/pares", sync(&Server::handlePeers));
  handle("POST /api/pares/conectar", async(&Server::handleConnect));
  handle("GET /api/ui/tema", sync(&Server::handleThemeGet));
  handle("POST /api/ui/tema", sync(&Server::handleThemeSet));
  handle("GET /api/ws", async(&Server::handleFeed));
  nameRoutes();
  fileRoutes();
  siteRoutes();
  chatRoutes();
  aiRoutes();
  mailRoutes();
}

// Tells the page what to show before anyone has logged in, so it answers without a session. The
// alias, peer id and version are therefore visible to whoever can reach the portal.
Response Server::handleSessionInfo(const Request& req) {
  bool enabled = n_.LoginEnabled();
  boost::json::object o;
  o["login"] = enabled;
  o["has_password"] = enabled;
  o["user_required"] = enabled && !n_.PanelUser().empty();
  o["alias"] = n_.Alias();
  o["peer_id"] = n_.ID().ToBase58();
  o["local"] = isPanelLocal(req);
  o["version"] = node::kVersion;
  o["seed"] = n_.cfg().Seed;
  auto session = sessions_.get(sessionID(req));
  o["logged_in"] = session.has_value();
  // The CSRF token goes out only to a request whose cookie names a live session. This is how a
  // reloaded page gets back the token it first received at login.
  if (session) {
    o["csrf"] = session->csrf;
    o["session_local"] = session->local;
  }
  return writeJSON(200, o);
}

// One password check on the blocking pool, if a slot is free; without one
// the attempt is taken back and nothing is known (nullopt).
asio::awaitable<std::optional<bool>> Server::verify(const std::string& key, const Attempt& attempt,
                                                    const std::string& user, const std::string& password) {
  // Lives in this coroutine's frame, so the place stays taken through the wait on the pool and is
  // freed on every way out.
  VerificationSlot slot(verifying_, opts_.maxVerifications);
  if (!slot.held()) {
    // The password was never looked at, so a busy node must not bring the client closer to being
    // blocked.
    sessions_.refund(key, attempt);
    co_return std::nullopt;
  }
  // The check runs on a pool thread while this coroutine is suspended; afterwards it resumes on
  // its own executor, so the sessions are not touched from the pool.
  bool ok = co_await asio::co_spawn(n_.BlockingPool(), checkLoginOnPool(&n_, user, password), asio::use_awaitable);
  co_return ok;
}

asio::awaitable<Response> Server::handleLogin(Request& req) {
  if (foreignOrigin(req)) co_return fail(403, "origen no permitido");
  std::string user;
  std::string password;
  // An unreadable body or field leaves empty strings instead of ending in 400. A local login with
  // no password set needs no body, and with a password set the empty values go through the normal
  // check.
  if (auto body = decode(req)) {
    user = textField(*body, "usuario").value_or("");
    password = textField(*body, "password").value_or("");
  }
  bool local = isPanelLocal(req);
  std::string key = clientKey(req);
  if (n_.LoginEnabled()) {
    // The attempt is opened before the slow check, so parallel guesses are counted while they
    // still run. It then ends in one of three ways: refunded by verify when no slot was free, left
    // standing after a wrong password, or closed by succeeded.
    Attempt attempt = sessions_.begin(key);
    if (attempt.blocked)
      co_return fail(429, fmt::format("demasiados intentos fallidos; espera {} min", minutesLeft(attempt.retryAfter)));
    std::optional<bool> ok = co_await verify(key, attempt, user, password);
    if (!ok) co_return fail(429, kTooManyAtOnce);
    if (!*ok) {
      co_await pause(kFailPause);
      co_return fail(401, "usuario o contraseña incorrectos");
    }
    sessions_.succeeded(key, attempt);
  } else if (!local) {
    co_return fail(403,
                   "para entrar desde otro dispositivo, activa antes el acceso con contraseña en Ajustes (desde el "
                   "propio ordenador)");
  }
  // Ends the session the browser came with, so a login always continues under a fresh id and
  // leaves no old session behind.
  sessions_.drop(sessionID(req));
  auto [id, session] = sessions_.create(local);
  boost::json::object o;
  o["csrf"] = session.csrf;
  o["peer_id"] = n_.ID().ToBase58();
  o["alias"] = n_.Alias();
  o["local"] = local;
  Response res = writeJSON(200, o);
  setSessionCookie(res, req, id, kSessionCookieMaxAgeSeconds);
  co_return res;
}

// Answers ok even when the cookie names no session, so logging out twice does no harm.
Response Server::handleLogout(const Request& req) {
  if (foreignOrigin(req)) return fail(403, "origen no permitido");
  sessions_.drop(sessionID(req));
  boost::json::object o;
  o["ok"] = true;
  Response res = writeJSON(200, o);
  setSessionCookie(res, req, "", -1);
  return res;
}

Response Server::handleAccessInfo(const Request&) {
  boost::json::object o;
  o["enabled"] = n_.LoginEnabled();
  o["user"] = n_.PanelUser();
  o["min_password"] = kMinPasswordChars;
  return writeJSON(200, o);
}

// With a login enabled, changing it needs the current password; a wrong one
// counts as a failed login.
asio::awaitable<std::optional<Response>> Server::checkCurrentPassword(const Request& req, const std::string& actual) {
  // nullopt means "go on" and a Response is the refusal to send. With no login enabled there is no
  // password to ask for, so the first one can be set freely.
  if (!n_.LoginEnabled()) co_return std::nullopt;
  std::string key = clientKey(req);
  Attempt attempt = sessions_.begin(key);
  if (attempt.blocked) co_return fail(429, "demasiados intentos fallidos; espera unos minutos");
  // The user name comes from the node and not from the request, so the caller proves just the
  // password.
  std::optional<bool> ok = co_await verify(key, attempt, n_.PanelUser(), actual);
  if (!ok) co_return fail(429, kTooManyAtOnce);
  if (!*ok) {
    co_await pause(kFailPause);
    co_return fail(403, "la contraseña actual no es correcta");
  }
  // Uses refund where handleLogin uses succeeded: knowing the password here takes back this one
  // attempt.
  sessions_.refund(key, attempt);  // earlier failures stay
  co_return std::nullopt;
}

asio::awaitable<Response> Server::handleAccessSet(Request& req) {
  auto body = decode(req);
  if (!body) co_return fail(400, body.error().message);
  auto user = textField(*body, "usuario");
  auto password = textField(*body, "password");
  auto actual = textField(*body, "actual");
  if (!user) co_return fail(400, user.error().message);
  if (!password) co_return fail(400, password.error().message);
  if (!actual) co_return fail(400, actual.error().message);
  // The fields are checked before this, so a malformed body costs no login attempt; nothing is
  // changed until it has passed.
  std::optional<Response> refusal = co_await checkCurrentPassword(req, *actual);
  if (refusal) co_return std::move(*refusal);
  // Trimming serves this test alone: a name of blanks is refused, but SetLogin gets the name as it
  // was sent.
  if (util::TrimSpace(*user).empty()) co_return fail(400, "indica un usuario");
  Result<void> set = co_await asio::co_spawn(n_.BlockingPool(), setLoginOnPool(&n_, *user, *password),
                                             asio::use_awaitable);
  if (!set) co_return fail(statusFor(set.error()), set.error().message);
  // Sessions opened under the old login end here. It comes before create, so the session made next
  // is not swept away, and the caller gets its cookie and CSRF token in this answer.
  sessions_.dropAllExcept("");
  auto [id, session] = sessions_.create(true);
  boost::json::object o;
  o["enabled"] = true;
  o["user"] = n_.PanelUser();
  o["csrf"] = session.csrf;
  Response res = writeJSON(200, o);
  setSessionCookie(res, req, id, kSessionCookieMaxAgeSeconds);
  co_return res;
}

asio::awaitable<Response> Server::handleAccessDisable(Request& req) {
  std::string actual;
  // A missing body becomes an empty password. That passes when no login is enabled; otherwise it
  // is checked and counted like any other guess.
  if (auto body = decode(req)) actual = textField(*body, "actual").value_or("");
  std::optional<Response> refusal = co_await checkCurrentPassword(req, actual);
  if (refusal) co_return std::move(*refusal);
  if (auto r = n_.DisableLogin(); !r) co_return fail(statusFor(r.error()), r.error().message);
  boost::json::object o;
  o["enabled"] = false;
  co_return writeJSON(200, o);
}

// Starts from the node's own Info object and sets the portal's counts on top of it.
Response Server::handleStatus(const Request&) {
  boost::json::object o = n_.Info();
  // The file index and the site index are not counted here yet.
  o["groups"] = n_.Chat().GroupCount();
  o["files"] = 0;
  o["sites"] = 0;
  return writeJSON(200, o);
}

Response Server::handleProfile(const Request& req) {
  auto body = decode(req);
  if (!body) return fail(400, body.error().message);
  auto alias = textField(*body, "alias");
  if (!alias) return fail(400, alias.error().message);
  if (auto r = n_.SetProfile(std::string(util::TrimSpace(*alias)), ""); !r)
    return fail(statusFor(r.error()), r.error().message);
  boost::json::object o;
  // Read back from the node, so the page shows the alias in force and not the text it sent.
  o["alias"] = n_.Alias();
  o["has_password"] = n_.HasPassword();
  return writeJSON(200, o);
}

Response Server::handlePeers(const Request&) {
  boost::json::object o;
  o["self"] = n_.ID().ToBase58();
  boost::json::array peers;
  for (const auto& row : n_.Peers()) peers.emplace_back(node::PeerViewToJSON(row));
  o["peers"] = std::move(peers);
  return writeJSON(200, o);
}

asio::awaitable<Response> Server::handleConnect(Request& req) {
  auto body = decode(req);
  if (!body) co_return fail(400, body.error().message);
  auto addr = textField(*body, "addr");
  if (!addr) co_return fail(400, addr.error().message);
  auto ma = p2p::Multiaddr::Parse(util::TrimSpace(*addr));
  if (!ma) co_return fail(400, ma.error().message);
  // An address can parse without naming a peer. The id is required because the connection has to
  // be made to a known peer, not to whoever answers at that address.
  if (!ma->PeerIdPart()) co_return fail(400, "la dirección no termina en /p2p/<id del par>");
  auto connected = co_await n_.ConnectAddr(*ma, kConnectTimeout);
  // Every failure to connect is a 502, a timeout included; statusFor is not used here.
  if (!connected) co_return fail(502, connected.error().message);
  boost::json::object o;
  // Holds the id of the connected peer, not true as in the other answers.
  o["ok"] = connected->ToBase58();
  co_return writeJSON(200, o);
}

Response Server::handleThemeGet(const Request&) {
  boost::json::object o;
  o["theme"] = n_.UITheme();
  return writeJSON(200, o);
}

Response Server::handleThemeSet(const Request& req) {
  auto body = decode(req);
  if (!body) return fail(400, body.error().message);
  auto theme = textField(*body, "theme");
  if (!theme) return fail(400, theme.error().message);
  auto stored = n_.SetUITheme(*theme);
  if (!stored) return fail(statusFor(stored.error()), stored.error().message);
  boost::json::object o;
  // Answers with the value SetUITheme returned, not with the text of the request.
  o["theme"] = *stored;
  return writeJSON(200, o);
}

}  // namespace korvel::portal
