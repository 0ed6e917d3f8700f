#include "portal/ui.hpp"

#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <fmt/format.h>

#include "util/encoding.hpp"
#include "util/strings.hpp"

namespace korvel::portal {
namespace {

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

std::string etagOf(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> sum{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum.data());
  std::string tag = "\"";
  tag += util::HexEncode(std::span<const std::uint8_t>(sum.data(), 16));
  tag += '"';
  return tag;
}

std::optional<std::size_t> parseNumber(std::string_view s) {
  std::size_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

struct ByteRange {
  std::size_t first = 0;
  std::size_t last = 0;  // inclusive
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; several ranges or a
// malformed header are treated as no range (the whole file is served).
std::optional<ByteRange> parseRange(std::string_view header, std::size_t size, bool& unsatisfiable) {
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
    std::size_t len = std::min(*n, size);
    return ByteRange{size - len, size - 1};
  }
  auto first = parseNumber(a);
  if (!first) return std::nullopt;
  if (*first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  std::size_t last = size - 1;
  if (!b.empty()) {
    auto l = parseNumber(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, size - 1);
  }
  return ByteRange{*first, last};
}

}  // namespace

UIFiles::UIFiles(std::span<const EmbeddedFile> files) {
  for (const auto& f : files) Add(std::string(f.path), std::string(f.data));
}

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
  r.msg.set(http::field::etag, etag);
  r.msg.set(http::field::accept_ranges, "bytes");
  std::string_view inm = req.Header("If-None-Match");
  if (!inm.empty() && (inm == "*" || inm.find(etag) != std::string_view::npos)) {
    r.msg.result(http::status::not_modified);
    r.msg.erase(http::field::content_type);
    return r;
  }
  std::string_view ifRange = req.Header("If-Range");
  bool unsatisfiable = false;
  std::optional<ByteRange> range;
  if (req.HasHeader("Range") && (ifRange.empty() || ifRange == etag))
    range = parseRange(req.Header("Range"), data.size(), unsatisfiable);
  if (unsatisfiable) {
    r.msg.result(http::status::range_not_satisfiable);
    r.msg.set(http::field::content_range, fmt::format("bytes */{}", data.size()));
    return r;
  }
  if (range) {
    r.msg.result(http::status::partial_content);
    r.msg.set(http::field::content_range, fmt::format("bytes {}-{}/{}", range->first, range->last, data.size()));
    r.msg.body() = std::string(data.substr(range->first, range->last - range->first + 1));
    return r;
  }
  r.msg.result(http::status::ok);
  r.msg.body() = std::string(data);
  return r;
}

}  // namespace korvel::portal
