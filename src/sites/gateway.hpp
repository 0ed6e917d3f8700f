#pragma once
// The site gateway: answers a browser's request for a mesh site through the
// portal. A static site is served from its manifest (blobs fetched from
// peers when missing), a local web application is reached directly or
// through the node that serves it, and whatever cannot be reached gives the
// offline page.
#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cas/files.hpp"
#include "names/service.hpp"
#include "portal/request.hpp"
#include "portal/ui.hpp"
#include "service/context.hpp"
#include "sites/service.hpp"

namespace korvel::sites {

inline constexpr auto kResolveLimit = std::chrono::seconds(90);

// The small files of sites lately served, kept in memory: content never
// changes under its hash, so a page view of a popular file costs no disk
// access at all.
class SmallBlobs {
 public:
  static constexpr std::uint64_t kMaxBytesEach = 64 * 1024;
  static constexpr std::uint64_t kMaxBytes = 32 << 20;

  // A kept file, or NotFound.
  Result<portal::FileSource> Find(const std::string& hash);
  // The blob as a source, kept in memory when it is small.
  Result<portal::FileSource> Keep(const std::string& hash, const cas::BlobFile& blob);

 private:
  static portal::FileSource sourceOf(std::shared_ptr<const std::string> bytes);
  using Entry = std::pair<std::string, std::shared_ptr<const std::string>>;
  std::mutex mu_;
  std::list<Entry> lru_;                                                 // guarded by mu_; newest first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;  // guarded by mu_
  std::uint64_t bytes_ = 0;                                              // guarded by mu_
};

class Gateway {
 public:
  Gateway(service::Context& ctx, names::Service& names, cas::Files& files, Service& sites)
      : ctx_(ctx), names_(names), files_(files), sites_(sites) {}

  // name is normalised; path is the URL path within the site as sent
  // (percent-encoded, with or without its leading "/").
  boost::asio::awaitable<portal::Response> ServeSite(portal::Request& req, std::string name, std::string path);

 private:
  boost::asio::awaitable<portal::Response> serveStatic(portal::Request& req, const names::Record& record,
                                                       std::string path);
  boost::asio::awaitable<portal::Response> serveProxy(portal::Request& req, const names::Record& record,
                                                      std::string path);
  boost::asio::awaitable<portal::Response> proxyLocal(portal::Request& req, const names::Record& record,
                                                      std::string path);
  boost::asio::awaitable<portal::Response> proxyRemote(portal::Request& req, const names::Record& record,
                                                       p2p::PeerId host, std::string path);

  service::Context& ctx_;
  names::Service& names_;
  cas::Files& files_;
  Service& sites_;
  SmallBlobs small_;
};

// Where a request for path (percent-encoded, "/" first) and rawQuery goes in
// the application at app: under app's base path, with every spelling of ".."
// resolved so that nothing climbs out of it, and the queries of both combined.
std::string AppTarget(boost::urls::url_view app, std::string_view path, std::string_view rawQuery);

// "/" + path cleaned lexically, percent-decoding undone, without its leading
// "/": the root is "", "a/../b" is "b", nothing climbs above the root.
std::string cleanRequestPath(std::string_view path);

}  // namespace korvel::sites
