#pragma once
// Files of the data directory. Every state file is replaced atomically (a
// temporary file in the same folder, flushed, renamed over the old one), so a
// crash at any instant leaves the old or the new file whole.
#include <sys/types.h>

#include <boost/json/value.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace korvel::util {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

enum class JsonLayout { Indented, Compact };

// Creates the folder and its missing parents with mode 0700.
Result<void> MakeDirs(const std::filesystem::path& dir);

// Reads a whole file of at most maxBytes; a missing file fails with NotFound.
Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t maxBytes = std::size_t{1} << 30);

// Atomically replaces path with content (mode 0600 unless told otherwise).
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode = kFileMode);

// Creates path with content only if it does not exist yet; the file appears
// with its whole content or not at all. Fails with Conflict if it exists.
Result<void> CreateFileExclusive(const std::filesystem::path& path, std::string_view content, mode_t mode = kFileMode);

// Loads a JSON state file (an object at the top). Missing: nullopt (empty state). A file that cannot
// be read or parsed is moved aside as "<name>.corrupto-<unix time>" and logged,
// so that the next save never destroys the owner's data; then nullopt.
std::optional<boost::json::value> LoadStateFile(const std::filesystem::path& path);

// Writes the value atomically in the given layout; a failure is logged with
// the file name and returned.
Result<void> SaveStateFile(const std::filesystem::path& path, const boost::json::value& value,
                           JsonLayout layout = JsonLayout::Indented);

}  // namespace korvel::util
