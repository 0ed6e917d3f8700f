/*
 * Answers HTTP requests for registered names. ServeSite finds the name's record and, by its kind,
 * serves a file of a static site, forwards the request to an application, or shows a short page or
 * text. Static files go from manifest to blob, looked for in memory, then in the local store, then
 * at peers. Proxied requests go straight to the application when this node hosts it, otherwise
 * over a stream to the hosting node, with one deadline covering both the exchange and the body
 * written later. Paths are cleaned of dot segments before they select a file or reach an
 * application.
 */
#include "sites/gateway.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstring>
#include <vector>

#include "names/policy.hpp"
#include "portal/ui.hpp"
#include "portal/within.hpp"
#include "sites/http_relay.hpp"
#include "sites/pages.hpp"
#include "util/strings.hpp"

#include <fmt/format.h>

namespace korvel::sites {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr const char* kHostHeader = "X-Korvel-Host";
constexpr const char* kNoLongerServed = "este nodo ya no sirve la aplicación";
constexpr const char* kExchangeTimedOut = "deadline: la app no respondió a tiempo";

// Splits a path into its segments, "." dropped and ".." climbing (never above
// the root); `dots` tells whether a segment is "." or "..".
template <class Dots>
std::vector<std::string> cleanSegments(std::string_view path, Dots dots) {
  // Empty segments are dropped too, so "/a//./b/../c" gives "a", "c". Climbing from an empty list
  // does nothing, which is what holds the result at the root.
  std::vector<std::string> kept;
  std::size_t start = 0;
  // The bound includes path.size(), where substr still gives a valid empty segment. After the last
  // segment start is size + 1 and the loop ends.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    int d = dots(seg);
    if (d == 2) {
      if (!kept.empty()) kept.pop_back();
    } else if (d == 0 && !seg.empty()) {
      kept.emplace_back(seg);
    }
    start = end + 1;
  }
  return kept;
}

std::string joinSegments(const std::vector<std::string>& segs) {
  std::string out;
  for (const auto& s : segs) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// A request path still percent-encoded, cleaned of "." and ".." segments in
// any spelling ("%2e%2e" too), so it cannot climb out of an application's
// base path; a trailing "/" is kept, as applications tell "/a/" from "/a".
std::string cleanRawPath(std::string_view raw) {
  auto segs = cleanSegments(raw, [](std::string_view seg) {
    // Only the copy used for the comparison is lower-cased and has its dots decoded, so ".%2E"
    // counts as "..". The segment that is kept retains its original spelling and encoding.
    std::string s = util::ToLowerASCII(seg);
    std::string plain;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s.compare(i, 3, "%2e") == 0) {
        plain += '.';
        i += 2;
      } else {
        plain += s[i];
      }
    }
    return plain == "." ? 1 : plain == ".." ? 2 : 0;
  });
  // For example "/a/%2E%2e/b/" becomes "/b/". The size check below keeps a bare root from turning
  // into "//".
  std::string out = fmt::format("/{}", joinSegments(segs));
  if (raw.ends_with('/') && out.size() > 1) out += '/';
  return out;
}

// What every gateway answer carries once the name is resolved.
void markHost(portal::Response& res, const names::Record& record) { res.msg.set(kHostHeader, record.Host); }

// The answer's body gets the rest of the exchange's time limit: an
// application or a peer that trickles forever is cut off.
void limitBody(portal::Response& res, std::chrono::steady_clock::time_point deadline) {
  if (!res.writeBody) return;
  // The old writer is moved into the new one, which calls it as inner. The time left is computed
  // when the body starts to be written, so time spent before that counts against the same
  // deadline.
  res.writeBody = [inner = std::move(res.writeBody), deadline](portal::BodyWriter& out) -> asio::awaitable<Result<void>> {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return Fail(kExchangeTimedOut, ErrorKind::Timeout);
    std::string timedOut = kExchangeTimedOut;
    co_return co_await portal::within(inner(out), left, timedOut, ErrorKind::Timeout);
  };
}

}  // namespace

Result<portal::FileSource> SmallBlobs::Find(const std::string& hash) {
  std::lock_guard lock(mu_);
  auto it = index_.find(hash);
  if (it == index_.end()) return Fail("", ErrorKind::NotFound);
  // Moves the entry to the front as the most recently used. Splicing within a list keeps iterators
  // valid, so index_ needs no update.
  lru_.splice(lru_.begin(), lru_, it->second);
  return sourceOf(it->second->second);
}

