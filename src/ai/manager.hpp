#pragma once
// The AI service: the owner's provider settings (ia.json), the sealed API
// keys, the default model, the model listings with their cache, and the
// completion engine behind the node's OpenAI-compatible endpoint. All of it
// runs on this node only; no model is offered to or taken from the mesh.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "ai/catalogue.hpp"
#include "ai/http_client.hpp"
#include "ai/keystore.hpp"
#include "util/error.hpp"

namespace korvel::ai {

inline constexpr const char* kConfigFile = "ia.json";
inline constexpr auto kListingFresh = std::chrono::seconds(600);
inline constexpr auto kListingTimeout = std::chrono::seconds(10);
inline constexpr auto kProbeTimeout = std::chrono::milliseconds(1500);
inline constexpr std::size_t kMaxListingBytes = 8 << 20;
inline constexpr std::size_t kMaxBedrockListingBytes = 32 << 20;
inline constexpr const char* kDefaultBedrockRegion = "us-east-1";
inline constexpr const char* kDefaultAzureVersion = "2024-10-21";
inline constexpr const char* kNotShared = "este nodo no comparte modelos de IA con la red";

struct ProviderConf {
  bool Enabled = false;
  std::string BaseURL;
  bool Shared = false;  // always false: models are never shared
  std::map<std::string, std::string> Extra;
  bool Auto = false;  // made by auto-detection, not by the owner
};
boost::json::object ToJSON(const ProviderConf& c);

// A change of one provider's settings; an absent field leaves it as it is.
struct Update {
  std::optional<bool> Enabled;
  std::optional<std::string> BaseURL;
  std::optional<std::map<std::string, std::string>> Extra;
  std::optional<std::string> APIKey;
};
// From a request body; a member of the wrong type is an error.
Result<Update> UpdateFromJSON(const boost::json::object& body);

struct ModelInfo {
  std::string ID;  // "proveedor/modelo"
  std::string Provider;
  std::string Name;
  std::string Source;  // "api" or "catalogo"
};
boost::json::object ToJSON(const ModelInfo& m);

// One answer of the engine: a status, its content type and either the whole
// body or, for streams, a source of pieces written to the client one by one
// as they come (empty piece: the end).
struct Answer {
  unsigned status = 200;
  std::string contentType = "application/json; charset=utf-8";
  bool noCache = false;
  std::string body;
  std::function<boost::asio::awaitable<Result<std::string>>()> next;
};

// The node's own error answer: {"error": {"message", "type", "code"}}.
Answer ErrorAnswer(unsigned status, const std::string& message);
// The node's own completion object.
boost::json::object Completion(const std::string& model, const std::string& text, std::int64_t promptTokens,
                               std::int64_t completionTokens);
// The text of the first choice's message; empty when there is none.
std::string ExtractText(std::string_view answerBody);
// The stretch of a model's reply from its first "{" to its last "}", when
// that parses as a JSON object: how our services read an answer asked for
// as JSON, prose around it or not.
std::optional<boost::json::object> ObjectInReply(std::string_view text);
// A message's content as text: a string as it is, an array's "text" parts
// joined, anything else empty.
std::string MessageText(const boost::json::value& content);
// Model names from a listing body, in its order.
std::vector<std::string> ParseModelList(std::string_view body);

struct ManagerOptions {
  // Where log lines go; the program's log when empty.
  std::function<void(const std::string& line)> log;
  // The Bedrock listing host for a region (tests point it at a fake).
  std::function<std::string(const std::string& region)> bedrockControlURL;
  // The Bedrock runtime host for a region.
  std::function<std::string(const std::string& region)> bedrockRuntimeURL;
  // The default base URL of local providers, for auto-detection (tests).
  std::function<std::string(const ProviderDef&)> probeURL;
  // Pause between two polls of a pending Replicate prediction.
  std::chrono::milliseconds replicatePoll = std::chrono::milliseconds(1500);
  std::chrono::seconds replicateLimit = std::chrono::seconds(120);
};

class Manager {
 public:
  // Opens the AI directory (created 0700), its key store and its settings.
  // A key store that does not open under this identity fails.
  static Result<std::unique_ptr<Manager>> New(std::filesystem::path dir, std::span<const std::uint8_t> identity,
                                              ManagerOptions opts = {});
  ~Manager();

