/*
 * Keeps a node's index of web sites in memory and in a state file, and publishes, views,
 * replicates and serves what it names. Folders and ZIPs share one path: import the files, store a
 * manifest, register the name, then write the index entry; a proxy site has no content steps and
 * keeps a URL instead. loadManifest records other nodes' sites, and PinSite builds on it to fetch
 * their files. mu_ guards the index and cacheMu_ the parsed manifests; neither is held across a
 * co_await. Open loads the index before Start registers the handlers that read it.
 */
#include "sites/service.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "names/policy.hpp"
#include "service/blocking.hpp"
#include "sites/gateway.hpp"
#include "sites/http_relay.hpp"
#include "sites/pages.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/state_file.hpp"
#include "util/strings.hpp"

namespace korvel::sites {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Live-feed events of long work.
constexpr const char* kPublishingEvent = "publicando";
constexpr const char* kPinningEvent = "replicando";
// A progress event every this many files.
constexpr std::size_t kProgressEvery = 200;
// Start sets this as the perPeer limit of the HTTP protocol; the site list protocol keeps the
// default.
constexpr std::size_t kHTTPServedPerPeer = 16;
constexpr const char* kAppDown = "la app local no responde";
constexpr const char* kNotServedHere = "no servido aquí";
// Parsed manifests kept for page views.
constexpr std::size_t kCachedManifests = 32;
// 8 MiB, counted in the stored bytes of the manifests, not in the memory their parsed form takes.
constexpr std::size_t kCachedManifestBytes = 8 << 20;

// The publishing methods pass names through here first, so index keys, work folders and registered
// names share one spelling. The policy's own error goes back unchanged.
Result<std::string> normalized(std::string_view name) {
  auto n = names::NormalizeName(name);
  if (!n) return std::unexpected(n.error());
  return *n;
}

// Sums by path, not by content: two paths with the same 10-byte file count as 20.
std::int64_t totalSize(const std::map<std::string, ManifestFile>& files) {
  std::int64_t total = 0;
  for (const auto& [path, f] : files) total += f.Size;
  return total;
}

}  // namespace

// Empty manifest, proxy and source are left out. SiteFromJSON reads a missing key as the default,
// so an entry survives the round trip unchanged.
json::object ToJSON(const Site& s) {
  json::object o;
  o["name"] = s.Name;
  o["kind"] = s.Kind;
  if (!s.Manifest.empty()) o["manifest"] = s.Manifest;
  o["local"] = s.Local;
  o["pinned"] = s.Pinned;
  if (!s.Proxy.empty()) o["proxy"] = s.Proxy;
  if (!s.Source.empty()) o["source"] = s.Source;
  o["files"] = s.Files;
  o["size"] = s.Size;
  o["updated"] = s.Updated;
  return o;
}

// Tolerant of absence, strict on type: a missing or null member keeps its default, while one of
// the wrong type rejects the whole entry. Unknown members are ignored, and the text of kind is not
// checked.
Result<Site> SiteFromJSON(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return Fail("web mal formada");
  Site s;
  bool ok = true;
  auto text = [&](const char* key, std::string& out) {
    const auto* m = o->if_contains(key);
    if (!m || m->is_null()) return;
    if (m->is_string()) out = std::string(m->get_string());
    else ok = false;
  };
  // Takes signed integers alone: 5 is accepted, while 5.0 parses as a double and clears ok.
  auto number = [&](const char* key, std::int64_t& out) {
    const auto* m = o->if_contains(key);
    if (!m || m->is_null()) return;
    if (m->is_int64()) out = m->get_int64();
    else ok = false;
  };
  auto flag = [&](const char* key, bool& out) {
    const auto* m = o->if_contains(key);
    if (!m || m->is_null()) return;
    if (m->is_bool()) out = m->get_bool();
    else ok = false;
  };
  text("name", s.Name);
  text("kind", s.Kind);
  text("manifest", s.Manifest);
  flag("local", s.Local);
  flag("pinned", s.Pinned);
  text("proxy", s.Proxy);
  text("source", s.Source);
  number("files", s.Files);
  number("size", s.Size);
  number("updated", s.Updated);
  // The lambdas note a wrong type in ok rather than return, so this one check covers all ten
  // members. A name is required because it is the index key.
  if (!ok || s.Name.empty()) return Fail("web mal formada");
  return s;
}

