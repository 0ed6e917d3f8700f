#pragma once
// A site's manifest: every file path of the site mapped to the hash, size and
// type of its content. Stored in the content store as compact JSON, members
// in a fixed order and paths in byte order, so one site has one hash.
#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace korvel::sites {

inline constexpr std::size_t kMaxSiteFiles = 20000;
inline constexpr std::int64_t kMaxSiteBytes = std::int64_t{2} << 30;
// A manifest of the largest site stays well under this.
inline constexpr std::size_t kMaxManifestBytes = 16 << 20;

struct ManifestFile {
  std::string Hash;
  std::int64_t Size = 0;
  std::string Mime;
  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

struct Manifest {
  std::string Name;
  std::int64_t Created = 0;
  std::map<std::string, ManifestFile> Files;  // by site path, in byte order
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The stored form: {"name","created","files":{path:{"hash","size","mime"}}}.
std::string ManifestJSON(const Manifest& m);
// A manifest read from the store or a peer: every path must be clean and
// every hash well formed, within the site limits.
Result<Manifest> ParseManifest(std::string_view text);

// A relative site path with "/" separators and no empty, ".", ".." or
// hidden (".x") element; nothing for a path that cannot be one.
std::optional<std::string> cleanSitePath(std::string_view path);

}  // namespace korvel::sites