Result<portal::FileSource> SmallBlobs::Keep(const std::string& hash, const cas::BlobFile& blob) {
  // Large blobs bypass the cache and are read through a duplicate of the descriptor, so the caller
  // may let go of its BlobFile afterwards.
  if (blob.size() > kMaxBytesEach) return portal::FileSourceFromFd(blob.fd(), blob.size());
  auto whole = blob.ReadAll();
  if (!whole) return std::unexpected(whole.error());
  if (whole->size() != blob.size()) return Fail("el bloque terminó antes de lo esperado", ErrorKind::Internal);
  auto kept = std::make_shared<const std::string>(std::move(*whole));
  std::lock_guard lock(mu_);
  // The blob was read without the lock, so another thread may have stored the same hash meanwhile.
  // Then the existing entry stays, bytes_ isn't counted twice, and this caller is served from its
  // own copy.
  if (!index_.contains(hash)) {
    lru_.emplace_front(hash, kept);
    index_[hash] = lru_.begin();
    bytes_ += kept->size();
    // Evicts from the least recently used end until the total fits. The index entry goes first
    // because its key is read from the list node about to be popped. Sources already handed out
    // share ownership of their bytes, so eviction doesn't disturb a reply in progress.
    while (bytes_ > kMaxBytes) {
      bytes_ -= lru_.back().second->size();
      index_.erase(lru_.back().first);
      lru_.pop_back();
    }
  }
  return sourceOf(kept);
}

portal::FileSource SmallBlobs::sourceOf(std::shared_ptr<const std::string> bytes) {
  portal::FileSource source;
  source.size = bytes->size();
  // The captured shared_ptr keeps the bytes alive as long as the source does.
  source.readAt = [bytes](std::uint64_t offset, std::span<std::uint8_t> into) -> Result<std::size_t> {
    // This check must come before the subtraction below, which would wrap around for an offset
    // past the end. With 10 bytes, offset 8 and room for 4, the read gives 2.
    if (offset >= bytes->size()) return std::size_t{0};
    std::size_t n = std::min<std::size_t>(into.size(), bytes->size() - static_cast<std::size_t>(offset));
    std::memcpy(into.data(), bytes->data() + offset, n);
    return n;
  };
  return source;
}

// Joins the application's base path and query with those of the request. A base of "/app/?k=1",
// path "/x/../y" and query "a=2" give "/app/y?k=1&a=2". The base loses its trailing slashes
// because the cleaned path begins with one, and cleaning the path before joining keeps ".." from
// consuming the base.
std::string AppTarget(boost::urls::url_view app, std::string_view path, std::string_view rawQuery) {
  std::string base(app.encoded_path());
  while (base.ends_with('/')) base.pop_back();
  std::string target = base + cleanRawPath(path);
  std::string query(app.encoded_query());
  if (!rawQuery.empty()) query = query.empty() ? std::string(rawQuery) : fmt::format("{}&{}", query, rawQuery);
  if (!query.empty()) target = fmt::format("{}?{}", target, query);
  return target;
}

// Gives the form used as a manifest key: decoded, with no leading or trailing slash, and empty for
// the root. Decoding happens once and before splitting, so "a%2Fb" becomes two segments and an
// encoded ".." climbs like a plain one. A path with invalid percent-encoding is used undecoded.
std::string cleanRequestPath(std::string_view path) {
  std::string decoded(path);
  if (auto pct = boost::urls::make_pct_string_view(path)) decoded = pct->decode();
  auto segs = cleanSegments(decoded, [](std::string_view seg) { return seg == "." ? 1 : seg == ".." ? 2 : 0; });
  return joinSegments(segs);
}

asio::awaitable<portal::Response> Gateway::ServeSite(portal::Request& req, std::string name, std::string path) {
  // A name the store knows answers at once; only the network gets a limit.
  std::shared_ptr<const names::Record> record = names_.store().Get(name);
  if (!record) {
    std::string timedOut = "deadline: la resolución del nombre tardó demasiado";
    auto resolved = co_await portal::within(names_.Resolve(name), kResolveLimit, timedOut, ErrorKind::Timeout);
    const std::string display = names::DisplayFQDN(name);
    // Only a failure that maps to 504 gets the offline page; other resolution failures are
    // answered as an unknown name.
    if (!resolved && offlineCode(&resolved.error()) == 504) co_return offlinePage(req, display, &resolved.error());
    if (!resolved)
      co_return errorPage(404, "Dominio no encontrado",
                          display + " no está registrado en la red Korvel (o ningún nodo conectado lo conoce todavía).");
    record = std::make_shared<const names::Record>(std::move(*resolved));
  }
  portal::Response res;
  if (record->Kind == names::kKindWeb) {
    res = co_await serveStatic(req, *record, std::move(path));
  } else if (record->Kind == names::kKindNode) {
    res = errorPage(200, names::DisplayFQDN(name),
                    "Este nombre apunta al nodo " + record->Target +
                        ". Ábrelo en el portal para chatear o ver sus archivos.");
  } else if (record->Kind == names::kKindProxy) {
    res = co_await serveProxy(req, *record, std::move(path));
  } else {
    res = portal::Response();
    res.msg.result(200);
    res.msg.set(http::field::content_type, "text/plain; charset=utf-8");
    res.msg.body() = record->Target;
  }
  // All record kinds pass through here, error pages of the serving methods included. The early
  // returns above have no record to name.
  markHost(res, *record);
  co_return res;
}

