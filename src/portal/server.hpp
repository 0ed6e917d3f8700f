#pragma once
// The portal: one HTTP server on the portal address carrying the browser
// proxy, the site gateway, the JSON API with its access control and the
// embedded panel. Connections are Asio coroutines on the portal's own
// loops (portal/loops.hpp).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "node/node.hpp"
#include "portal/auth.hpp"
#include "portal/loops.hpp"
#include "portal/mux.hpp"
#include "portal/request.hpp"
#include "portal/ui.hpp"

namespace korvel::sites {
struct Published;
}

namespace korvel::portal {

inline constexpr auto kReadHeaderTimeout = std::chrono::seconds(10);
inline constexpr auto kShutdownGrace = std::chrono::seconds(3);

struct ServerOptions {
  // Request headers slower than this end the connection.
  std::chrono::milliseconds headerTimeout = kReadHeaderTimeout;
  // A kept-alive connection waiting this long for its next request is closed.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  // A body that stops arriving for this long ends the request.
  std::chrono::milliseconds bodyStallTimeout = std::chrono::seconds(60);
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxBodyBytes = 16 << 20;
  // Threads carrying connections; 0 picks one per core.
  unsigned loops = 0;
  // Argon2 checks allowed to run at once; more get 429.
  int maxVerifications = 4;
  // How the server sees a client's address. Tests use it to play a client
  // on the LAN while staying on loopback.
  std::function<boost::asio::ip::tcp::endpoint(const boost::asio::ip::tcp::endpoint&)> remoteOf;
};

// What the front door hands to the services that serve sites and the browser
// proxy. An empty hook means "not taken": no request is a proxy request, no
// host names a site. With neither site hook given, the node's gateway serves
// sites.
struct SiteHooks {
  std::function<boost::asio::awaitable<std::optional<Response>>(Request&)> handleProxyRequest;
  std::function<std::optional<std::string>(std::string_view host)> SiteFromHost;
  std::function<boost::asio::awaitable<Response>(Request&, std::string name, std::string path)> ServeSite;
  std::function<Response(const Request&)> servePAC;
};

// Service guards run after the access check.
enum class Guard { None, Editor, Mail, Apps };

class Connection;

class Server {
 public:
  Server(node::Node& n, std::optional<UIFiles> ui, ServerOptions opts = {}, SiteHooks hooks = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket (errors are returned at once), logs the
  // portal address and serves in the background.
  Result<void> ListenAndServe();
  // Stops accepting, lets requests in progress finish within the grace
  // period, then closes whatever is left and waits for it. Live feeds are
  // ended at once. Never call it from the node's threads.
  void Shutdown(std::chrono::milliseconds grace = kShutdownGrace);
  // The bound port (after ListenAndServe).
  unsigned short Port() const { return port_; }

  boost::asio::awaitable<Response> ServeHTTP(Request& req);

  // Registers a route wrapped by the access check (and a service guard).
  void handle(const std::string& pattern, Handler h, Guard guard = Guard::None);
  // The same for a route that reads its body as a stream (req.body), of at
  // most maxBodyBytes. The access check runs before anything of the body is
  // read; a longer body is answered 413 unless the reply has begun.
  void handleStreaming(const std::string& pattern, Handler h, std::uint64_t maxBodyBytes,
                       Guard guard = Guard::None);

  // Used by the connections.
  const ServerOptions& Options() const { return opts_; }
  void connectionEnded(const std::shared_ptr<Connection>& c);

 private:
  friend class Connection;
  // The body limit when this request (its header read) goes to a streaming
  // API route; nothing when its body is to be read whole first.
  std::optional<std::uint64_t> streamingLimit(const Request& req) const;
  bool allowedHost(const Request& req) const;
  bool apiHostOK(const Request& req) const;
  bool isCustomMeshName(std::string_view host) const;
  std::optional<std::string> siteFromHost(std::string_view host) const;
  Response serveUI(const Request& req) const;
  boost::asio::awaitable<Response> servePathGateway(Request& req);
  std::string portalPort() const;

  Handler auth(const std::string& pattern, Handler h, Guard guard);
  std::optional<Response> guardRefusal(Guard guard, const Request& req) const;
  void routes();
  void nameRoutes();  // routes_names.cpp
  void fileRoutes();  // routes_files.cpp
  void siteRoutes();  // routes_sites.cpp
  void chatRoutes();  // routes_chat.cpp
  void aiRoutes();    // routes_ai.cpp
  void mailRoutes();  // routes_mail.cpp
  boost::asio::awaitable<Response> sendMail(Request& req);
  // The rule check and the AI review of a proposed name.
  boost::asio::awaitable<boost::json::object> nameAssistant(std::string name, std::string purpose, std::string model);
  boost::asio::awaitable<Response> publishZip(Request& req);
  boost::asio::awaitable<Response> publishFromJSON(Request& req);
  boost::json::object publishedJSON(const sites::Published& p) const;
  // The gateway address of a site: http://<display name>.localhost:<port>/.
  std::string gatewayURL(std::string_view name) const;
  // The node's site gateway behind the front door.
  SiteHooks gatewayHooks();
  // The browser proxy (proxy.cpp).
  boost::asio::awaitable<std::optional<Response>> handleProxyRequest(Request& req);
  boost::asio::awaitable<Response> tunnel(Request& req, std::string host);
  Response servePACScript(const Request& req);
  std::vector<std::string> pacKnownNames() const;
  // Where this computer's browser reaches the portal as its proxy.
  std::string proxyAddress() const;
  boost::asio::awaitable<std::optional<bool>> verify(const std::string& key, const Attempt& attempt,
                                                     const std::string& user, const std::string& password);

  // Core handlers.
  Response handleSessionInfo(const Request& req);
  boost::asio::awaitable<Response> handleLogin(Request& req);
  Response handleLogout(const Request& req);
  Response handleAccessInfo(const Request& req);
  boost::asio::awaitable<Response> handleAccessSet(Request& req);
  boost::asio::awaitable<Response> handleAccessDisable(Request& req);
  boost::asio::awaitable<std::optional<Response>> checkCurrentPassword(const Request& req, const std::string& actual);
  Response handleStatus(const Request& req);
  Response handleProfile(const Request& req);
  Response handlePeers(const Request& req);
  boost::asio::awaitable<Response> handleConnect(Request& req);
  Response handleThemeGet(const Request& req);
  Response handleThemeSet(const Request& req);
  boost::asio::awaitable<Response> handleFeed(Request& req);

  boost::asio::awaitable<void> acceptLoop();

  node::Node& n_;
  std::optional<UIFiles> ui_;
  ServerOptions opts_;
  SiteHooks hooks_;
  Mux mux_;
  SessionStore sessions_;
  std::atomic<int> verifying_{0};

  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand_;
  unsigned short port_ = 0;
  std::atomic<bool> shuttingDown_{false};

  // Before the connections, whose sockets live on these loops.
  Loops loops_;
  std::mutex connsMu_;
  std::condition_variable connsDone_;
  std::set<std::shared_ptr<Connection>> conns_;
  bool accepting_ = false;
  bool shutDown_ = false;
};

std::unique_ptr<Server> NewServer(node::Node& n, std::optional<UIFiles> ui, ServerOptions opts = {},
                                  SiteHooks hooks = {});

// The reply status of a failed name operation (registering, publishing a
// site): 409 for the two ownership conflicts, 400 for the rest.
unsigned nameErrorStatus(const Error& e);
// 400 with every naming-policy problem of name joined by "; ", or nothing.
std::optional<Response> refusedByPolicy(std::string_view name);

// Shown in the start line: "0.0.0.0:P" as "127.0.0.1:P", others unchanged.
std::string displayAddr(std::string_view addr);

}  // namespace korvel::portal
