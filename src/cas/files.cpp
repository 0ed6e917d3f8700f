/*
 * Keeps an index of files whose bytes live in a content store, serves blobs and a catalogue of
 * shared entries to peers, and fetches missing blobs from them. Open loads the index from its
 * state file, and Start registers the two protocol handlers. A download runs from DownloadFile
 * through Fetch, candidates, fetchAny and fetchFrom, which streams into a store Writer and hands
 * it to Commit with the expected hash; only after that does the file get an index entry. The index
 * is guarded by mu_, which covers map access and the save after a change but is released before
 * any co_await or announcement.
 */
#include "cas/files.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "p2p/host.hpp"
#include "p2p/net/async_util.hpp"
#include "p2p/protocols/kad/dht.hpp"
#include "service/blocking.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/state_file.hpp"
#include "util/strings.hpp"

namespace korvel::cas {
namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Buffer size for both sending and receiving. The two sides need not agree on it, because after
// the header a blob travels as plain bytes without piece boundaries.
inline constexpr std::size_t kPieceBytes = 256 * 1024;
// How much of a peer ID a log line shows.
inline constexpr std::size_t kLogCutBytes = 16;
inline constexpr std::size_t kMaxProviders = 10;
// Caps the DHT part of candidates. Providers found before the time runs out are still used.
inline constexpr auto kProviderSearch = 6s;
inline constexpr auto kProviderAddrTTL = std::chrono::hours(1);
// Applies to one hash at a time, so Reprovide with many hashes can run for many times this long.
inline constexpr auto kAnnounceLimit = 60s;
inline constexpr auto kProgressEvery = 1s;
inline constexpr auto kOpenTimeout = 30s;
inline constexpr const char* kOctetStream = "application/octet-stream";
// Blob and catalogue requests are tiny; a handful per peer at once is plenty.
inline constexpr std::size_t kServedPerPeer = 8;

// Types by extension; the system's table fills in what is not here.
const std::unordered_map<std::string, std::string>& mimeTable() {
  // Built once, on first use, and shared afterwards; later edits to the system file are not seen
  // until a restart.
  static const auto table = [] {
    std::unordered_map<std::string, std::string> t;
    const std::pair<const char*, const char*> builtIn[] = {
        {"htm html shtml ehtml", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"xml xsl xbl", "text/xml; charset=utf-8"},
        {"txt text", "text/plain; charset=utf-8"},
        {"csv", "text/csv; charset=utf-8"},
        {"ics", "text/calendar; charset=utf-8"},
        {"vtt", "text/vtt; charset=utf-8"},
        {"xht xhtml", "application/xhtml+xml"},
        {"png", "image/png"},
        {"jpg jpeg jfif pjp pjpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"apng", "image/apng"},
        {"svg", "image/svg+xml"},
        {"bmp", "image/bmp"},
        {"ico", "image/vnd.microsoft.icon"},
        {"tif tiff", "image/tiff"},
        {"xbm", "image/x-xbitmap"},
        {"pdf", "application/pdf"},
        {"ai eps ps", "application/postscript"},
        {"rtf", "application/rtf"},
        {"rdf", "application/rdf+xml"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"zip", "application/zip"},
        {"gz", "application/gzip"},
        {"apk", "application/vnd.android.package-archive"},
        {"wasm", "application/wasm"},
        {"bin com exe", kOctetStream},
        {"eml", "message/rfc822"},
        {"mp3", "audio/mpeg"},
        {"m4a", "audio/mp4"},
        {"ogg oga opus", "audio/ogg"},
        {"flac", "audio/flac"},
        {"wav", "audio/wav"},
        {"webm", "audio/webm"},
        {"mp4", "video/mp4"},
        {"ogv", "video/ogg"},
    };
    for (const auto& [exts, type] : builtIn) {
      // emplace keeps the first entry for an extension, so the list above wins over the system
      // file read below.
      std::istringstream words(exts);
      for (std::string ext; words >> ext;) t.emplace(ext, type);
    }
    // "type ext ext ..." per line, "#" comments.
    std::ifstream system("/etc/mime.types");
    // Without the file the loop has no lines and the built-in types stand alone. A line with a
    // type but no extensions adds nothing.
    for (std::string line; std::getline(system, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type;
      words >> type;
      for (std::string ext; words >> ext;) t.emplace(util::ToLowerASCII(ext), type);
    }
    return t;
  }();
  return table;
}

Result<p2p::PeerId> parsePeer(std::string_view text) {
  auto id = p2p::PeerId::Parse(text);
  if (!id) return Fail(fmt::format("par inválido: {}", id.error().message));
  return *id;
}

// The first message of a blob answer. The error key is left out on success, and fetchFrom takes a
// missing or empty one as "the bytes follow".
json::object header(std::int64_t size, std::string_view error) {
  json::object h;
  h["size"] = size;
  if (!error.empty()) h["error"] = error;
  return h;
}

}  // namespace

json::object ToJSON(const SharedFile& f) {
  json::object o;
  o["hash"] = f.Hash;
  o["name"] = f.Name;
  o["size"] = f.Size;
  o["mime"] = f.Mime;
  o["added"] = f.Added;
  o["shared"] = f.Shared;
  // An empty Origin leaves no key at all, which is how handleCatalog keeps it from peers: it
  // clears the field before calling this.
  if (!f.Origin.empty()) o["origin"] = f.Origin;
  return o;
}

Result<SharedFile> SharedFileFromJSON(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return Fail("archivo mal formado");
  SharedFile f;
  // The readers below treat an absent or null field as fine and keep the default. A field of the
  // wrong type makes the whole entry fail.
  auto text = [&](const char* key, std::string& out) {
    const auto* m = o->if_contains(key);
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = std::string(m->get_string());
    return true;
  };
  auto number = [&](const char* key, std::int64_t& out) {
    const auto* m = o->if_contains(key);
    if (!m || m->is_null()) return true;
    // Only a signed 64-bit integer passes: 5.0 is held as a double, and a number past the int64
    // range as unsigned or double, so both are refused.
    if (!m->is_int64()) return false;
    out = m->get_int64();
    return true;
  };
  bool ok = text("hash", f.Hash) && text("name", f.Name) && number("size", f.Size) && text("mime", f.Mime) &&
            number("added", f.Added) && text("origin", f.Origin);
  if (const auto* shared = o->if_contains("shared"); shared && !shared->is_null()) {
    ok = ok && shared->is_bool();
    if (shared->is_bool()) f.Shared = shared->get_bool();
  }
  if (!ok) return Fail("archivo mal formado");
  return f;
}

std::string cleanName(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // After trailing slashes are gone, "fotos\playa.jpg" has become "fotos/playa.jpg" and yields
  // "playa.jpg". The size check keeps a lone "/" whole so that the next line can replace it.
  if (auto slash = s.rfind('/'); slash != std::string::npos && s.size() > 1) s = s.substr(slash + 1);
  if (s.empty() || s == "." || s == "/") s = "archivo";
  // The limit counts bytes, so the cut is made by a UTF-8 helper rather than substr, which could
  // split a character.
  return std::string(util::CutUTF8(s, kMaxNameBytes));
}

std::string mimeOf(std::string_view name) {
  auto dot = name.rfind('.');
  // A dot followed by a slash belongs to a directory, as in "v1.2/readme", and is not an
  // extension. With "copia.tar.gz" only "gz" counts.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return kOctetStream;
  const auto& table = mimeTable();
  auto it = table.find(util::ToLowerASCII(name.substr(dot + 1)));
  return it == table.end() ? kOctetStream : it->second;
}

std::unique_ptr<Files> Files::Open(service::Context& ctx, Store& store, const std::filesystem::path& dataDir) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Files> files(new Files(ctx, store, dataDir / kFilesFile));
  auto loaded = util::LoadStateFile(files->path_);
  if (!loaded) return files;
  // A state file without a usable index gives an empty one, and a bad entry in the loop below is
  // skipped without losing the others.
  const auto* index = loaded->as_object().if_contains("index");
  if (!index || !index->is_object()) return files;
  for (const auto& [hash, entry] : index->as_object()) {
    auto f = SharedFileFromJSON(entry);
    // An entry under another hash than its own would serve the wrong bytes.
    if (f && IsHash(hash) && f->Hash == hash) files->index_.emplace(std::string(hash), std::move(*f));
  }
  return files;
}

Files::Files(service::Context& ctx, Store& store, std::filesystem::path path)
    : ctx_(ctx), store_(store), path_(std::move(path)) {}

// Both handlers capture this, so the Files object must outlive their registration. Blobs get the
// long transfer deadline because one answer may carry gigabytes; the catalogue keeps the default.
void Files::Start() {
  service::ServeLimits blob;
  blob.requestBytes = kFrameLimitBytes;
  blob.perPeer = kServedPerPeer;
  blob.deadline = kTransferLimit;
  ctx_.serveProtocol(kBlobProtocol, blob, [this](service::Inbound& in) { return handleBlob(in); });
  service::ServeLimits catalog;
  catalog.requestBytes = kFrameLimitBytes;
  catalog.perPeer = kServedPerPeer;
  ctx_.serveProtocol(kCatalogProtocol, catalog, [this](service::Inbound& in) { return handleCatalog(in); });
}

// The caller must hold mu_. The whole index is written on each call, so its cost grows with the
// number of files.
void Files::saveLocked() const {
  json::object index;
  for (const auto& [hash, f] : index_) index[hash] = ToJSON(f);
  json::object file;
  file["index"] = std::move(index);
  (void)util::SaveStateFile(path_, file);  // logged there; the index in memory stays
}

SharedFile Files::AddFile(std::string_view name, const PutResult& stored, bool shared) {
  SharedFile f;
  f.Hash = stored.hash;
  f.Name = cleanName(name);
  f.Size = static_cast<std::int64_t>(stored.bytes);
  f.Mime = mimeOf(f.Name);
  f.Added = util::UnixNow();
  f.Shared = shared;
  {
    std::lock_guard lock(mu_);
    // For a hash already indexed, emplace changes nothing: adding the bytes of "a.txt" again as
    // "b.txt" returns the "a.txt" entry with its old date. Passing shared as false does not
    // unshare it.
    auto [it, added] = index_.emplace(f.Hash, f);
    if (!added && shared) it->second.Shared = true;
    f = it->second;
    saveLocked();
  }
  // Done after the lock is released; the announcement needs only the hash.
  if (shared) provide(f.Hash);
  return f;
}

std::vector<SharedFile> Files::List() const {
  std::vector<SharedFile> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(index_.size());
    for (const auto& [hash, f] : index_) out.push_back(f);
  }
  // The map yields entries in hash order, and the stable sort keeps that order among files with
  // the same second in Added, so the listing does not jump between calls.
  std::stable_sort(out.begin(), out.end(), [](const SharedFile& a, const SharedFile& b) { return a.Added > b.Added; });
  return out;
}