// Bad entries are skipped one at a time, so one of them does not cost the rest of the index. The
// next save writes what is in memory, so skipped entries then leave the file.
std::unique_ptr<Service> Service::Open(service::Context& ctx, names::Service& names, cas::Files& files,
                                       const fs::path& dataDir, bool seed) {
  // The constructor is private, which puts it out of reach of std::make_unique.
  std::unique_ptr<Service> s(new Service(ctx, names, files, dataDir, seed));
  auto loaded = util::LoadStateFile(dataDir / kSitesFile);
  if (!loaded) return s;
  const auto* list = loaded->as_object().if_contains("sites");
  if (!list || !list->is_object()) return s;
  for (const auto& [name, entry] : list->as_object()) {
    auto site = SiteFromJSON(entry);
    // An entry under another name than its own would serve the wrong site.
    if (site && site->Name == std::string_view(name)) s->sites_.emplace(site->Name, std::move(*site));
  }
  return s;
}

// Holds references to ctx, names and files, so all three must outlive the service.
Service::Service(service::Context& ctx, names::Service& names, cas::Files& files, fs::path dataDir, bool seed)
    : ctx_(ctx), names_(names), files_(files), dataDir_(std::move(dataDir)), seed_(seed) {}

// The handlers capture this, so the service must stay alive for as long as the context can call
// them.
void Service::Start() {
  service::ServeLimits web;
  web.requestBytes = kFrameLimitBytes;
  ctx_.serveProtocol(kWebProtocol, web, [this](service::Inbound& in) { return handleWeb(in); });
  service::ServeLimits http;
  http.requestBytes = kFrameLimitBytes;
  http.perPeer = kHTTPServedPerPeer;
  http.deadline = kForwardTimeout;
  ctx_.serveProtocol(kHTTPProtocol, http, [this](service::Inbound& in) { return handleHTTP(in); });
}

// --- The index ---

std::vector<Site> Service::Sites() const {
  std::lock_guard lock(mu_);
  std::vector<Site> out;
  out.reserve(sites_.size());
  for (const auto& [name, s] : sites_) out.push_back(s);
  return out;
}

// Looks up the exact key without normalising it. Returns a copy, so the caller can use it after
// the lock is gone, but later index changes do not show in it.
std::optional<Site> Service::Find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = sites_.find(name);
  if (it == sites_.end()) return std::nullopt;
  return it->second;
}

// Proxy sites drop out because their manifest is empty, and so do sites that were merely viewed,
// which are neither local nor pinned.
std::vector<std::string> Service::manifests() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, s] : sites_)
    if ((s.Local || s.Pinned) && !s.Manifest.empty()) out.push_back(s.Manifest);
  return out;
}

std::vector<std::string> Service::LocalNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, s] : sites_)
    if (s.Local) out.push_back(name);
  return out;
}

// Adds or replaces the entry. Saving under the same lock as the change keeps the file writes in
// the order of the changes.
void Service::put(Site s) {
  s.Updated = util::UnixNow();
  std::lock_guard lock(mu_);
  // std::move is just a cast here: the key is read from s.Name before the assignment empties s.
  sites_[s.Name] = std::move(s);
  saveLocked();
}

// The caller must hold mu_, since this walks sites_ without locking. Each call writes the whole
// index, not just the changed entry.
void Service::saveLocked() const {
  json::object list;
  for (const auto& [name, s] : sites_) list[name] = ToJSON(s);
  json::object file;
  file["sites"] = std::move(list);
  (void)util::SaveStateFile(dataDir_ / kSitesFile, file);  // logged there; the index in memory stays
}

void Service::RemoveSite(std::string_view name) {
  {
    // The lock ends with this block, before presence is published: mu_ is not recursive, so
    // reading LocalNames with it held would deadlock. An unknown name returns early and publishes
    // nothing.
    std::lock_guard lock(mu_);
    auto it = sites_.find(name);
    if (it == sites_.end()) return;
    sites_.erase(it);
    saveLocked();
  }
  ctx_.publishPresence();
}

