// Which models the enabled providers offer: their listings, cached for ten
// minutes, with the catalogue's models standing in when a listing fails.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <mutex>

#include "ai/manager.hpp"
#include "ai/sigv4.hpp"
#include "p2p/net/async_util.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace korvel::ai {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// "HTTP 401: <first 200 bytes of the trimmed body>…"
Error httpError(const HTTPResponse& r) {
  return Error{"HTTP " + std::to_string(r.status) + ": " + util::Abbreviate(util::TrimSpace(r.body), 200),
               ErrorKind::Unavailable};
}

// The order of the keys is the preference: {"id": "m-1", "name": "Model One"} gives "m-1". An
// empty or non-text member falls through to the next key.
std::string firstName(const json::object& o) {
  for (const char* k : {"id", "name", "model", "modelId"}) {
    const auto* v = o.if_contains(k);
    if (v != nullptr && v->is_string() && !v->as_string().empty()) return std::string(v->as_string());
  }
  return "";
}

// An empty array passes, as std::all_of holds for no elements. ParseModelList relies on this check
// when it calls as_object() on each element.
bool isArrayOfObjects(const json::value& v) {
  if (!v.is_array()) return false;
  return std::all_of(v.as_array().begin(), v.as_array().end(), [](const json::value& e) { return e.is_object(); });
}

std::chrono::milliseconds ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

// Accepts a bare array of objects, or an object holding one under a known key; the first key that
// fits wins, even if its array is empty. A body that does not parse gives an empty list, which
// callers cannot tell from a listing without models.
std::vector<std::string> ParseModelList(std::string_view body) {
  std::vector<std::string> out;
  // Uses the larger of the two listing limits, because Bedrock's bodies come through here as well.
  auto parsed = util::ParseJSON(body, util::ParseLimits{kMaxBedrockListingBytes, 64});
  if (!parsed) return out;
  const json::array* list = nullptr;
  if (isArrayOfObjects(*parsed)) {
    list = &parsed->as_array();
  } else if (parsed->is_object()) {
    for (const char* k : {"data", "models", "modelSummaries", "results"}) {
      const auto* v = parsed->as_object().if_contains(k);
      if (v != nullptr && isArrayOfObjects(*v)) {
        list = &v->as_array();
        break;
      }
    }
  }
  if (list == nullptr) return out;
  for (const auto& e : *list) {
    std::string name = firstName(e.as_object());
    if (name.empty()) continue;
    // The prefix is 7 characters long: "models/abc" becomes "abc".
    if (name.starts_with("models/")) name.erase(0, 7);
    out.push_back(std::move(name));
  }
  return out;
}

// Takes the settings by value, so they outlive any suspension and no lock is held during the
// request. The row is a reference and must stay valid until the coroutine ends.
asio::awaitable<Result<std::vector<std::string>>> Manager::fetchModels(ProviderConf c, const ProviderDef& row,
                                                                      std::chrono::milliseconds timeout) {
  if (row.Kind == "mock") co_return row.Models;
  // Azure deployments are named by the owner, so the list comes from the settings and no request
  // is sent.
  if (row.Kind == "azure") {
    auto it = c.Extra.find("deployments");
    auto names = util::SplitTrimmed(it == c.Extra.end() ? "" : it->second, ',');
    if (names.empty()) co_return Fail("indica tus despliegues en «deployments»");
    co_return names;
  }
  std::string key = Key(row.ID);
  if (row.Kind == "bedrock") co_return co_await fetchBedrock(std::move(c), std::move(key), timeout);
  if (row.Kind == "replicate") co_return co_await fetchReplicate(std::move(c), row, std::move(key), timeout);
  // Comes before the key check, so a provider with a fixed list shows it even without a key.
  if (row.NoModels) co_return row.Models;
  if (row.NeedsKey && key.empty()) co_return Fail("falta la clave de API");

  HTTPRequest req;
  // A listing address in the catalogue takes precedence over the owner's base URL.
  req.url = row.ModelsURL.empty() ? baseURL(c, row) + "/models" : row.ModelsURL;
  // Only one page is ever requested, so ask for a large one.
  if (row.Kind == "anthropic") req.url += "?limit=1000";
  req.timeout = timeout;
  req.maxBody = kMaxListingBytes;
  authHeaders(req, key, row);
  auto r = co_await http_.Fetch(std::move(req));
  if (!r) co_return std::unexpected(r.error());
  if (r->status != 200) co_return std::unexpected(httpError(*r));
  auto names = ParseModelList(r->body);
  std::sort(names.begin(), names.end());
  co_return names;
}

// The stored key has two roles. With an "access_key_id" in the extras it is the secret half of an
// AWS pair and signs the request; without one it is sent as a bearer token.
asio::awaitable<Result<std::vector<std::string>>> Manager::fetchBedrock(ProviderConf c, std::string key,
                                                                       std::chrono::milliseconds timeout) {
  if (key.empty()) co_return Fail("falta la clave de AWS");
  std::string region = bedrockRegion(c);
  HTTPRequest req;
  req.url = bedrockControlURL(region) + "/foundation-models?byOutputModality=TEXT";
  req.timeout = timeout;
  req.maxBody = kMaxBedrockListingBytes;
  auto accessKey = c.Extra.find("access_key_id");
  if (accessKey != c.Extra.end() && !accessKey->second.empty()) {
    // The region must be the one in the host name, since a SigV4 signature is bound to it. Sign
    // only once the URL is complete, because the signature covers path and query.
    SigV4Credentials creds{accessKey->second, key, region, "bedrock"};
    if (auto signedOK = SignV4(req, creds, std::chrono::system_clock::now()); !signedOK) {
      co_return std::unexpected(signedOK.error());
    }
  } else {
    req.headers.emplace_back("Authorization", "Bearer " + key);
  }
  auto r = co_await http_.Fetch(std::move(req));
  if (!r) co_return std::unexpected(r.error());
  if (r->status != 200) co_return std::unexpected(httpError(*r));
  auto names = ParseModelList(r->body);
  std::sort(names.begin(), names.end());
  co_return names;
}