// Tries the path itself, then its index.html, then the path with ".html", and finally the site's
// own 404.html.
asio::awaitable<portal::Response> Gateway::serveStatic(portal::Request& req, const names::Record& record,
                                                       std::string path) {
  const auto display = [&] { return names::DisplayFQDN(record.Name); };
  auto loaded = co_await sites_.loadManifest(record);
  if (!loaded) co_return offlinePage(req, display(), &loaded.error());
  const auto& files = loaded->manifest->Files;

  std::string p = cleanRequestPath(path);
  auto found = files.find(p);
  if (found == files.end()) {
    std::string index = p.empty() ? "index.html" : p + "/index.html";
    if (auto it = files.find(index); it != files.end()) {
      // A folder asked for without its slash is redirected, so that relative links in its index
      // resolve inside the folder: "docs" moves to "docs/". The slash is looked for in req.path
      // because p has already lost it.
      if (!p.empty() && !req.path.ends_with('/')) {
        portal::Response moved;
        moved.msg.result(http::status::moved_permanently);
        moved.msg.set(http::field::location, req.path + "/");
        co_return moved;
      }
      found = it;
    } else if (!p.empty()) {
      found = files.find(p + ".html");
    }
  }
  unsigned status = 200;
  if (found == files.end()) {
    found = files.find("404.html");
    if (found == files.end())
      co_return errorPage(404, "Página no encontrada", fmt::format("/{} no existe en {}", p, display()));
    status = 404;
  }
  // The manifest stays alive in loaded for the whole request.
  const ManifestFile& file = found->second;

  Result<portal::FileSource> source = small_.Find(file.Hash);
  if (!source) {
    auto& store = files_.store();
    auto blob = store.OpenBlob(file.Hash);
    // Only a blob absent from the store is fetched from peers; other open errors fall through to
    // the 500 below. After a fetch the blob is opened from the store again, so both cases continue
    // alike.
    if (!blob && blob.error().kind == ErrorKind::NotFound) {
      // The candidates that came with the manifest are tried first, and a search for peers runs
      // only when there are none. Moving them out leaves the manifest, and so the file reference,
      // intact.
      std::vector<p2p::PeerId> peers = std::move(loaded->candidates);
      if (peers.empty()) peers = co_await files_.candidates(record.Target, sites_.siteHints(record));
      auto fetched = co_await files_.fetchAny(file.Hash, std::move(peers));
      if (!fetched) co_return offlinePage(req, display(), &fetched.error());
      blob = store.OpenBlob(file.Hash);
    }
    source = blob ? small_.Keep(file.Hash, *blob) : std::unexpected(blob.error());
  }
  if (!source) co_return errorPage(500, "Error", source.error().message);

  std::string etag = fmt::format("\"{}\"", file.Hash);
  portal::Response res;
  if (status == 200) {
    res = portal::ServeFileStream(req, std::move(*source), file.Mime, etag);
  } else {
    // The whole "404.html", as the site wrote it, whatever the request's
    // ranges and validators.
    portal::Request whole;
    whole.msg.method(http::verb::get);
    res = portal::ServeFileStream(whole, std::move(*source), file.Mime, "");
    res.msg.result(404);
    // This reply ignores ranges, so it must not advertise them.
    res.msg.erase(http::field::accept_ranges);
  }
  res.msg.set(http::field::etag, etag);
  res.msg.set(http::field::cache_control, "public, max-age=60");
  res.msg.set("X-Content-Type-Options", "nosniff");
  co_return res;
}

