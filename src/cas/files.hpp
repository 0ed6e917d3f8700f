#pragma once
// File sharing: the index of the files the owner added or downloaded (a
// name, a type, a date and a "shared" flag over blobs of the content store),
// the catalogue and blob protocols that serve them to peers, DHT provider
// announcements, and fetching a blob by hash from whichever peer has it.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cas/store.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "service/context.hpp"

namespace korvel::cas {

inline constexpr const char* kFilesFile = "archivos.json";
inline constexpr const char* kBlobProtocol = service::protocol::kBlob;
inline constexpr const char* kCatalogProtocol = service::protocol::kCatalogue;
inline constexpr const char* kNotHere = "no lo tengo";
inline constexpr const char* kUnknownFile = "archivo desconocido";
inline constexpr const char* kNoPeerHasIt = "ningún par tiene ese contenido";
// Live-feed event of a download in progress: {"hash", "recibido", "total", "par"}.
inline constexpr const char* kProgressEvent = "descarga";

inline constexpr std::size_t kMaxNameBytes = 200;
inline constexpr std::size_t kFrameLimitBytes = 4096;
inline constexpr std::size_t kCatalogLimitBytes = 16 << 20;
inline constexpr auto kTransferLimit = std::chrono::minutes(30);
// The largest blob taken from a peer: the largest upload (8 GiB).
inline constexpr std::uint64_t kMaxBlobBytes = std::uint64_t{8} << 30;
// A transfer with no byte for this long is given up.
inline constexpr auto kStallLimit = std::chrono::seconds(60);

struct SharedFile {
  std::string Hash;
  std::string Name;
  std::int64_t Size = 0;
  std::string Mime;
  std::int64_t Added = 0;
  bool Shared = false;
  std::string Origin;  // peer it was downloaded from; never in the catalogue

  friend bool operator==(const SharedFile&, const SharedFile&) = default;
};
boost::json::object ToJSON(const SharedFile& f);
Result<SharedFile> SharedFileFromJSON(const boost::json::value& v);

// The last path element, "\" read as "/", cut to 200 bytes; "archivo" when
// nothing is left.
std::string cleanName(std::string_view name);
// The type for a file name, by extension; "application/octet-stream" when
// unknown.
std::string mimeOf(std::string_view name);

class Files {
 public:
  // Loads "archivos.json" from dataDir (a missing or unreadable one gives an
  // empty index). Nothing touches the network.
  static std::unique_ptr<Files> Open(service::Context& ctx, Store& store, const std::filesystem::path& dataDir);

  // Serves the blob and catalogue protocols.
  void Start();

  // Indexes a blob just stored under name; an indexed hash keeps its entry
  // and only gains the shared flag. Shared files are announced.
  SharedFile AddFile(std::string_view name, const PutResult& stored, bool shared);
  // Newest first.
  std::vector<SharedFile> List() const;
  std::optional<SharedFile> FileInfo(std::string_view hash) const;
  Result<void> SetShared(std::string_view hash, bool shared);
  // The entry goes; the blob stays in the store.
  void RemoveFile(std::string_view hash);
  // Shared entries (the "files" figure of presence).
  std::size_t count() const;

  // Announces every shared hash and the extra ones given (site manifests).
  boost::asio::awaitable<void> Reprovide(std::vector<std::string> extra = {});

  // Makes a blob present locally: from the hinted peers, then the DHT's
  // providers, then every connected peer, each checked against the hash.
  boost::asio::awaitable<Result<void>> Fetch(std::string hash, std::vector<p2p::PeerId> hints);
  // Fetches and indexes a file (not shared) from a peer or anyone.
  boost::asio::awaitable<Result<SharedFile>> DownloadFile(std::string hash, std::string name, std::string peer);
  // Writer.Commit on the blocking pool: flushing a big blob to disk must not
  // hold an I/O thread.
  boost::asio::awaitable<Result<PutResult>> Commit(Writer writer, std::string expected);

  // A peer's shared files.
  boost::asio::awaitable<Result<std::vector<SharedFile>>> RemoteCatalog(std::string peer);

  Store& store() { return store_; }

  // Announces a hash in the DHT in the background; failures are silent.
  void provide(std::string hash);
  // Who may have a blob: the hints, then the DHT's providers, then every
  // connected peer; never this node.
  boost::asio::awaitable<std::vector<p2p::PeerId>> candidates(std::string hash, std::vector<p2p::PeerId> hints);
  // The blob from the first of peers that gives it whole and correct.
  boost::asio::awaitable<Result<void>> fetchAny(std::string hash, std::vector<p2p::PeerId> peers);

 private:
  Files(service::Context& ctx, Store& store, std::filesystem::path path);

  boost::asio::awaitable<void> announce(std::string hash);
  boost::asio::awaitable<Result<void>> fetchFrom(std::string hash, p2p::PeerId peer);
  boost::asio::awaitable<void> handleBlob(service::Inbound& in);
  boost::asio::awaitable<void> handleCatalog(service::Inbound& in);
  void saveLocked() const;

  service::Context& ctx_;
  Store& store_;
  const std::filesystem::path path_;

  mutable std::mutex mu_;
  std::map<std::string, SharedFile, std::less<>> index_;  // by hash; guarded by mu_
};

}  // namespace korvel::cas
