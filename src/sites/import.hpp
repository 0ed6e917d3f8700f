#pragma once
// Turning a folder of this computer or an uploaded ZIP archive into the files
// of a site: every file streamed into the content store under its clean site
// path, within the site limits. Both are blocking and run on the node's
// blocking pool.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "cas/store.hpp"
#include "sites/manifest.hpp"
#include "util/error.hpp"

namespace korvel::sites {

inline constexpr const char* kSiteTooBig = "sitio demasiado grande";

// Called after each stored file with the files and bytes so far.
using ImportProgress = std::function<void(std::size_t files, std::int64_t bytes)>;

// Walks folder in lexical order: hidden folders (".x") are skipped with
// everything under them, only regular files are taken (a symlink is never
// followed, nor anything that is not a plain file), and paths that
// cleanSitePath refuses are skipped. A walk error (a missing folder too)
// fails. More than kMaxSiteFiles files or kMaxSiteBytes bytes fails with
// kSiteTooBig.
Result<std::map<std::string, ManifestFile>> ImportFolder(const std::filesystem::path& folder, const cas::Store& store,
                                                         const ImportProgress& progress = {});

// The files of the ZIP archive at zipPath: "zip no válido: ..." when it does
// not open; one top folder holding "index.html" is removed from every path;
// folders, symlinks and paths cleanSitePath refuses are skipped; two entries
// with the same clean path, or an entry whose bytes differ from its declared
// size, fail; the limits count the bytes actually decompressed (kSiteTooBig).
Result<std::map<std::string, ManifestFile>> ImportZip(const std::filesystem::path& zipPath, const cas::Store& store,
                                                      const ImportProgress& progress = {});

}  // namespace korvel::sites