// The record goes first and the site second: if the store refuses the deletion, the site stays in
// the index and goes on being served.
Result<void> Service::DeleteDomain(std::string_view name) {
  auto n = normalized(name);
  if (!n) return std::unexpected(n.error());
  // Being marked as ours is not enough; the record must also exist and carry this node's current
  // owner.
  auto entry = names_.store().Raw(*n);
  if (!entry || !entry->Mine || !entry->record || entry->record->Owner != names_.Owner())
    return Fail(kNotOwnDomain, ErrorKind::Forbidden);
  auto deleted = names_.store().DeleteMine(*n);
  if (!deleted) return deleted;
  RemoveSite(*n);
  return {};
}

// --- Publishing ---

Result<std::pair<std::string, std::int64_t>> Service::storeManifest(const std::string& name,
                                                                    const std::map<std::string, ManifestFile>& files) {
  // Both checks come before anything is stored. The key must be exactly index.html, so a page at
  // docs/index.html does not count.
  if (files.empty()) return Fail("el sitio está vacío");
  if (!files.contains("index.html")) return Fail("el sitio necesita un index.html en la raíz");
  Manifest m;
  m.Name = name;
  m.Created = util::UnixNow();
  m.Files = files;
  auto hash = files_.store().PutBytes(ManifestJSON(m));
  if (!hash) return std::unexpected(hash.error());
  return std::pair{*hash, totalSize(files)};
}

// Common end of folder and ZIP publishing. The index changes after the name is registered, so a
// refused registration leaves any earlier entry as it was, though the new manifest is already in
// the store.
asio::awaitable<Result<Published>> Service::finishSite(std::string name, std::map<std::string, ManifestFile> files,
                                                       std::string source) {
  auto stored = storeManifest(name, files);
  if (!stored) co_return std::unexpected(stored.error());
  // These names refer into stored, which must therefore stay alive and unmoved to the end.
  const auto& [manifest, total] = *stored;
  auto record = co_await names_.RegisterName(name, std::string(names::kKindWeb), manifest);
  if (!record) co_return std::unexpected(record.error());
  Site s;
  s.Name = name;
  s.Kind = names::kKindWeb;
  s.Manifest = manifest;
  s.Local = true;
  s.Pinned = true;
  s.Source = std::move(source);
  s.Files = static_cast<std::int64_t>(files.size());
  s.Size = total;
  // Passes a copy, as s is still needed for the log line and the fallback below.
  put(s);
  files_.provide(manifest);
  ctx_.publishPresence();
  util::Log("[webs] publicada {} ({} archivos, {} bytes, manifiesto {}…)", names::DisplayFQDN(name), s.Files, s.Size,
            manifest.substr(0, 16));
  Published out;
  // Reads the entry back to get the Updated time that put stamped on its own copy; s stands in if
  // the site was removed meanwhile.
  out.site = Find(name).value_or(s);
  out.record = std::move(*record);
  co_return out;
}

// Runs the import through RunBlocking, so file work does not hold up the coroutine's thread. The
// result has two layers: the outer one fails when the import did not run to a result, the inner
// one carries the import's own error.
asio::awaitable<Result<Published>> Service::publishImported(
    std::string name, std::string source, std::function<Result<std::map<std::string, ManifestFile>>()> import) {
  auto imported = co_await service::RunBlocking(ctx_, std::move(import));
  if (!imported) co_return Fail("publicación cancelada", ErrorKind::Unavailable);
  if (!*imported) co_return std::unexpected(imported->error());
  co_return co_await finishSite(std::move(name), std::move(**imported), std::move(source));
}

namespace {

// Tells the live feed how a publication goes, every so many files.
ImportProgress progressFor(service::Context& ctx, const std::string& name) {
  // Holds the name by value because the callback outlives this function; ctx is held by reference
  // and must outlast the import.
  return [&ctx, name](std::size_t files, std::int64_t bytes) {
    // Counts of 200 and 400 pass, 199 and 201 do not, so the last files of an import may go
    // unreported.
    if (files % kProgressEvery != 0) return;
    json::object e;
    e["name"] = name;
    e["archivos"] = files;
    e["bytes"] = bytes;
    ctx.emit(kPublishingEvent, e);
  };
}

}  // namespace

