/*
 * Reads and writes the JSON form of a site's manifest and defines what counts as a clean site
 * path. ParseManifest rebuilds a Manifest from text and gives up at the first field that is
 * missing, mistyped or beyond a limit, so no partly filled Manifest is returned. It uses
 * cleanSitePath as a test, whereas the importers use the same function to rewrite paths.
 */
#include "sites/manifest.hpp"

#include <boost/json.hpp>
#include <vector>

#include "cas/store.hpp"
#include "util/json.hpp"

namespace korvel::sites {
namespace json = boost::json;

namespace {

inline constexpr const char* kBadManifest = "manifiesto inválido";

std::optional<std::string> textOf(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<std::int64_t> numberOf(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  // A fraction, or a number beyond the signed 64-bit range, is refused rather than converted.
  if (!v || !v->is_int64()) return std::nullopt;
  return v->get_int64();
}

}  // namespace

// Elements are resolved before the hidden test, so "a/./b//../c.txt" gives "a/c.txt" and ".x/../y"
// gives "y", while "a/.." leaves nothing and is refused.
std::optional<std::string> cleanSitePath(std::string_view path) {
  std::vector<std::string> kept;
  std::string element;
  auto take = [&] {
    if (element == "..") {
      if (!kept.empty()) kept.pop_back();  // never above the root
    } else if (!element.empty() && element != ".") {
      kept.push_back(element);
    }
    element.clear();
  };
  for (char c : path) {
    if (c == '/' || c == '\\') {
      take();
    } else {
      element += c;
    }
  }
  // The last element has no separator after it, so it is taken here.
  take();
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (const auto& e : kept) {
    if (e.front() == '.') return std::nullopt;  // hidden files and folders
    if (!out.empty()) out += '/';
    out += e;
  }
  return out;
}

std::string ManifestJSON(const Manifest& m) {
  json::object files;
  files.reserve(m.Files.size());
  for (const auto& [path, f] : m.Files) {  // std::map: byte order
    // json::object keeps insertion order, so the order of these assignments is part of the stored
    // form and of its hash.
    json::object entry;
    entry["hash"] = f.Hash;
    entry["size"] = f.Size;
    entry["mime"] = f.Mime;
    files[path] = std::move(entry);
  }
  json::object o;
  o["name"] = m.Name;
  o["created"] = m.Created;
  o["files"] = std::move(files);
  return util::WriteCompact(o);
}

Result<Manifest> ParseManifest(std::string_view text) {
  util::ParseLimits limits;
  limits.maxBytes = kMaxManifestBytes;
  auto v = util::ParseJSON(text, limits);
  if (!v) return Fail(std::string(kBadManifest) + ": " + v.error());
  const auto* o = v->if_object();
  if (!o) return Fail(kBadManifest);
  Manifest m;
  auto name = textOf(*o, "name");
  auto created = numberOf(*o, "created");
  const auto* files = o->if_contains("files");
  if (!name || !created || !files || !files->is_object()) return Fail(kBadManifest);
  m.Name = std::move(*name);
  m.Created = *created;
  if (files->get_object().size() > kMaxSiteFiles) return Fail("sitio demasiado grande");
  std::int64_t total = 0;
  for (const auto& [path, entry] : files->get_object()) {
    const auto clean = cleanSitePath(path);
    const auto* e = entry.if_object();
    // The path must already be clean: "a//b" is refused, not rewritten, so two keys cannot merge
    // into one file.
    if (!clean || *clean != path || !e) return Fail(kBadManifest);
    ManifestFile f;
    auto hash = textOf(*e, "hash");
    auto size = numberOf(*e, "size");
    auto mime = textOf(*e, "mime");
    if (!hash || !cas::IsHash(*hash) || !size || *size < 0 || !mime) return Fail(kBadManifest);
    total += *size;
    if (total > kMaxSiteBytes) return Fail("sitio demasiado grande");
    f.Hash = std::move(*hash);
    f.Size = *size;
    f.Mime = std::move(*mime);
    m.Files.emplace(std::string(path), std::move(f));
  }
  return m;
}

}  // namespace korvel::sites
