// The owner's provider settings, the key store, the default model and the
// detection of local model servers.
#include "ai/manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <mutex>

#include "p2p/net/async_util.hpp"
#include "util/log.hpp"
#include "util/state_file.hpp"
#include "util/strings.hpp"

namespace korvel::ai {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

// Serves both the settings file and the Providers view. Empty or false optional members are left
// out, and confFromJSON reads their absence back as the same defaults.
json::object ToJSON(const ProviderConf& c) {
  json::object o;
  o["enabled"] = c.Enabled;
  if (!c.BaseURL.empty()) o["base_url"] = c.BaseURL;
  o["shared"] = c.Shared;
  if (!c.Extra.empty()) {
    json::object extra;
    for (const auto& [k, v] : c.Extra) extra[k] = v;
    o["extra"] = std::move(extra);
  }
  if (c.Auto) o["auto"] = true;
  return o;
}

namespace {

// A stored record; members of the wrong type are taken as absent, so one
// bad member of a hand-edited file costs only itself.
ProviderConf confFromJSON(const json::value& v) {
  // Starts from the defaults, so a record that is not an object gives a disabled provider with no
  // address. A stored "shared" is not read at all.
  ProviderConf c;
  const auto* o = v.if_object();
  if (o == nullptr) return c;
  if (const auto* e = o->if_contains("enabled"); e && e->is_bool()) c.Enabled = e->as_bool();
  if (const auto* b = o->if_contains("base_url"); b && b->is_string()) c.BaseURL = std::string(b->as_string());
  if (const auto* a = o->if_contains("auto"); a && a->is_bool()) c.Auto = a->as_bool();
  if (const auto* x = o->if_contains("extra"); x && x->is_object()) {
    for (const auto& [k, val] : x->as_object()) {
      if (val.is_string()) c.Extra[std::string(k)] = std::string(val.as_string());
    }
  }
  return c;
}

// One value that is not a string rejects the whole object, unlike confFromJSON, which drops just
// that entry. A request must not be applied in part.
Result<std::map<std::string, std::string>> textMap(const json::value& v) {
  if (!v.is_object()) return Fail("JSON inválido: \"extra\" debe ser un objeto de textos");
  std::map<std::string, std::string> out;
  for (const auto& [k, val] : v.as_object()) {
    if (!val.is_string()) return Fail("JSON inválido: \"extra\" debe ser un objeto de textos");
    out[std::string(k)] = std::string(val.as_string());
  }
  return out;
}

// Treats null like a missing member, so {"enabled": null} leaves the setting unchanged instead of
// failing the type check.
const json::value* member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

}  // namespace

// Stops at the first member of a wrong type, before anything has been applied. An empty "base_url"
// still counts as present: Configure then clears the stored address, and baseURL falls back to the
// catalogue's.
Result<Update> UpdateFromJSON(const json::object& body) {
  Update u;
  if (const auto* v = member(body, "enabled")) {
    if (!v->is_bool()) return Fail("JSON inválido: \"enabled\" debe ser true o false");
    u.Enabled = v->as_bool();
  }
  if (const auto* v = member(body, "base_url")) {
    if (!v->is_string()) return Fail("JSON inválido: \"base_url\" debe ser un texto");
    u.BaseURL = std::string(v->as_string());
  }
  // Only the type is checked. The value goes nowhere, since Update has no field for it.
  if (const auto* v = member(body, "shared"); v != nullptr && !v->is_bool()) {
    return Fail("JSON inválido: \"shared\" debe ser true o false");
  }
  if (const auto* v = member(body, "extra")) {
    auto m = textMap(*v);
    if (!m) return std::unexpected(m.error());
    u.Extra = std::move(*m);
  }
  if (const auto* v = member(body, "api_key")) {
    if (!v->is_string()) return Fail("JSON inválido: \"api_key\" debe ser un texto");
    u.APIKey = std::string(v->as_string());
  }
  return u;
}

json::object ToJSON(const ModelInfo& m) {
  json::object o;
  o["id"] = m.ID;
  o["provider"] = m.Provider;
  o["name"] = m.Name;
  o["source"] = m.Source;
  return o;
}

Result<std::unique_ptr<Manager>> Manager::New(fs::path dir, std::span<const std::uint8_t> identity,
                                              ManagerOptions opts) {
  if (auto made = util::MakeDirs(dir); !made) return std::unexpected(made.error());
  std::error_code ec;
  // Runs on an existing directory too, and replaces its mode instead of adding to it. The outcome
  // lands in ec and does not stop the opening.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  auto keys = Keystore::Open(dir / kKeystoreFile, identity);
  if (!keys) return std::unexpected(keys.error());
  // The constructor is private, so std::make_unique cannot reach it. The key store is opened
  // first, so a Manager always has one.
  std::unique_ptr<Manager> m(new Manager(std::move(dir), std::move(*keys), std::move(opts)));
  m->load();
  return m;
}

Manager::Manager(fs::path dir, std::unique_ptr<Keystore> keys, ManagerOptions opts)
    : dir_(std::move(dir)), keys_(std::move(keys)), opts_(std::move(opts)) {}

Manager::~Manager() = default;

void Manager::load() {
  std::unique_lock lock(mu_);
  // A damaged file is set aside (and logged) rather than overwritten by
  // the next change: the owner's settings stay recoverable.
  if (auto v = util::LoadStateFile(dir_ / kConfigFile)) {
    const auto& o = v->as_object();
    if (const auto* p = o.if_contains("providers"); p && p->is_object()) {
      for (const auto& [id, c] : p->as_object()) providers_[std::string(id)] = confFromJSON(c);
    }
    if (const auto* d = o.if_contains("default_model"); d && d->is_string()) {
      defaultModel_ = std::string(d->as_string());
    }
  }
  // Sharing stays off whatever the settings held.
  for (auto& [id, c] : providers_) c.Shared = false;
  // Added only when there is no record at all, so an owner who has switched this provider off
  // keeps it off after a restart.
  if (!providers_.contains("simulado")) providers_["simulado"].Enabled = true;
}

// The caller must hold mu_ exclusively. This takes no lock itself, because std::shared_mutex is
// not recursive and locking again here would be undefined. API keys are not part of the record;
// they live in keys_.
void Manager::saveLocked() const {
  json::object providers;
  for (const auto& [id, c] : providers_) providers[id] = ToJSON(c);
  json::object o;
  o["providers"] = std::move(providers);
  o["default_model"] = defaultModel_;
  // Failures are logged by the writer; the settings in memory stay.
  (void)util::SaveStateFile(dir_ / kConfigFile, o);
}

void Manager::log(const std::string& line) const {
  if (opts_.log) {
    opts_.log(line);
  } else {
    util::LogLine(line);
  }
}

std::string Manager::Key(const std::string& provider) const { return keys_->Get(provider); }

// Checks come first, then the key store, then the settings in memory and on disk. An unknown
// provider or a refused address therefore changes nothing, and a key that cannot be stored leaves
// the settings as they were.
Result<void> Manager::Configure(const std::string& provider, const Update& u) {
  const ProviderDef* row = FindProvider(provider);
  if (row == nullptr) return Fail("proveedor desconocido " + util::Quote(provider));
  std::string base;
  if (u.BaseURL) {
    base = std::string(util::TrimSpace(*u.BaseURL));
    // Keys travel to this address: refuse one that could send them elsewhere.
    if (!base.empty()) {
      if (auto ok = CheckURL(base); !ok) return std::unexpected(ok.error());
    }
  }
  if (u.APIKey) {
    if (auto set = keys_->Set(provider, std::string(util::TrimSpace(*u.APIKey))); !set) {
      return std::unexpected(set.error());
    }
  }
  std::unique_lock lock(mu_);
  // Creates a disabled record when the provider has none yet.
  auto& c = providers_[provider];
  // Marks the record as the owner's decision. AutoDetect skips records without this flag, so a
  // local server switched off here is not switched on again by the next detection.
  c.Auto = false;
  if (u.Enabled) c.Enabled = *u.Enabled;
  if (u.BaseURL) c.BaseURL = base;
  c.Shared = false;
  // Merged key by key: sending only "region" leaves "deployments" alone. Entries are not removed;
  // to unset one, send an empty text, which bedrockRegion and baseURL treat as absent.
  if (u.Extra) {
    for (const auto& [k, v] : *u.Extra) c.Extra[k] = std::string(util::TrimSpace(v));
  }
  // The cached listing belongs to the old address, key or extras. Without this, Models(false)
  // could go on returning it until it expires.
  cache_.erase(provider);
  saveLocked();
  return {};
}

void Manager::SetDefault(const std::string& model) {
  std::unique_lock lock(mu_);
  defaultModel_ = model;
  saveLocked();
}

std::string Manager::Default() const {
  std::shared_lock lock(mu_);
  return defaultModel_;
}

ProviderConf Manager::conf(const std::string& provider) const {
  std::shared_lock lock(mu_);
  auto it = providers_.find(provider);
  return it == providers_.end() ? ProviderConf{} : it->second;
}

bool Manager::hasConf(const std::string& provider) const {
  std::shared_lock lock(mu_);
  return providers_.contains(provider);
}

// Walks the catalogue, not providers_, so rows the owner never touched appear with default
// settings, and stored records without a catalogue row do not appear.
json::array Manager::Providers() const {
  json::array out;
  std::shared_lock lock(mu_);
  for (const auto& row : Catalogue()) {
    json::object v = ToJSON(row);
    auto it = providers_.find(row.ID);
    v["conf"] = ToJSON(it == providers_.end() ? ProviderConf{} : it->second);
    std::string key = keys_->Get(row.ID);
    v["has_key"] = !key.empty();
    // A hint is given only for keys longer than 8 bytes: "abcdefghi" shows "…fghi", while an
    // 8-byte key shows no part of itself.
    if (key.size() > 8) v["key_hint"] = "…" + key.substr(key.size() - 4);
    auto c = cache_.find(row.ID);
    // Zero also when nothing has been listed yet. After a failed listing the entry holds the
    // catalogue's models, so a count and an "error" can appear together.
    v["n_models"] = c == cache_.end() ? 0 : static_cast<std::int64_t>(c->second.models.size());
    if (c != cache_.end() && !c->second.err.empty()) v["error"] = c->second.err;
    out.push_back(std::move(v));
  }
  return out;
}

std::string Manager::bedrockRegion(const ProviderConf& c) const {
  auto it = c.Extra.find("region");
  return it == c.Extra.end() || it->second.empty() ? std::string(kDefaultBedrockRegion) : it->second;
}

std::string Manager::bedrockRuntimeURL(const std::string& region) const {
  if (opts_.bedrockRuntimeURL) return opts_.bedrockRuntimeURL(region);
  return "https://bedrock-runtime." + region + ".amazonaws.com";
}

std::string Manager::bedrockControlURL(const std::string& region) const {
  if (opts_.bedrockControlURL) return opts_.bedrockControlURL(region);
  return "https://bedrock." + region + ".amazonaws.com";
}

std::string Manager::baseURL(const ProviderConf& c, const ProviderDef& row) const {
  auto trimmed = [](std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  // The owner's address wins over everything else, including a Bedrock region.
  if (!c.BaseURL.empty()) return trimmed(c.BaseURL);
  if (row.ID == "bedrock") {
    auto it = c.Extra.find("region");
    if (it != c.Extra.end() && !it->second.empty()) return bedrockRuntimeURL(it->second);
  }
  return trimmed(row.BaseURL);
}

void Manager::authHeaders(HTTPRequest& req, const std::string& key, const ProviderDef& row) {
  // Local servers often need no key; they get no authentication header at all rather than an empty
  // one.
  if (key.empty()) return;
  if (row.Kind == "azure") {
    req.headers.emplace_back("api-key", key);
  } else if (row.Kind == "anthropic") {
    req.headers.emplace_back("x-api-key", key);
    // Anthropic's API requires a version header next to the key.
    req.headers.emplace_back("anthropic-version", "2023-06-01");
  } else {
    req.headers.emplace_back("Authorization", "Bearer " + key);
  }
}

// Picks candidates under the shared lock, then probes them all at once, so the total wait is about
// that of the slowest probe and not the sum. Returns only the providers switched on by this run.
asio::awaitable<std::vector<std::string>> Manager::AutoDetect() {
  std::vector<const ProviderDef*> candidates;
  {
    std::shared_lock lock(mu_);
    for (const auto& row : Catalogue()) {
      if (!row.Local || row.Kind == "mock" || row.ID == "personalizado") continue;
      auto it = providers_.find(row.ID);
      // The owner has decided about this one, or it is on already.
      if (it != providers_.end() && (it->second.Enabled || !it->second.Auto)) continue;
      candidates.push_back(&row);
    }
  }
  // The probes and their completion handlers share these through shared pointers. The list has its
  // own mutex because probes may finish on different threads.
  auto found = std::make_shared<std::vector<std::string>>();
  auto foundMu = std::make_shared<std::mutex>();
  auto done = std::make_shared<p2p::net::SharedResult<bool>>();
  auto remaining = std::make_shared<std::atomic<std::size_t>>(candidates.size());
  auto ex = co_await asio::this_coro::executor;
  for (const ProviderDef* row : candidates) {
    auto probe = [this, row, found, foundMu]() -> asio::awaitable<void> {
      ProviderConf c;
      // Without the option the address stays empty, and baseURL uses the catalogue's.
      if (opts_.probeURL) c.BaseURL = opts_.probeURL(*row);
      auto models = co_await fetchModels(c, *row, kProbeTimeout);
      // No answer is the normal case for a server that is not running, so the provider is left as
      // it was and nothing is logged.
      if (!models) co_return;
      {
        // Record, cache entry and file change under one lock, so a reader never sees the provider
        // enabled without its models.
        std::unique_lock lock(mu_);
        ProviderConf fresh;
        fresh.Enabled = true;
        fresh.Auto = true;
        providers_[row->ID] = fresh;
        cache_[row->ID] = CacheEntry{*models, std::chrono::steady_clock::now(), ""};
        saveLocked();
      }
      std::lock_guard lock(*foundMu);
      found->push_back(row->ID);
    };
    // Runs when a probe ends, by exception too, so the count always reaches zero. fetch_sub
    // returns the value before the subtraction: three probes see 3, 2 and 1, and the one that sees
    // 1 wakes the waiter.
    auto finished = [done, remaining](std::exception_ptr) {
      if (remaining->fetch_sub(1) == 1) done->Set(true);
    };
    asio::co_spawn(ex, probe, finished);
  }
  // The probes use this manager: wait for every one, even when our own
  // caller gives up (each is bounded by the probe time-out).
  while (!candidates.empty()) {
    auto all = co_await done->Wait();
    if (all) break;
    // A cancelled coroutine stays cancelled until its state is reset; without this the next wait
    // could not do its work.
    co_await asio::this_coro::reset_cancellation_state();
  }
  std::vector<std::string> ids;
  {
    std::lock_guard lock(*foundMu);
    ids = *found;
  }
  // Probes finish in no fixed order; sorting makes the result and the log line stable.
  std::sort(ids.begin(), ids.end());
  if (!ids.empty()) log("[IA] proveedores locales detectados: " + util::Join(ids, ", "));
  co_return ids;
}

Answer Manager::HandleRemote() const { return ErrorAnswer(403, kNotShared); }

}  // namespace korvel::ai