std::optional<SharedFile> Files::FileInfo(std::string_view hash) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(hash);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

Result<void> Files::SetShared(std::string_view hash, bool shared) {
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(hash);
    if (it == index_.end()) return Fail(kUnknownFile, ErrorKind::NotFound);
    it->second.Shared = shared;
    saveLocked();
  }
  // Only sharing triggers an announcement. Unsharing takes the file out of the catalogue and out
  // of later Reprovide rounds, but sends nothing to the DHT.
  if (shared) provide(std::string(hash));
  return {};
}

void Files::RemoveFile(std::string_view hash) {
  std::lock_guard lock(mu_);
  auto it = index_.find(hash);
  if (it == index_.end()) return;
  index_.erase(it);
  saveLocked();
}

std::size_t Files::count() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(index_.begin(), index_.end(), [](const auto& e) { return e.second.Shared; }));
}

void Files::provide(std::string hash) {
  // The background task holds this and its own copy of the hash. The caller's string may go away,
  // but the Files object must not while the task runs.
  ctx_.goLoop([this, hash = std::move(hash)]() { return announce(hash); });
}

asio::awaitable<void> Files::announce(std::string hash) {
  auto cid = CID(hash);
  auto dht = ctx_.DHT();
  // With an invalid hash, no DHT or no connected peers there is nobody to tell, so it ends
  // quietly. A later Reprovide tries shared files again.
  if (!cid || !dht || ctx_.ConnectedPeers().empty()) co_return;
  (void)co_await p2p::net::WithTimeout(dht->Provide(cid->Multihash()), kAnnounceLimit, "DHT");
}

