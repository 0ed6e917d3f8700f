// The site API: the node's sites, publishing a folder, an uploaded ZIP or a
// local web application, replicas and removal; and the gateway's hooks.
#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>

#include "names/policy.hpp"
#include "portal/multipart.hpp"
#include "portal/server.hpp"
#include "portal/within.hpp"
#include "sites/gateway.hpp"
#include "sites/pages.hpp"
#include "sites/service.hpp"
#include "util/random.hpp"

namespace korvel::portal {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Used for publishing of all three kinds and for replicating a site.
inline constexpr auto kPublishLimit = 10min;
inline constexpr const char* kTimedOut = "se agotó el tiempo de espera";
inline constexpr const char* kNoZip = "falta el archivo .zip";
inline constexpr const char* kNeedSource = "indica una carpeta, un .zip o una app local (proxy)";
inline constexpr const char* kFoldersOnlyHere =
    "publicar carpetas del equipo sólo está permitido desde el propio equipo";
// Size of each read of an upload. The archive passes through one buffer of 262144 bytes, whatever
// its size.
inline constexpr std::size_t kPieceBytes = 256 * 1024;
inline constexpr std::size_t kMaxFieldBytes = 4096;

// An uploaded archive on its way to publication, in the content store's
// temporary folder (whose leftovers the store clears at start); removed when
// done.
struct UploadFile {
  fs::path path;
  // A value of -1 means there is nothing to close. Code that closes the file early must put it
  // back to -1, or the destructor would close a number that may by then belong to another file.
  int fd = -1;
  ~UploadFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Returned through a pointer so that there is a single owner: a copy of the struct would close the
// descriptor and delete the file twice.
Result<std::unique_ptr<UploadFile>> newUpload(const fs::path& storeRoot) {
  auto f = std::make_unique<UploadFile>();
  auto suffix = util::RandHex(12);
  if (!suffix) return std::unexpected(suffix.error());
  auto path = storeRoot / "tmp" / ("in-zip-" + *suffix);
  // O_EXCL makes the call fail if the name exists, so an upload cannot write over another one.
  // Mode 0600 keeps other users of the machine from reading it.
  f->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (f->fd < 0) return Fail("no se pudo guardar el .zip: " + std::string(std::strerror(errno)), ErrorKind::Internal);
  // Set after the open has succeeded. If the open failed because the file existed, the destructor
  // must not delete a file that this upload did not create.
  f->path = path;
  return f;
}

// One write may take less than it was given, so the loop goes on with the rest: if 100000 of
// 262144 bytes are taken, the next call gets 162144. An empty view succeeds without writing.
Result<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal can interrupt the call before it writes anything; that is no failure, and the same
    // bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero is treated as an error as well, since without progress the loop would not end.
    if (n <= 0) return Fail("no se pudo guardar el .zip: " + std::string(std::strerror(errno)), ErrorKind::Internal);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A small form value, whole.
asio::awaitable<Result<std::string>> readField(MultipartReader& parts) {
  std::string value;
  std::vector<char> piece(kMaxFieldBytes);
  while (true) {
    auto n = co_await parts.ReadPart(piece);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return value;
    value.append(piece.data(), *n);
    // Tested after the append, so the value can reach 8192 bytes for a moment before it is
    // refused. Exactly 4096 is accepted.
    if (value.size() > kMaxFieldBytes) co_return Fail("campo del formulario demasiado largo");
  }
}

// The body of a streamed route read whole, up to the JSON limit, so that
// decode reads it as for any other route.
asio::awaitable<Result<void>> readWholeBody(Request& req) {
  std::vector<char> piece(64 * 1024);
  while (true) {
    auto n = co_await req.body.Read(piece);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return Result<void>();
    // Bytes are added to the message's own body, which decode reads afterwards; this must
    // therefore finish before decode is called.
    req.msg.body().append(piece.data(), *n);
    if (req.msg.body().size() > kMaxDecodeBytes) co_return Fail(std::string(kBodyTooLarge));
  }
}

}  // namespace

// Both ways of publishing answer with this, so the client reads the same shape for a ZIP, a folder
// and a local application.
json::object Server::publishedJSON(const sites::Published& p) const {
  json::object o;
  o["site"] = sites::ToJSON(p.site);
  o["record"] = names::ToJSON(p.record);
  o["url"] = gatewayURL(p.site.Name);
  return o;
}

std::string Server::gatewayURL(std::string_view name) const {
  std::string port = portalPort();
  return "http://" + names::DisplayFQDN(name) + ".localhost" + (port.empty() ? "" : ":" + port) + "/";
}

asio::awaitable<Response> Server::publishZip(Request& req) {
  auto boundary = BoundaryOf(req.Header("Content-Type"));
  if (!boundary) co_return fail(400, boundary.error().message);
  MultipartReader parts(req.body, *boundary);
  std::string name;
  // Empty until a ZIP part arrives. From then on any return from this function closes and deletes
  // the temporary file.
  std::unique_ptr<UploadFile> zip;
  std::vector<char> piece(kPieceBytes);
  while (true) {
    auto next = co_await parts.Next();
    if (!next) co_return fail(400, next.error().message);
    if (!*next) break;
    // The parts may come in any order, so the name is just stored here and judged after the loop,
    // when it is sure to have been read if it was sent.
    if ((*next)->name == "name") {
      auto value = co_await readField(parts);
      if (!value) co_return fail(400, value.error().message);
      name = std::move(*value);
    } else if ((*next)->name == "zip" && !zip) {
      // The first ZIP part is the one used. A second one fails the condition above and is passed
      // over, as are parts with other names.
      auto made = newUpload(n_.Content().Root());
      // Trouble in storing the file is the node's own and gives 500, while a form that cannot be
      // read gives 400.
      if (!made) co_return fail(500, made.error().message);
      zip = std::move(*made);
      while (true) {
        auto n = co_await parts.ReadPart(piece);
        if (!n) co_return fail(400, n.error().message);
        if (*n == 0) break;
        auto wrote = writeAll(zip->fd, std::string_view(piece.data(), *n));
        if (!wrote) co_return fail(500, wrote.error().message);
      }
    }
  }
  if (auto refused = refusedByPolicy(name)) co_return std::move(*refused);
  if (!zip) co_return fail(400, kNoZip);
  ::close(std::exchange(zip->fd, -1));
  // The descriptor has been closed and set to -1, and the service opens the archive by its path.
  // The file must exist until this returns, which zip ensures by living to the end of the
  // function.
  auto published = co_await within(n_.Sites().PublishSiteZip(name, zip->path), kPublishLimit, kTimedOut);
  if (!published) co_return fail(nameErrorStatus(published.error()), published.error().message);
  co_return writeJSON(201, publishedJSON(*published));
}

asio::awaitable<Response> Server::publishFromJSON(Request& req) {
  auto whole = co_await readWholeBody(req);
  if (!whole) co_return fail(req.body.LimitExceeded() ? 413 : 400, whole.error().message);
  auto body = decode(req);
  if (!body) co_return fail(400, body.error().message);
  auto name = textField(*body, "name");
  auto dir = textField(*body, "dir");
  auto proxy = textField(*body, "proxy");
  if (!name || !dir || !proxy) co_return fail(400, "cuerpo JSON inválido");
  if (auto refused = refusedByPolicy(*name)) co_return std::move(*refused);
  Result<sites::Published> published;
  // A proxy address takes precedence: if both are sent, the folder is ignored.
  if (!proxy->empty()) {
    published = co_await within(n_.Sites().PublishProxy(*name, *proxy), kPublishLimit, kTimedOut);
  } else if (!dir->empty()) {
    // Asked for in this branch alone, because the path refers to the disk of the node's own
    // machine and someone at another computer should not choose what is read from it.
    if (!isPanelLocal(req)) co_return fail(403, kFoldersOnlyHere);
    published = co_await within(n_.Sites().PublishSiteDir(*name, *dir), kPublishLimit, kTimedOut);
  } else {
    co_return fail(400, kNeedSource);
  }
  if (!published) co_return fail(nameErrorStatus(published.error()), published.error().message);
  co_return writeJSON(201, publishedJSON(*published));
}

void Server::siteRoutes() {
  handle("GET /api/webs", [this](Request&) -> asio::awaitable<Response> {
    json::array list;
    for (const auto& s : n_.Sites().Sites()) list.push_back(sites::ToJSON(s));
    json::object o;
    o["sites"] = std::move(list);
    // Sent so the page can build the sites' addresses, as gatewayURL does here.
    o["gateway_port"] = portalPort();
    co_return writeJSON(200, o);
  });

  // A ZIP upload streams to a temporary file; a JSON body is read whole.
  handleStreaming(
      "POST /api/webs",
      [this](Request& req) -> asio::awaitable<Response> {
        // The content type decides who reads the body. It can be consumed once, so the choice is
        // made from the header, before any byte is read. The size cap of the route applies to both
        // ways.
        if (req.Header("Content-Type").starts_with("multipart/")) co_return co_await publishZip(req);
        co_return co_await publishFromJSON(req);
      },
      sites::kMaxZipBytes);

  handle("POST /api/webs/replicar", [this](Request& req) -> asio::awaitable<Response> {
    auto body = decode(req);
    if (!body) co_return fail(400, body.error().message);
    auto name = textField(*body, "name");
    if (!name) co_return fail(400, name.error().message);
    auto pinned = co_await within(n_.Sites().PinSite(*name), kPublishLimit, kTimedOut);
    // A failed or late replication is reported as 502, unlike publishing, where the error is
    // mapped to 400 or 409.
    if (!pinned) co_return fail(502, pinned.error().message);
    co_return writeJSON(200, sites::ToJSON(*pinned));
  });

  handle("DELETE /api/webs/{name}", [this](Request& req) -> asio::awaitable<Response> {
    n_.Sites().RemoveSite(req.Param("name"));
    json::object o;
    o["ok"] = true;
    co_return writeJSON(200, o);
  });
}

// Gives the server's site handling to the gateway as two functions: one finds the site that a host
// name refers to, the other serves a path of it.
SiteHooks Server::gatewayHooks() {
  SiteHooks hooks;
  hooks.SiteFromHost = [](std::string_view host) { return sites::SiteFromHost(host); };
  // Captures the server, so these hooks must not be called after it is destroyed. The name and the
  // path arrive by value and are moved on, which leaves no reference to the caller's strings.
  hooks.ServeSite = [this](Request& req, std::string name, std::string path) {
    return n_.Gateway().ServeSite(req, std::move(name), std::move(path));
  };
  return hooks;
}

}  // namespace korvel::portal
