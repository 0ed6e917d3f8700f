// The file API: the index, uploads streamed into the content store, blobs
// streamed out with ranges, downloads from peers and their catalogues.
#include <fmt/format.h>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>

#include "cas/files.hpp"
#include "cas/store.hpp"
#include "portal/multipart.hpp"
#include "portal/server.hpp"
#include "portal/ui.hpp"
#include "portal/within.hpp"

namespace korvel::portal {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

inline constexpr auto kDownloadLimit = std::chrono::minutes(30);
inline constexpr const char* kNotHere = "no está en este nodo";
// Tied to the store's own blob limit, so the two can't drift apart. It is passed to
// handleStreaming with the upload route.
inline constexpr std::uint64_t kMaxUploadBytes = cas::kMaxBlobBytes;
// Size of the one buffer an upload uses, 262144 bytes; memory use therefore doesn't grow with the
// size of the file.
inline constexpr std::size_t kPieceBytes = 256 * 1024;

// A name as one URL path segment: unreserved characters and the few
// sub-delimiters a segment allows stay, everything else is %XX.
std::string pathSegment(std::string_view s) {
  static constexpr std::string_view kKeep = "-_.~$&+,:;=@";
  std::string out;
  // The bytes are read as unsigned because isalnum is undefined for negative values and the hex
  // form needs 0 to 255. "año 1.txt" in UTF-8 becomes "a%C3%B1o%201.txt", and a literal % becomes
  // %25, so the result decodes back to the same name.
  for (unsigned char c : s) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The common shape of the local index and a peer's catalogue, so the page can read both in the
// same way.
json::value filesJSON(const std::vector<cas::SharedFile>& files) {
  json::array a;
  a.reserve(files.size());
  for (const auto& f : files) a.push_back(cas::ToJSON(f));
  json::object o;
  o["files"] = std::move(a);
  return o;
}

json::value ok() {
  json::object o;
  o["ok"] = true;
  return o;
}

}  // namespace

void Server::fileRoutes() {
  // Each file part goes straight into the content store as it arrives.
  handleStreaming(
      "POST /api/archivos",
      [this](Request& req) -> asio::awaitable<Response> {
        auto boundary = BoundaryOf(req.Header("Content-Type"));
        if (!boundary) co_return fail(400, boundary.error().message);
        // Files are shared unless the query says exactly "no"; a missing or different value shares
        // them.
        const bool shared = req.Query("compartir") != "no";
        MultipartReader parts(req.body, *boundary);
        json::array added;
        std::vector<char> piece(kPieceBytes);
        while (true) {
          auto next = co_await parts.Next();
          if (!next) co_return fail(400, next.error().message);
          // Next gives an error, a part, or an empty optional once the closing boundary has been
          // reached.
          if (!*next) break;
          // A part without a file name is an ordinary form field and is passed over.
          if ((*next)->fileName.empty()) continue;
          auto writer = n_.Content().Begin();
          if (!writer) co_return fail(500, writer.error().message);
          while (true) {
            auto n = co_await parts.ReadPart(piece);
            // A failed read is a fault in what the client sent, hence 400; a failed write below is
            // the node's own, hence 500.
            if (!n) co_return fail(400, n.error().message);
            // Zero bytes mark the end of this part, not of the request.
            if (*n == 0) break;
            if (auto w = writer->Write(std::string_view(piece.data(), *n)); !w) co_return fail(500, w.error().message);
          }
          // The content is committed before AddFile lists it, so the index never names a file
          // whose upload broke off. Files from earlier parts are already listed by then and stay
          // so if a later part fails.
          auto stored = co_await n_.Sharing().Commit(std::move(*writer), std::string());
          if (!stored) co_return fail(500, stored.error().message);
          added.push_back(cas::ToJSON(n_.Sharing().AddFile((*next)->fileName, *stored, shared)));
        }
        json::object o;
        o["files"] = std::move(added);
        co_return writeJSON(200, o);
      },
      kMaxUploadBytes);

  handle("GET /api/archivos/{hash}", [this](Request& req) -> asio::awaitable<Response> {
    const std::string hash = req.Param("hash");
    auto opened = n_.Content().OpenBlob(hash);
    if (!opened) co_return fail(404, kNotHere);
    // The reply keeps the blob open until its last byte is written.
    auto blob = std::make_shared<cas::BlobFile>(std::move(*opened));
    FileSource source;
    source.size = blob->size();
    // The lambda shares ownership of the blob, so the file outlives this handler for as long as
    // the source is in use.
    source.readAt = [blob](std::uint64_t offset, std::span<std::uint8_t> into) { return blob->ReadAt(offset, into); };
    auto info = n_.Sharing().FileInfo(hash);
    // A blob can be in the store without an index entry. It is then named after the first 12
    // characters of its hash and sent as plain bytes.
    const std::string name = info ? info->Name : hash.substr(0, 12);
    std::string type = info ? info->Mime : "application/octet-stream";
    // Content never changes under its hash: the hash is the perfect ETag.
    Response r = ServeFileStream(req, std::move(source), std::move(type), "\"" + hash + "\"");
    // With ver=1 the browser may show the file in place, otherwise it saves it. The filename* form
    // carries UTF-8 names, and the escaping in pathSegment keeps quotes and line breaks out of the
    // header.
    r.msg.set(
        http::field::content_disposition,
        fmt::format("{}; filename*=UTF-8''{}", req.Query("ver") == "1" ? "inline" : "attachment", pathSegment(name)));
    // Keeps the browser to the declared type, so a text file is not run as a page because it looks
    // like HTML.
    r.msg.set("X-Content-Type-Options", "nosniff");
    // Stored files are served from the portal's own origin. The sandbox gives a page opened in
    // place an origin of its own and no scripts, so it can't act with the user's session.
    r.msg.set("Content-Security-Policy", "sandbox");
    co_return r;
  });

  handle("GET /api/archivos",
         [this](Request&) -> asio::awaitable<Response> { co_return writeJSON(200, filesJSON(n_.Sharing().List())); });

  handle("POST /api/archivos/descargar", [this](Request& req) -> asio::awaitable<Response> {
    auto body = decode(req);
    if (!body) co_return fail(400, body.error().message);
    auto hash = textField(*body, "hash");
    auto name = textField(*body, "name");
    auto peer = textField(*body, "peer");
    if (!hash || !name || !peer) co_return fail(400, "cuerpo JSON inválido");
    auto got = co_await within(n_.Sharing().DownloadFile(*hash, *name, *peer), kDownloadLimit,
                               "se agotó el tiempo de la descarga");
    // Covers the peer's failures and the 30 minute limit alike.
    if (!got) co_return fail(502, got.error().message);
    co_return writeJSON(200, cas::ToJSON(*got));
  });

  handle("POST /api/archivos/{hash}/compartir", [this](Request& req) -> asio::awaitable<Response> {
    // The default is to stop sharing: a missing body, a missing field or a value that isn't a JSON
    // boolean, such as the string "true", all leave it false.
    bool shared = false;
    if (auto body = decode(req))
      if (const auto* v = body->if_contains("shared"); v && v->is_bool()) shared = v->get_bool();
    auto set = n_.Sharing().SetShared(req.Param("hash"), shared);
    if (!set) co_return fail(404, set.error().message);
    co_return writeJSON(200, ok());
  });

  handle("DELETE /api/archivos/{hash}", [this](Request& req) -> asio::awaitable<Response> {
    // The answer is ok whatever the hash was, so repeating a delete gives the same reply.
    n_.Sharing().RemoveFile(req.Param("hash"));
    co_return writeJSON(200, ok());
  });

  handle("GET /api/pares/{id}/archivos", [this](Request& req) -> asio::awaitable<Response> {
    // Asks the peer itself, so a failure is reported as 502 and not as an empty list.
    auto files = co_await n_.Sharing().RemoteCatalog(req.Param("id"));
    if (!files) co_return fail(502, files.error().message);
    co_return writeJSON(200, filesJSON(*files));
  });
}

}  // namespace korvel::portal