asio::awaitable<void> Files::Reprovide(std::vector<std::string> extra) {
  std::vector<std::string> hashes;
  {
    std::lock_guard lock(mu_);
    // Hashes are copied out under the lock, since the announcements below suspend and the index
    // may change meanwhile. They run one after another.
    for (const auto& [hash, f] : index_)
      if (f.Shared) hashes.push_back(hash);
  }
  hashes.insert(hashes.end(), extra.begin(), extra.end());
  for (auto& h : hashes) co_await announce(std::move(h));
}

asio::awaitable<std::vector<p2p::PeerId>> Files::candidates(std::string hash, std::vector<p2p::PeerId> hints) {
  const auto self = ctx_.ID();
  std::vector<p2p::PeerId> out;
  // Keeps the first position of a peer and drops repeats and this node. Insertion order is the
  // order in which fetchAny tries them, so hinted peers come first.
  auto add = [&](const p2p::PeerId& p) {
    if (p != self && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const auto& h : hints) add(h);
  auto cid = CID(hash);
  auto dht = ctx_.DHT();
  auto host = ctx_.Host();
  if (cid && dht && host && !ctx_.ConnectedPeers().empty()) {
    // The callback shares ownership of this list, so it has valid memory to write to even if it
    // outlives this coroutine's own reference.
    auto found = std::make_shared<std::vector<p2p::PeerAddrs>>();
    std::function<void(const p2p::PeerAddrs&)> onFound = [found](const p2p::PeerAddrs& p) { found->push_back(p); };
    (void)co_await p2p::net::WithTimeout(dht->FindProviders(cid->Multihash(), kMaxProviders, std::move(onFound)),
                                         kProviderSearch, "DHT");
    for (const auto& p : *found) {
      // add would refuse this node anyway; skipping here also keeps its own addresses out of the
      // peerstore.
      if (p.id == self) continue;
      if (!p.addrs.empty()) host->Peerstore().AddAddrs(p.id, p.addrs, kProviderAddrTTL);
      add(p.id);
    }
  }
  for (const auto& p : ctx_.ConnectedPeers()) add(p);
  co_return out;
}

asio::awaitable<Result<void>> Files::Fetch(std::string hash, std::vector<p2p::PeerId> hints) {
  if (!IsHash(hash)) co_return Fail(kInvalidHash);
  // A blob already in the store needs no network at all, so this comes before the peer search.
  if (store_.Has(hash)) co_return Result<void>{};
  auto peers = co_await candidates(hash, std::move(hints));
  co_return co_await fetchAny(std::move(hash), std::move(peers));
}

asio::awaitable<Result<void>> Files::fetchAny(std::string hash, std::vector<p2p::PeerId> peers) {
  // Checked again because the search in between takes time, during which another download may have
  // stored the blob, and because this method can be called directly.
  if (store_.Has(hash)) co_return Result<void>{};
  if (peers.empty()) co_return Fail(kNoPeerHasIt, ErrorKind::Unavailable);
  // Any failure moves on to the next peer, including a hash mismatch found at commit. If all fail,
  // the caller sees only the last peer's error.
  Result<void> last;
  for (const auto& peer : peers) {
    last = co_await fetchFrom(hash, peer);
    if (last) co_return last;
  }
  co_return last;
}

asio::awaitable<Result<void>> Files::fetchFrom(std::string hash, p2p::PeerId peer) {
  auto opened = co_await ctx_.OpenStream(peer, kBlobProtocol, kOpenTimeout);
  if (!opened) co_return std::unexpected(opened.error());
  std::shared_ptr<p2p::ByteStream> stream = std::move(*opened);
  const std::string peerText = peer.ToBase58();

  // Two layers of result: the outer one fails when the overall time limit strikes, the inner one
  // carries the transfer's own errors. The lambda captures locals by reference, which works
  // because it is awaited before this function returns.
  auto transfer = [&]() -> asio::awaitable<p2p::Result<Result<Writer>>> {
    json::object req;
    req["hash"] = hash;
    auto wrote = co_await service::writeMsg(*stream, req);
    if (!wrote) co_return Result<Writer>(std::unexpected(wrote.error()));
    (void)co_await stream->CloseWrite();
    service::FrameReader reader(*stream, kFrameLimitBytes);
    auto head = co_await reader.readMsg(kFrameLimitBytes);
    if (!head) co_return Result<Writer>(std::unexpected(head.error()));
    const auto* h = head->if_object();
    if (!h) co_return Result<Writer>(Fail("cabecera de bloque inválida", ErrorKind::Unavailable));
    // Looked at before the size, because a refusal also carries size 0 and would otherwise pass
    // for an empty blob.
    if (const auto* e = h->if_contains("error"); e && e->is_string() && !e->get_string().empty())
      co_return Result<Writer>(Fail(std::string(e->get_string()), ErrorKind::Unavailable));
    const auto* s = h->if_contains("size");
    if (!s || !s->is_int64() || s->get_int64() < 0)
      co_return Result<Writer>(Fail("cabecera de bloque inválida", ErrorKind::Unavailable));
    const auto size = static_cast<std::uint64_t>(s->get_int64());
    // A peer announcing more than any upload may hold would only fill our disk.
    if (size > kMaxBlobBytes) co_return Result<Writer>(Fail("bloque demasiado grande", ErrorKind::Unavailable));

    auto writer = store_.Begin();
    if (!writer) co_return Result<Writer>(std::unexpected(writer.error()));
    // Reading the header may have pulled in the first bytes of the blob as well. They must be
    // written before the stream is read directly, or the start would be lost; anything beyond the
    // announced size is cut off.
    std::string piece = reader.TakeBuffered();
    if (piece.size() > size) piece.resize(size);
    if (auto w = writer->Write(piece); !w) co_return Result<Writer>(std::unexpected(w.error()));
    piece.resize(kPieceBytes);
    auto reported = Clock::now();
    while (writer->Written() < size) {
      // Never asks for more than is missing. For 600000 bytes with nothing buffered, full reads
      // would be 262144, 262144 and 75712; shorter reads just take more rounds.
      const std::size_t want = std::min<std::uint64_t>(kPieceBytes, size - writer->Written());
      auto readPiece = [&]() -> asio::awaitable<p2p::Result<std::size_t>> {
        auto [ec, n] = co_await stream->ReadSome(asio::buffer(piece.data(), want));
        if (ec) co_return p2p::Fail(ec == asio::error::eof ? "fin prematuro" : ec.message());
        co_return n;
      };
      // The stall limit restarts with each read, so a slow but steady peer is bounded only by the
      // transfer limit around the whole exchange.
      auto got = co_await p2p::net::WithTimeout(readPiece(), kStallLimit, "bloque");
      if (!got) break;  // short: the hash check below names it
      if (auto w = writer->Write(std::string_view(piece.data(), *got)); !w)
        co_return Result<Writer>(std::unexpected(w.error()));
      // Checked only after a piece arrives, so a blob that comes in within a second emits no
      // progress event.
      if (Clock::now() - reported >= kProgressEvery) {
        reported = Clock::now();
        json::object progress;
        progress["hash"] = hash;
        progress["recibido"] = writer->Written();
        progress["total"] = size;
        progress["par"] = peerText;
        ctx_.emit(kProgressEvent, progress);
      }
    }
    co_return Result<Writer>(std::move(*writer));
  };
  auto received = co_await p2p::net::WithTimeout(transfer(), kTransferLimit, "transferencia");
  if (!received) {
    stream->Reset();
    co_return Fail(received.error().message, ErrorKind::Unavailable);
  }
  if (!*received) {
    stream->Reset();
    co_return std::unexpected(received->error());
  }
  stream->Reset();  // everything needed has been read
  // The expected hash goes along so that the store can refuse wrong or short content; success is
  // reported only after this.
  auto committed = co_await Commit(std::move(**received), hash);
  if (!committed) co_return std::unexpected(committed.error());
  co_return Result<void>{};
}

asio::awaitable<Result<PutResult>> Files::Commit(Writer writer, std::string expected) {
  // Shared ownership keeps the writer alive as long as any copy of the closure exists, whatever
  // happens to this coroutine.
  auto w = std::make_shared<Writer>(std::move(writer));
  // Named first: GCC 12 destroys a closure built inside a co_await's
  // arguments twice.
  auto commit = [w, expected = std::move(expected)] { return w->Commit(expected); };
  auto committed = co_await service::RunBlocking(ctx_, std::move(commit));
  // Here the outer result says whether the job ran at all; the commit's own outcome, good or bad,
  // is passed on below.
  if (!committed) co_return Fail("escritura cancelada", ErrorKind::Unavailable);
  co_return std::move(*committed);
}

asio::awaitable<Result<SharedFile>> Files::DownloadFile(std::string hash, std::string name, std::string peer) {
  std::vector<p2p::PeerId> hints;
  // The peer is only a hint: text that does not parse is ignored, and the search goes on through
  // the DHT and the connected peers.
  if (!peer.empty())
    if (auto id = p2p::PeerId::Parse(peer)) hints.push_back(*id);
  auto fetched = co_await Fetch(hash, std::move(hints));
  if (!fetched) co_return std::unexpected(fetched.error());
  SharedFile f;
  f.Hash = hash;
  // Without a name, the first 12 characters of the hash serve as one.
  f.Name = cleanName(name.empty() ? hash.substr(0, 12) : name);
  f.Mime = mimeOf(f.Name);
  auto size = store_.Size(hash);
  f.Size = size ? static_cast<std::int64_t>(*size) : 0;
  f.Added = util::UnixNow();
  f.Origin = peer;
  {
    std::lock_guard lock(mu_);
    // An existing entry wins over the new one and is what the caller gets back, so downloading a
    // file already indexed keeps its name, date and shared flag.
    f = index_.emplace(hash, f).first->second;
    saveLocked();
  }
  util::Log("[archivos] descargado {} ({} bytes) de {}", f.Name, f.Size, util::Abbreviate(peer, kLogCutBytes));
  co_return f;
}

asio::awaitable<Result<std::vector<SharedFile>>> Files::RemoteCatalog(std::string peer) {
  auto id = parsePeer(peer);
  if (!id) co_return std::unexpected(id.error());
  auto answer =
      co_await ctx_.request(*id, kCatalogProtocol, json::object(), kCatalogLimitBytes, service::kStreamDeadline);
  if (!answer) co_return std::unexpected(answer.error());
  // Entries that are malformed or lack a valid hash are left out one by one. An answer without a
  // "files" array gives an empty catalogue, not an error.
  std::vector<SharedFile> files;
  const auto* o = answer->if_object();
  const auto* list = o ? o->if_contains("files") : nullptr;
  if (list && list->is_array())
    for (const auto& entry : list->get_array())
      if (auto f = SharedFileFromJSON(entry); f && IsHash(f->Hash)) files.push_back(std::move(*f));
  co_return files;
}

asio::awaitable<void> Files::handleBlob(service::Inbound& in) {
  std::string hash;
  if (const auto* o = in.request.if_object())
    if (const auto* h = o->if_contains("hash"); h && h->is_string()) hash = std::string(h->get_string());
  // Looks in the store by hash and does not consult the index. A request without a usable hash
  // arrives here with an empty string.
  auto blob = store_.OpenBlob(hash);
  if (!blob) {
    (void)co_await service::writeMsg(in.stream, header(0, kNotHere));
    co_return;
  }
  auto wrote = co_await service::writeMsg(in.stream, header(static_cast<std::int64_t>(blob->size()), ""));
  if (!wrote) co_return;
  std::vector<std::uint8_t> piece(kPieceBytes);
  for (std::uint64_t at = 0; at < blob->size();) {
    // ReadAt may fill less than the buffer, so the position advances by what was read. An empty
    // blob skips the loop, and its header is the whole answer.
    auto n = blob->ReadAt(at, piece);
    if (!n || *n == 0) {
      in.stream.Reset();  // the reader sees a short blob and refuses it
      co_return;
    }
    auto ec = co_await in.stream.Write(asio::buffer(piece.data(), *n));
    if (ec) co_return;
    at += *n;
  }
}

asio::awaitable<void> Files::handleCatalog(service::Inbound& in) {
  json::array files;
  // List returns copies, so clearing Origin here does not touch the index.
  for (auto& f : List()) {
    if (!f.Shared) continue;
    f.Origin.clear();
    files.push_back(ToJSON(f));
  }
  json::object answer;
  answer["files"] = std::move(files);
  (void)co_await service::writeMsg(in.stream, answer);
}

}  // namespace korvel::cas