asio::awaitable<Result<Published>> Service::PublishSiteDir(std::string name, fs::path folder) {
  auto n = normalized(name);
  if (!n) co_return std::unexpected(n.error());
  std::error_code ec;
  // The path is kept as the site's Source, and a relative one would change meaning with the
  // working directory. If it cannot be resolved, the folder is used as given.
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) absolute = folder;
  const cas::Store& store = files_.store();
  auto progress = progressFor(ctx_, *n);
  // The path and callback are copied because the import runs elsewhere; the store is borrowed from
  // files_.
  std::function<Result<std::map<std::string, ManifestFile>>()> import = [absolute, &store, progress] {
    return ImportFolder(absolute, store, progress);
  };
  co_return co_await publishImported(*n, absolute.string(), std::move(import));
}

// The archive is opened later, inside the import, so it must stay on disk until this coroutine
// ends.
asio::awaitable<Result<Published>> Service::PublishSiteZip(std::string name, fs::path zipFile) {
  auto n = normalized(name);
  if (!n) co_return std::unexpected(n.error());
  const cas::Store& store = files_.store();
  auto progress = progressFor(ctx_, *n);
  std::function<Result<std::map<std::string, ManifestFile>>()> import = [zipFile, &store, progress] {
    return ImportZip(zipFile, store, progress);
  };
  co_return co_await publishImported(*n, "zip", std::move(import));
}

// The name is registered with an empty target: the application's URL stays in this node's index
// and is not passed to the record.
asio::awaitable<Result<Published>> Service::PublishProxy(std::string name, std::string url) {
  auto n = normalized(name);
  if (!n) co_return std::unexpected(n.error());
  auto parsed = boost::urls::parse_absolute_uri(url);
  // Schemes compare without case, as URLs define them.
  const auto scheme = parsed ? parsed->scheme_id() : boost::urls::scheme::none;
  if (!parsed || (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) ||
      parsed->host().empty())
    co_return Fail(kBadProxyTarget);
  // parsed is a view into the url text, so an owning copy is needed before it can be changed.
  boost::urls::url target(*parsed);
  target.normalize();
  auto record = co_await names_.RegisterName(*n, std::string(names::kKindProxy), "");
  if (!record) co_return std::unexpected(record.error());
  Site s;
  s.Name = *n;
  s.Kind = names::kKindProxy;
  // Pinned stays false and Manifest empty, as there is no content to keep or announce.
  s.Local = true;
  s.Proxy = std::string(target.buffer());
  put(s);
  ctx_.publishPresence();
  util::Log("[webs] app local publicada como {}", names::DisplayFQDN(*n));
  Published out;
  out.site = Find(*n).value_or(s);
  out.record = std::move(*record);
  co_return out;
}

// Joins the normalised name to the path, never the raw one, so a name the policy refuses creates
// no folder.
Result<fs::path> Service::siteWorkDir(std::string_view name) const {
  auto n = normalized(name);
  if (!n) return std::unexpected(n.error());
  fs::path dir = dataDir_ / kWorkDir / *n;
  auto made = util::MakeDirs(dir);
  if (!made) return std::unexpected(made.error());
  return dir;
}

Result<bool> Service::ensureDemoSite(std::string_view name) const {
  auto n = normalized(name);
  if (!n) return std::unexpected(n.error());
  auto dir = siteWorkDir(*n);
  if (!dir) return std::unexpected(dir.error());
  // The exclusive creation is itself the test for an existing page, which leaves no gap between
  // looking and writing.
  auto wrote = util::CreateFileExclusive(*dir / "index.html", demoIndexHTML(names::DisplayFQDN(*n)));
  if (wrote) return true;
  // An existing page, perhaps edited by the owner, is kept.
  if (wrote.error().kind == ErrorKind::Conflict) return false;
  return std::unexpected(wrote.error());
}

// Seeds are turned away before a folder or page is made. Calling it again for a domain publishes
// whatever its folder holds by then.
asio::awaitable<Result<Published>> Service::RegisterWebDomain(std::string name) {
  if (seed_) co_return Fail(kSeedsHostNoSites, ErrorKind::Forbidden);
  auto demo = ensureDemoSite(name);
  if (!demo) co_return std::unexpected(demo.error());
  auto dir = siteWorkDir(name);
  if (!dir) co_return std::unexpected(dir.error());
  co_return co_await PublishSiteDir(std::move(name), *dir);
}

// --- Viewing and replicas ---

