/*
 * Answers requests for files, from memory for the panel and through a descriptor for files that
 * may be too big to hold. Both ways go through planFile, which settles the status and headers and
 * returns the bytes to send, if any. Panel files then become a plain body; descriptor files are
 * read into the body when the range is small, and otherwise sent in pieces by a producer stored in
 * the response. That producer shares ownership of the descriptor, which stays open until the last
 * owner is gone.
 */
#include "portal/ui.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <vector>

#include "util/encoding.hpp"
#include "util/strings.hpp"

namespace korvel::portal {
namespace {

// Pieces a file is streamed in.
constexpr std::size_t kFilePieceBytes = 256 * 1024;
// Ranges up to this size are read at once and sent with the header.
constexpr std::uint64_t kInlineFileBytes = 64 * 1024;

struct TypeByExtension {
  std::string_view ext;
  std::string_view type;
};

constexpr std::array<TypeByExtension, 19> kTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".webmanifest", "application/manifest+json"},
}};

// The first 16 bytes of the SHA-256 as 32 hex digits, inside the quotes that are part of an ETag,
// so equal contents give equal tags.
std::string etagOf(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> sum{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum.data());
  std::string tag = "\"";
  tag += util::HexEncode(std::span<const std::uint8_t>(sum.data(), 16));
  tag += '"';
  return tag;
}

// Digits only, to the last character: a sign, a stray character, an empty text or a value over 64
// bits gives nothing.
std::optional<std::uint64_t> parseNumber(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; several ranges or a
// malformed header are treated as no range (the whole file is served).
std::optional<ByteRange> parseRange(std::string_view header, std::uint64_t size, bool& unsatisfiable) {
  // Tells the two empty results apart: a malformed range gives the whole file, an unsatisfiable
  // one gives 416.
  unsatisfiable = false;
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view bounds = util::TrimSpace(header.substr(6));
  if (bounds.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = bounds.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = util::TrimSpace(bounds.substr(0, dash));
  std::string_view b = util::TrimSpace(bounds.substr(dash + 1));
  if (a.empty()) {
    auto n = parseNumber(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // The last n bytes: with size 1000, "bytes=-300" gives 700-999; with size 200 it gives the
    // whole file, 0-199.
    std::uint64_t len = std::min(*n, size);
    return ByteRange{size - len, size - 1};
  }
  auto first = parseNumber(a);
  if (!first) return std::nullopt;
  // Also true for every start when the file is empty, so size - 1 below cannot wrap.
  if (*first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  std::uint64_t last = size - 1;
  if (!b.empty()) {
    auto l = parseNumber(b);
    if (!l || *l < *first) return std::nullopt;
    // An end past the file is cut: "bytes=500-2000" of 1000 bytes gives 500-999.
    last = std::min(*l, size - 1);
  }
  return ByteRange{*first, last};
}

// The status and validator headers of a static file answer, with the bytes
// to send; nothing when the answer is final without them (304, 416).
std::optional<ByteRange> planFile(const Request& req, Response& r, std::uint64_t size, const std::string& etag) {
  r.msg.set(http::field::accept_ranges, "bytes");
  if (!etag.empty()) {
    r.msg.set(http::field::etag, etag);
    std::string_view inm = req.Header("If-None-Match");
    // The substring search covers a list of tags and the weak form with W/ in front; the quotes in
    // etag keep it from matching part of a longer tag.
    if (!inm.empty() && (inm == "*" || inm.find(etag) != std::string_view::npos)) {
      r.msg.result(http::status::not_modified);
      r.msg.erase(http::field::content_type);
      return std::nullopt;
    }
  }
  // If-Range asks for the range only if the file is unchanged. Without an exact match to a known
  // tag (a date never matches) the range is dropped and the whole file goes out, so a client does
  // not join pieces of two versions.
  std::string_view ifRange = req.Header("If-Range");
  bool unsatisfiable = false;
  std::optional<ByteRange> range;
  if (req.HasHeader("Range") && (ifRange.empty() || (!etag.empty() && ifRange == etag)))
    range = parseRange(req.Header("Range"), size, unsatisfiable);
  if (unsatisfiable) {
    r.msg.result(http::status::range_not_satisfiable);
    r.msg.set(http::field::content_range, fmt::format("bytes */{}", size));
    return std::nullopt;
  }
  if (range) {
    r.msg.result(http::status::partial_content);
    r.msg.set(http::field::content_range, fmt::format("bytes {}-{}/{}", range->first, range->last, size));
    return range;
  }
  r.msg.result(http::status::ok);
  // In any other case 0-0 means one byte, so callers must check for an empty file themselves
  // before using the range.
  if (size == 0) return ByteRange{0, 0};  // empty: nothing to send
  return ByteRange{0, size - 1};
}

// Reads may come up short, so each round moves on by what it got. readAt is taken by value, which
// keeps what it owns alive while the coroutine is suspended; out must outlive the coroutine.
boost::asio::awaitable<Result<void>> sendFileRange(ReadAt readAt, std::uint64_t offset, std::uint64_t length,
                                                   BodyWriter& out) {
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, kFilePieceBytes)));
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, piece.size()));
    auto into = std::span<std::uint8_t>(piece).first(want);
    Result<std::size_t> got = readAt(offset, into);
    if (!got) co_return std::unexpected(got.error());
    // The file ended before the length announced in Content-Length, so the reply cannot be
    // completed.
    if (*got == 0) co_return Fail("el archivo terminó antes de lo esperado", ErrorKind::Internal);
    std::string_view bytes(reinterpret_cast<const char*>(piece.data()), *got);
    Result<void> sent = co_await out.Write(bytes);
    if (!sent) co_return sent;
    offset += *got;
    length -= *got;
  }
  co_return Result<void>();
}

struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() { ::close(fd); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int fd;
};

}  // namespace

UIFiles::UIFiles(std::span<const EmbeddedFile> files) {
  for (const auto& f : files) Add(std::string(f.path), std::string(f.data));
}

// The tag is computed before data is moved away. Replacing a path that exists invalidates the
// views Find gave for it.
void UIFiles::Add(std::string path, std::string data) {
  std::string etag = etagOf(data);
  files_[std::move(path)] = File{std::move(data), std::move(etag)};
}

std::optional<std::string_view> UIFiles::Find(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return std::string_view(it->second.data);
}

std::string UIFiles::ETag(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? std::string() : it->second.etag;
}

std::optional<UIFiles> EmbeddedUI() {
  auto files = EmbeddedPanelFiles();
  if (files.empty()) return std::nullopt;
  return UIFiles(files);
}

std::string_view contentTypeFor(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = util::ToLowerASCII(path.substr(dot));
  for (const auto& t : kTypes)
    if (t.ext == ext) return t.type;
  return "application/octet-stream";
}

Response serveFile(const Request& req, std::string_view path, std::string_view data, const std::string& etag) {
  Response r;
  r.msg.set(http::field::content_type, contentTypeFor(path));
  std::optional<ByteRange> range = planFile(req, r, data.size(), etag);
  if (range && !data.empty())
    r.msg.body() = std::string(data.substr(range->first, range->last - range->first + 1));
  return r;
}

Result<FileSource> FileSourceFromFd(int fd, std::uint64_t size) {
  // A duplicate of its own lets the caller close fd once this returns; CLOEXEC keeps it out of
  // programs the process starts.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Fail(fmt::format("no se pudo abrir el archivo: {}", std::strerror(errno)), ErrorKind::Internal);
  // Shared because std::function needs a callable it can copy, and OwnedFd cannot be copied; the
  // last copy of readAt closes the descriptor.
  auto file = std::make_shared<OwnedFd>(own);
  FileSource source;
  source.size = size;
  source.readAt = [file](std::uint64_t offset, std::span<std::uint8_t> into) -> Result<std::size_t> {
    while (true) {
      // pread takes its offset as an argument and leaves alone the file position, which the
      // duplicate shares with the caller's fd.
      ssize_t n = ::pread(file->fd, into.data(), into.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR)
        return Fail(fmt::format("error leyendo el archivo: {}", std::strerror(errno)), ErrorKind::Internal);
    }
  };
  return source;
}

Response ServeFileStream(const Request& req, FileSource file, std::string contentType, std::string etag) {
  Response r;
  r.msg.set(http::field::content_type, contentType);
  std::optional<ByteRange> range = planFile(req, r, file.size, etag);
  if (!range || file.size == 0) return r;
  const std::uint64_t length = range->last - range->first + 1;
  // Set here because a streamed reply has no body in r.msg to take the length from.
  r.msg.content_length(length);
  if (length <= kInlineFileBytes) {
    // A small reply goes out with its header in one write.
    std::string bytes(static_cast<std::size_t>(length), '\0');
    auto into = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
    std::size_t got = 0;
    while (got < bytes.size()) {
      auto n = file.readAt(range->first + got, into.subspan(got));
      if (!n || *n == 0) break;
      got += *n;
    }
    if (got == bytes.size()) {
      r.msg.body() = std::move(bytes);
      return r;
    }
    // A read that failed or came up short: the streamed path reports it.
  }
  // Starts again from range->first, even if the inline attempt read some bytes; those were never
  // put in the body.
  r.writeBody = [readAt = std::move(file.readAt), offset = range->first, length](BodyWriter& out) {
    return sendFileRange(readAt, offset, length, out);
  };
  return r;
}

}  // namespace korvel::portal