// Parses the body itself because a Replicate model is addressed by two members: owner "acme" and
// name "chat-1" give "acme/chat-1", where ParseModelList would keep only "chat-1".
asio::awaitable<Result<std::vector<std::string>>> Manager::fetchReplicate(ProviderConf c, const ProviderDef& row,
                                                                         std::string key,
                                                                         std::chrono::milliseconds timeout) {
  if (key.empty()) co_return Fail("falta la clave de API");
  HTTPRequest req;
  req.url = baseURL(c, row) + "/collections/language-models";
  req.timeout = timeout;
  req.maxBody = kMaxListingBytes;
  req.headers.emplace_back("Authorization", "Bearer " + key);
  auto r = co_await http_.Fetch(std::move(req));
  if (!r) co_return std::unexpected(r.error());
  if (r->status != 200) co_return std::unexpected(httpError(*r));
  std::vector<std::string> names;
  auto parsed = util::ParseJSON(r->body, util::ParseLimits{kMaxListingBytes, 64});
  if (parsed && parsed->is_object()) {
    const auto* models = parsed->as_object().if_contains("models");
    if (models != nullptr && models->is_array()) {
      for (const auto& m : models->as_array()) {
        const auto* o = m.if_object();
        if (o == nullptr) continue;
        const auto* owner = o->if_contains("owner");
        const auto* name = o->if_contains("name");
        // An entry lacking either half is skipped; the others are still listed.
        if (owner == nullptr || name == nullptr || !owner->is_string() || !name->is_string()) continue;
        names.push_back(std::string(owner->as_string()) + "/" + std::string(name->as_string()));
      }
    }
  }
  std::sort(names.begin(), names.end());
  co_return names;
}

// Fresh cache entries are added at once, and the other enabled providers are listed concurrently.
// A failing provider does not fail the call: its catalogue models stand in, and the error is kept
// for Providers to show.
asio::awaitable<std::vector<ModelInfo>> Manager::Models(bool refresh) {
  struct Building {
    std::mutex mu;
    std::vector<ModelInfo> list;
  };
  auto building = std::make_shared<Building>();
  auto add = [building](const ProviderDef& row, const std::vector<std::string>& names, bool catalogue) {
    std::lock_guard lock(building->mu);
    for (const auto& n : names) {
      building->list.push_back(ModelInfo{row.ID + "/" + n, row.ID, n, catalogue ? "catalogo" : "api"});
    }
  };
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<p2p::net::SharedResult<bool>>();
  // Starting at 1 keeps the count above zero while tasks are still being started, so a task that
  // ends early cannot signal completion too soon.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(1);  // this loop's own share
  auto now = std::chrono::steady_clock::now();
  for (const auto& row : Catalogue()) {
    ProviderConf c;
    {
      std::shared_lock lock(mu_);
      auto it = providers_.find(row.ID);
      if (it == providers_.end() || !it->second.Enabled) continue;
      c = it->second;
      auto cached = cache_.find(row.ID);
      // Failed listings are cached as well, so a provider that is down is not asked again on each
      // call. A refresh, or a change through Configure, asks it again sooner.
      if (!refresh && cached != cache_.end() && now - cached->second.at <= kListingFresh) {
        // The entry does not store where its names came from, so this repeats the rule used by the
        // task below.
        bool catalogue = !cached->second.err.empty() || row.NoModels || row.Kind == "mock";
        // Copied before unlocking, since another call may replace the entry. Unlocking first also
        // means mu_ and the list's mutex are never held together.
        auto names = cached->second.models;
        lock.unlock();
        add(row, names, catalogue);
        continue;
      }
    }
    remaining->fetch_add(1);
    const ProviderDef* r = &row;
    // Captures copies and a pointer to the catalogue row, because the loop's own variables are
    // gone or changed by the time the task resumes.
    auto task = [this, r, c, add]() -> asio::awaitable<void> {
      auto listed = co_await fetchModels(c, *r, ms(kListingTimeout));
      CacheEntry e{listed ? *listed : r->Models, std::chrono::steady_clock::now(),
                   listed ? std::string() : listed.error().message};
      bool catalogue = !listed || r->NoModels || r->Kind == "mock";
      {
        std::unique_lock lock(mu_);
        cache_[r->ID] = e;
      }
      add(*r, e.models, catalogue);
    };
    auto finished = [done, remaining](std::exception_ptr) {
      if (remaining->fetch_sub(1) == 1) done->Set(true);
    };
    asio::co_spawn(ex, task, finished);
  }
  // Gives up the loop's own share. A previous value of 1 means no task is outstanding; nobody has
  // set the result then, so waiting would never end. With two tasks still running the value is 3,
  // and the last of them sets it.
  if (remaining->fetch_sub(1) != 1) {
    // Every task uses this manager: wait for all of them, even when our own
    // caller gives up (each is bounded by the listing time-out).
    for (;;) {
      auto all = co_await done->Wait();
      if (all) break;
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
  std::vector<ModelInfo> list;
  {
    std::lock_guard lock(building->mu);
    list = std::move(building->list);
  }
  // Tasks add their names in the order they finish, so the order must be restored here.
  std::stable_sort(list.begin(), list.end(), [](const ModelInfo& a, const ModelInfo& b) { return a.ID < b.ID; });
  co_return list;
}

}  // namespace korvel::ai