asio::awaitable<portal::Response> Gateway::serveProxy(portal::Request& req, const names::Record& record,
                                                      std::string path) {
  if (req.msg.method() == http::verb::connect) co_return errorPage(405, "Método no permitido", "CONNECT");
  // path' is "/" + the path without its own leading "/", cleaned so that no
  // spelling of ".." leaves the application's base path.
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::string cleaned = cleanRawPath(fmt::format("/{}", rest));
  // A record naming this node as host is served directly, without opening a stream to itself.
  if (record.Host == ctx_.ID().ToBase58()) co_return co_await proxyLocal(req, record, std::move(cleaned));
  auto host = p2p::PeerId::Parse(record.Host);
  if (!host) co_return errorPage(502, "Registro inválido", "host inválido");
  co_return co_await proxyRemote(req, record, *host, std::move(cleaned));
}

asio::awaitable<portal::Response> Gateway::proxyLocal(portal::Request& req, const names::Record& record,
                                                      std::string path) {
  const std::string display = names::DisplayFQDN(record.Name);
  auto site = sites_.Find(record.Name);
  // The record can outlive the local site, or the site may have no proxy target, so both are
  // answered as no longer served.
  if (!site || site->Proxy.empty()) {
    Error gone{kNoLongerServed, ErrorKind::Unavailable};
    co_return offlinePage(req, display, &gone);
  }
  auto app = boost::urls::parse_absolute_uri(site->Proxy);
  if (!app) {
    Error bad{kBadProxyTarget, ErrorKind::Invalid};
    co_return offlinePage(req, display, &bad);
  }
  // Works on a copy, since req is still needed below for its query, its remote address and the
  // offline page.
  HTTPRequest out = req.msg;
  out.target(AppTarget(*app, path, req.rawQuery));
  out.set(http::field::host, app->encoded_host_and_port());
  std::string client = req.remote.address().to_string();
  auto prior = out.find("X-Forwarded-For");
  // The client's address is appended to an existing list, so "a" becomes "a, client".
  std::string forwarded = prior == out.end() ? client : std::string(prior->value()) + ", " + client;
  out.set("X-Forwarded-For", forwarded);
  // Taken before forwarding, so the body gets only what the wait for the response leaves of
  // kForwardTimeout.
  const auto deadline = std::chrono::steady_clock::now() + kForwardTimeout;
  auto res = co_await ForwardToApp(*app, std::move(out), kForwardTimeout);
  if (!res) co_return offlinePage(req, display, &res.error());
  limitBody(*res, deadline);
  co_return std::move(*res);
}

asio::awaitable<portal::Response> Gateway::proxyRemote(portal::Request& req, const names::Record& record,
                                                       p2p::PeerId host, std::string path) {
  const std::string display = names::DisplayFQDN(record.Name);
  const auto deadline = std::chrono::steady_clock::now() + kForwardTimeout;
  std::string protocol = kHTTPProtocol;
  auto opened = co_await ctx_.OpenStream(host, protocol, kForwardTimeout);
  if (!opened) co_return offlinePage(req, display, &opened.error());
  p2p::ByteStreamPtr stream = std::move(*opened);

  // Captures by reference, which holds because the coroutine is awaited within this function,
  // while exchange and the locals it uses are still alive.
  auto exchange = [&]() -> asio::awaitable<Result<portal::Response>> {
    json::object hello;
    hello["name"] = record.Name;
    // The frame with the name goes first, as it tells the host which application the HTTP request
    // that follows on the same stream is for.
    auto sent = co_await service::writeMsg(*stream, hello);
    if (!sent) co_return std::unexpected(sent.error());
    HTTPRequest out = req.msg;
    std::string target = path;
    if (!req.rawQuery.empty()) target = fmt::format("{}?{}", target, req.rawQuery);
    out.target(target);
    out.set(http::field::host, display);
    // The visitor's credentials are not sent to another node.
    out.erase(http::field::authorization);
    out.erase(http::field::cookie);
    auto wrote = co_await WriteRequest(*stream, std::move(out));
    if (!wrote) co_return std::unexpected(wrote.error());
    // Closing only the write side marks the end of the request while the response can still be
    // read.
    const auto closed = co_await stream->CloseWrite();
    if (closed) co_return Fail("no se pudo enviar la petición: " + closed.message(), ErrorKind::Unavailable);
    // Ownership of the stream is given up here, so nothing later in this function may use it.
    co_return co_await ReadResponse(std::move(stream));
  };
  // Opening the stream has already used part of the limit. The exchange gets the rest, and
  // limitBody then applies the same deadline to the body.
  auto left = deadline - std::chrono::steady_clock::now();
  std::string timedOut = kExchangeTimedOut;
  auto res = co_await portal::within(exchange(), left, timedOut, ErrorKind::Timeout);
  if (!res) co_return offlinePage(req, display, &res.error());
  limitBody(*res, deadline);
  co_return std::move(*res);
}

}  // namespace korvel::sites