std::vector<p2p::PeerId> Service::siteHints(const names::Record& record) const {
  // A Host that does not parse gives no hint rather than an error, and the search for peers goes
  // on without it.
  auto host = p2p::PeerId::Parse(record.Host);
  if (!host || *host == ctx_.ID()) return {};
  return {*host};
}

// A hit moves to the front, which makes the back the least recently used. The shared pointer keeps
// a manifest usable by its caller even after it is dropped from the cache.
std::shared_ptr<const Manifest> Service::cached(const std::string& hash) {
  std::lock_guard lock(cacheMu_);
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->hash != hash) continue;
    cache_.splice(cache_.begin(), cache_, it);
    return cache_.front().manifest;
  }
  return nullptr;
}

Result<std::shared_ptr<const Manifest>> Service::readManifest(const std::string& hash) {
  auto& store = files_.store();
  // The size is checked first so that an oversized blob is never read into memory.
  auto size = store.Size(hash);
  if (!size) return std::unexpected(size.error());
  if (*size > kMaxManifestBytes) return Fail(kCorruptManifest);
  auto text = store.ReadAll(hash);
  if (!text) return std::unexpected(text.error());
  auto parsed = ParseManifest(*text);
  if (!parsed) return Fail(kCorruptManifest);
  auto manifest = std::make_shared<const Manifest>(std::move(*parsed));
  // Taken after reading and parsing, so slow disk work does not block lookups in the cache.
  std::lock_guard lock(cacheMu_);
  cache_.push_front(CachedManifest{hash, manifest, text->size()});
  cacheBytes_ += text->size();
  // Drops from the back until both limits hold: three manifests of 3 MiB make 9, so the oldest
  // goes and 6 remain. The newest always stays, even if it exceeds the byte limit alone.
  while (cache_.size() > 1 && (cache_.size() > kCachedManifests || cacheBytes_ > kCachedManifestBytes)) {
    cacheBytes_ -= cache_.back().bytes;
    cache_.pop_back();
  }
  return manifest;
}

// Tries the parsed cache, then the local store, then peers. Candidates are filled in just for the
// last case, which lets PinSite reuse them.
asio::awaitable<Result<LoadedManifest>> Service::loadManifest(const names::Record& record) {
  LoadedManifest out;
  out.manifest = cached(record.Target);
  if (!out.manifest && !files_.store().Has(record.Target)) {
    // Checked before asking the network, since a target that is not a hash cannot name content.
    if (!cas::IsHash(record.Target)) co_return Fail(kCorruptManifest);
    auto peers = co_await files_.candidates(record.Target, siteHints(record));
    auto fetched = co_await files_.fetchAny(record.Target, peers);
    if (!fetched)
      co_return Fail("no se pudo obtener el sitio de la red: " + fetched.error().message, fetched.error().kind);
    files_.provide(record.Target);
    out.candidates = std::move(peers);
  }
  if (!out.manifest) {
    auto manifest = readManifest(record.Target);
    if (!manifest) co_return std::unexpected(manifest.error());
    out.manifest = std::move(*manifest);
  }
  {
    std::lock_guard lock(mu_);
    auto it = sites_.find(record.Name);
    // An entry that already has this manifest is left alone, so repeated page views do not rewrite
    // the file. Otherwise it is rebuilt from the record and manifest, with Local and Pinned
    // carried over.
    if (it == sites_.end() || it->second.Manifest != record.Target) {
      Site s;
      if (it != sites_.end()) {
        s.Local = it->second.Local;
        s.Pinned = it->second.Pinned;
      }
      s.Name = record.Name;
      s.Kind = names::kKindWeb;
      s.Manifest = record.Target;
      s.Files = static_cast<std::int64_t>(out.manifest->Files.size());
      s.Size = totalSize(out.manifest->Files);
      s.Updated = util::UnixNow();
      sites_[record.Name] = std::move(s);
      saveLocked();
    }
  }
  co_return out;
}

