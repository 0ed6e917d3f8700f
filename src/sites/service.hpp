#pragma once
// Web sites: publishing a folder, a ZIP or a local web application under an
// own name, the site index ("webs.json"), replicas of other nodes' static
// sites, the demonstration site of a new web domain, and the two protocols a
// node serves for sites (the list of what it serves, and HTTP forwarded to a
// local application).
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cas/files.hpp"
#include "names/record.hpp"
#include "names/service.hpp"
#include "service/context.hpp"
#include "sites/import.hpp"
#include "sites/manifest.hpp"

namespace korvel::sites {

inline constexpr const char* kSitesFile = "webs.json";
inline constexpr const char* kWorkDir = "sitios";
inline constexpr const char* kWebProtocol = service::protocol::kWeb;
inline constexpr const char* kHTTPProtocol = service::protocol::kHTTP;
// An uploaded ZIP is read up to this much.
inline constexpr std::uint64_t kMaxZipBytes = std::uint64_t{1} << 30;
inline constexpr std::size_t kFrameLimitBytes = 4096;

inline constexpr const char* kOnlyStatic = "sólo se pueden replicar webs estáticas";
inline constexpr const char* kSeedsHostNoSites = "las semillas no alojan webs";
inline constexpr const char* kBadProxyTarget = "destino inválido: usa http://127.0.0.1:PUERTO";
inline constexpr const char* kCorruptManifest = "manifiesto corrupto";
inline constexpr const char* kNotOwnDomain = "sólo puedes crear buzones de dominios que posea este nodo";

// One entry of the site index, also the JSON of the portal API.
struct Site {
  std::string Name;
  std::string Kind;      // "web" or "proxy"
  std::string Manifest;  // static sites
  bool Local = false;    // published by this node
  bool Pinned = false;   // content kept and announced by this node
  std::string Proxy;     // proxy sites: the application's base URL
  std::string Source;    // the published folder, or "zip"
  std::int64_t Files = 0;
  std::int64_t Size = 0;
  std::int64_t Updated = 0;
  friend bool operator==(const Site&, const Site&) = default;
};
boost::json::object ToJSON(const Site& s);
Result<Site> SiteFromJSON(const boost::json::value& v);

struct Published {
  Site site;
  names::Record record;
};

// A manifest ready for viewing, and the peers it came from (empty when it
// was already here).
struct LoadedManifest {
  std::shared_ptr<const Manifest> manifest;
  std::vector<p2p::PeerId> candidates;
};

class Service {
 public:
  // Loads the index from dataDir (a missing or unreadable one is empty).
  // Nothing touches the network.
  static std::unique_ptr<Service> Open(service::Context& ctx, names::Service& names, cas::Files& files,
                                       const std::filesystem::path& dataDir, bool seed);

  // Serves the site list and the forwarding protocol.
  void Start();

  // Every entry, by name.
  std::vector<Site> Sites() const;
  std::optional<Site> Find(std::string_view name) const;
  // Manifests this node publishes or keeps, announced with the shared files.
  std::vector<std::string> manifests() const;
  // Names of the sites published here, for presence.
  std::vector<std::string> LocalNames() const;

  boost::asio::awaitable<Result<Published>> PublishSiteDir(std::string name, std::filesystem::path folder);
  // zipFile is the uploaded archive on disk.
  boost::asio::awaitable<Result<Published>> PublishSiteZip(std::string name, std::filesystem::path zipFile);
  boost::asio::awaitable<Result<Published>> PublishProxy(std::string name, std::string url);
  // A web domain with its demonstration site (or the page already there).
  boost::asio::awaitable<Result<Published>> RegisterWebDomain(std::string name);
  // Stops serving a site; its name and content stay.
  void RemoveSite(std::string_view name);
  // Gives up an own name: its record leaves the store, then its site stops
  // being served. The last record stays valid elsewhere until it expires.
  Result<void> DeleteDomain(std::string_view name);
  // Keeps and announces every file of another node's static site.
  boost::asio::awaitable<Result<Site>> PinSite(std::string name);

  // The manifest a "web" record names, fetched from peers when missing; the
  // index remembers it.
  boost::asio::awaitable<Result<LoadedManifest>> loadManifest(const names::Record& record);
  // The record's Host as a hint, when it is a peer other than this node.
  std::vector<p2p::PeerId> siteHints(const names::Record& record) const;

  // The editor's folder of a site ("sitios/<name>", 0700), created on demand.
  Result<std::filesystem::path> siteWorkDir(std::string_view name) const;
  // Writes the demonstration page into the site's folder unless it has an
  // index.html; true when it wrote it.
  Result<bool> ensureDemoSite(std::string_view name) const;


 private:
  Service(service::Context& ctx, names::Service& names, cas::Files& files, std::filesystem::path dataDir, bool seed);

  Result<std::pair<std::string, std::int64_t>> storeManifest(const std::string& name,
                                                             const std::map<std::string, ManifestFile>& files);
  boost::asio::awaitable<Result<Published>> finishSite(std::string name, std::map<std::string, ManifestFile> files,
                                                       std::string source);
  boost::asio::awaitable<Result<Published>> publishImported(
      std::string name, std::string source, std::function<Result<std::map<std::string, ManifestFile>>()> import);
  void put(Site s);
  void saveLocked() const;
  boost::asio::awaitable<void> handleWeb(service::Inbound& in);
  boost::asio::awaitable<void> handleHTTP(service::Inbound& in);

  service::Context& ctx_;
  names::Service& names_;
  cas::Files& files_;
  const std::filesystem::path dataDir_;
  const bool seed_;

  mutable std::mutex mu_;
  std::map<std::string, Site, std::less<>> sites_;  // guarded by mu_

  // Manifests never change under their hash, so the ones read lately are
  // kept parsed: a page view then costs no manifest read.
  // A manifest kept parsed, or nothing.
  std::shared_ptr<const Manifest> cached(const std::string& hash);
  // Reads, parses and keeps a manifest of the store.
  Result<std::shared_ptr<const Manifest>> readManifest(const std::string& hash);
  std::mutex cacheMu_;
  struct CachedManifest {
    std::string hash;
    std::shared_ptr<const Manifest> manifest;
    std::size_t bytes = 0;  // of its stored form
  };
  std::list<CachedManifest> cache_;  // guarded by cacheMu_; newest first
  std::size_t cacheBytes_ = 0;       // guarded by cacheMu_
};

}  // namespace korvel::sites