  std::string Key(const std::string& provider) const;
  Result<void> Configure(const std::string& provider, const Update& u);
  void SetDefault(const std::string& model);
  std::string Default() const;
  // One view per catalogue row, in catalogue order.
  boost::json::array Providers() const;
  // Switches on the local model servers that answer; their ids, sorted.
  boost::asio::awaitable<std::vector<std::string>> AutoDetect();

  // Every enabled provider's models, sorted by id.
  boost::asio::awaitable<std::vector<ModelInfo>> Models(bool refresh);
  std::vector<std::string> SharedModels() const { return {}; }

  // The OpenAI-compatible endpoint: the whole answer, maybe a stream.
  boost::asio::awaitable<Answer> Complete(std::string body);
  // For the node's own services: status and a JSON body, never a stream.
  boost::asio::awaitable<std::pair<unsigned, std::string>> CompleteJSON(std::string body);
  // A mesh request for our models: always refused.
  Answer HandleRemote() const;

  HTTPClient& Client() { return http_; }

  // Internal, used by the engine and the listings.
  ProviderConf conf(const std::string& provider) const;
  bool hasConf(const std::string& provider) const;
  std::string baseURL(const ProviderConf& c, const ProviderDef& row) const;
  static void authHeaders(HTTPRequest& req, const std::string& key, const ProviderDef& row);

 private:
  struct CacheEntry {
    std::vector<std::string> models;
    std::chrono::steady_clock::time_point at;
    std::string err;
  };
  struct Resolved {
    std::string provider;
    std::string model;
  };
  struct Call;  // one completion in progress

  Manager(std::filesystem::path dir, std::unique_ptr<Keystore> keys, ManagerOptions opts);
  void load();
  void saveLocked() const;
  void log(const std::string& line) const;
  std::string bedrockRegion(const ProviderConf& c) const;
  std::string bedrockControlURL(const std::string& region) const;
  std::string bedrockRuntimeURL(const std::string& region) const;

  // Listings.
  boost::asio::awaitable<Result<std::vector<std::string>>> fetchModels(ProviderConf c, const ProviderDef& row,
                                                                      std::chrono::milliseconds timeout);
  boost::asio::awaitable<Result<std::vector<std::string>>> fetchBedrock(ProviderConf c, std::string key,
                                                                       std::chrono::milliseconds timeout);
  boost::asio::awaitable<Result<std::vector<std::string>>> fetchReplicate(ProviderConf c, const ProviderDef& row,
                                                                         std::string key,
                                                                         std::chrono::milliseconds timeout);

  // The engine.
  Result<Resolved> resolve(const std::string& model) const;
  boost::asio::awaitable<Answer> dispatch(const Resolved& r, std::string_view body, const boost::json::object& req);
  boost::asio::awaitable<Answer> openAICall(const ProviderDef& row, const ProviderConf& c, const std::string& key,
                                            const std::string& model, std::string_view body);
  boost::asio::awaitable<Answer> streamPassThrough(const Resolved& r, std::string_view body);
  boost::asio::awaitable<Answer> anthropicCall(const ProviderDef& row, const ProviderConf& c, const std::string& key,
                                               const std::string& model, const boost::json::object& req);
  boost::asio::awaitable<Answer> bedrockCall(const ProviderDef& row, const ProviderConf& c, const std::string& key,
                                             const std::string& model, const boost::json::object& req);
  boost::asio::awaitable<Answer> replicateCall(const ProviderDef& row, const ProviderConf& c,
                                               const std::string& key, const std::string& model,
                                               const boost::json::object& req);
  Result<HTTPRequest> openAIRequest(const ProviderDef& row, const ProviderConf& c, const std::string& key,
                                    const std::string& model, std::string_view body, bool stream) const;

  const std::filesystem::path dir_;
  const std::unique_ptr<Keystore> keys_;
  const ManagerOptions opts_;

  mutable std::shared_mutex mu_;
  std::map<std::string, ProviderConf> providers_;
  std::string defaultModel_;
  std::map<std::string, CacheEntry> cache_;

  HTTPClient http_;
};

}  // namespace korvel::ai