// loadManifest puts the site in the index; this then fetches the files one by one and sets Pinned
// last, so a missing file ends the call without setting it.
asio::awaitable<Result<Site>> Service::PinSite(std::string name) {
  auto record = co_await names_.Resolve(name);
  if (!record) co_return std::unexpected(record.error());
  if (record->Kind != names::kKindWeb) co_return Fail(kOnlyStatic);
  auto loaded = co_await loadManifest(*record);
  if (!loaded) co_return std::unexpected(loaded.error());
  std::vector<p2p::PeerId> peers = std::move(loaded->candidates);
  // Empty when the manifest was already here, so peers have to be looked up for the files.
  if (peers.empty()) peers = co_await files_.candidates(record->Target, siteHints(*record));
  std::size_t done = 0;
  for (const auto& [path, f] : loaded->manifest->Files) {
    auto fetched = co_await files_.fetchAny(f.Hash, peers);
    if (!fetched) co_return Fail(fmt::format("falta {}: {}", path, fetched.error().message), fetched.error().kind);
    // With 450 files, events go out at 200, 400 and 450; the last test makes sure the end is
    // reported.
    if (++done % kProgressEvery == 0 || done == loaded->manifest->Files.size()) {
      json::object e;
      e["name"] = record->Name;
      e["archivos"] = done;
      e["total"] = loaded->manifest->Files.size();
      ctx_.emit(kPinningEvent, e);
    }
  }
  Site copy;
  {
    std::lock_guard lock(mu_);
    // Looked up again because the lock was free during the fetches, and RemoveSite may have
    // dropped the entry.
    auto it = sites_.find(record->Name);
    if (it == sites_.end()) co_return Fail("la web dejó de estar en el índice", ErrorKind::Conflict);
    it->second.Pinned = true;
    it->second.Updated = util::UnixNow();
    saveLocked();
    copy = it->second;
  }
  files_.provide(record->Target);
  co_return copy;
}

// --- Served protocols ---

asio::awaitable<void> Service::handleWeb(service::Inbound& in) {
  json::array list;
  {
    // The list is built under the lock and sent after it: a coroutine may resume on another
    // thread, where a std::mutex must not be unlocked.
    std::lock_guard lock(mu_);
    for (const auto& [name, s] : sites_) {
      if (!s.Local && !s.Pinned) continue;
      json::object e;
      e["name"] = name;
      e["kind"] = s.Kind;
      e["manifest"] = s.Manifest;
      list.push_back(std::move(e));
    }
  }
  json::object answer;
  answer["sites"] = std::move(list);
  (void)co_await service::writeMsg(in.stream, answer);
}

// The stream carries a JSON message with the site name, then a plain HTTP request. Input that
// cannot be read resets the stream; a readable request gets an HTTP answer, 404 or 502 included.
asio::awaitable<void> Service::handleHTTP(service::Inbound& in) {
  const auto* o = in.request.if_object();
  const auto* nameValue = o ? o->if_contains("name") : nullptr;
  if (!nameValue || !nameValue->is_string()) {
    in.stream.Reset();
    co_return;
  }
  std::string name(nameValue->get_string());
  // The message reader may have read past its message, so its leftover bytes are handed over as
  // the start of the HTTP request.
  auto req = co_await ReadRequest(in.stream, in.reader.TakeBuffered());
  if (!req) {
    in.stream.Reset();
    co_return;
  }
  auto site = Find(name);
  portal::Response res;
  if (site && site->Local && !site->Proxy.empty()) {
    auto app = boost::urls::parse_absolute_uri(site->Proxy);
    if (app) {
      // The request stays within the application's base address, as it
      // does for a visitor on this node.
      std::string_view target(req->target().data(), req->target().size());
      // "/a?x=1" splits into "/a" and "x=1". Without a question mark, substr takes the whole
      // target and the query is empty.
      auto question = target.find('?');
      std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
      // target and query point into the request's own text, so neither may be used after this
      // replaces it.
      req->target(AppTarget(*app, target.substr(0, question), query));
      req->set(http::field::host, app->encoded_host_and_port());
      // set replaces any value the request brought, so the application sees the peer of the
      // connection, not one the sender wrote.
      req->set("X-Korvel-Peer", in.from.ToBase58());
      auto forwarded = co_await ForwardToApp(*app, std::move(*req), kForwardTimeout);
      if (forwarded) res = std::move(*forwarded);
      else res = portal::plainText(502, kAppDown);
    } else {
      res = portal::plainText(502, kAppDown);
    }
  } else {
    res = portal::plainText(404, kNotServedHere);
  }
  (void)co_await WriteResponse(in.stream, std::move(res));
}

}  // namespace korvel::sites
