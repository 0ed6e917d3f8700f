/*
 * Streams the files of a folder or of a ZIP archive into the content store and returns a map from
 * clean site path to hash, size and type. ImportFolder opens the root and lets FolderWalk recurse
 * through descriptors, while ImportZip opens the archive and lets ZipImport go through its entries
 * by index. Both hand store.Put a callback that supplies the bytes, then update files_ and
 * stored_, the running totals that the site limits are tested against. TakeFiles moves the map
 * out, so it comes last, after a run that succeeded.
 */
#include "sites/import.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "cas/files.hpp"

namespace korvel::sites {
namespace {

namespace fs = std::filesystem;

inline constexpr std::size_t kPieceBytes = 64 * 1024;
inline constexpr const char* kBadZip = "zip no válido: ";

std::unexpected<Error> tooBig() { return Fail(kSiteTooBig); }

std::unexpected<Error> badZip(std::string_view why) { return Fail(kBadZip + std::string(why)); }

// Whether one more file may start: the count and the bytes already stored.
bool roomForAnother(const std::map<std::string, ManifestFile>& files, std::int64_t stored) {
  // The two limits differ at the edge: with 20000 files stored another is refused, but with
  // exactly 2147483648 bytes stored one more may start, since it could be empty. The new file's
  // own bytes are counted later, as they arrive.
  return files.size() < kMaxSiteFiles && stored <= kMaxSiteBytes;
}

void record(std::map<std::string, ManifestFile>& files, const std::string& path, const cas::PutResult& put) {
  files[path] = ManifestFile{put.hash, static_cast<std::int64_t>(put.bytes), cas::mimeOf(path)};
}

// ---------------------------------------------------------------- folders

class UniqueFd {
 public:
  // Takes ownership of fd. A negative value from a failed open is accepted too, so callers
  // construct first and test get() afterwards.
  explicit UniqueFd(int fd) : fd_(fd) {}
  // A copy would close the same number twice, and by the second close that number could belong to
  // another open file.
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Every step opens relative to the descriptor of the folder it was listed
// in and never follows a link, so a folder or file swapped for a symlink
// while the walk runs cannot lead it outside the tree.
class FolderWalk {
 public:
  FolderWalk(const cas::Store& store, const ImportProgress& progress) : store_(store), progress_(progress) {}

  // Handles one folder and recurses through walkInto. dirFd stays owned by the caller, shown
  // serves error messages, and rel is the site path so far, empty at the root. A failed step ends
  // the whole walk, whereas a skipped entry leaves step at its default of success.
  Result<void> Walk(int dirFd, const fs::path& shown, const std::string& rel) {
    auto names = listNames(dirFd, shown);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      // This also drops "." and "..", which readdir lists; without it the walk would enter the
      // same folder again and climb to its parent.
      if (name.front() == '.') continue;  // hidden folders with all they hold, hidden files
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        return walkFail(shown / name, errno);
      }
      Result<void> step;
      if (S_ISDIR(st.st_mode)) {
        step = walkInto(dirFd, name, shown / name, childRel);
      } else if (S_ISREG(st.st_mode)) {
        step = takeFile(dirFd, name, shown / name, childRel);
      }  // links, devices, pipes and sockets are never taken
      if (!step) return step;
    }
    return {};
  }

  std::map<std::string, ManifestFile> TakeFiles() { return std::move(files_); }

 private:
  static std::unexpected<Error> walkFail(const fs::path& where, int err) {
    return Fail(fmt::format("no se pudo leer la carpeta {}: {}", where.string(), std::strerror(err)));
  }

  // The names in one folder, in byte order.
  static Result<std::vector<std::string>> listNames(int dirFd, const fs::path& shown) {
    // closedir closes the descriptor it was given, while Walk still needs dirFd to open the
    // entries, so the listing works on a duplicate.
    const int listFd = ::dup(dirFd);
    if (listFd < 0) return walkFail(shown, errno);
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
      // Saved first because close may change errno. A failed fdopendir has not taken over listFd,
      // so it is closed by hand.
      const int err = errno;
      ::close(listFd);
      return walkFail(shown, err);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, ::closedir);
    std::vector<std::string> names;
    while (true) {
      // readdir returns null both at the end and on error, and leaves errno alone at the end, so
      // errno has to be zero before the call to tell them apart.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) return walkFail(shown, errno);
        break;
      }
      names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<void> walkInto(int parentFd, const std::string& name, const fs::path& shown, const std::string& rel) {
    // O_NOFOLLOW and O_DIRECTORY repeat at open time what fstatat found earlier, because the name
    // may point to something else by now.
    UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return {};  // replaced since the listing
      return walkFail(shown, errno);
    }
    return Walk(fd.get(), shown, rel);
  }

  // Stores one regular file. An entry that cannot be a site path or was replaced meanwhile counts
  // as success and leaves the totals as they were; the path is tested before the limits so that a
  // refused path cannot trip them.
  Result<void> takeFile(int dirFd, const std::string& name, const fs::path& shown, const std::string& rel) {
    const auto clean = cleanSitePath(rel);
    if (!clean) return {};
    if (!roomForAnother(files_, stored_)) return tooBig();
    // Non-blocking so that a file swapped for a pipe cannot hang the open.
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ELOOP || errno == ENOENT) return {};  // replaced since the listing
      return readFail(shown, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return readFail(shown, errno);
    // The type is tested again on the open descriptor, since a name swapped after fstatat may have
    // opened a pipe or a device.
    if (!S_ISREG(st.st_mode)) return {};

    // Bytes of this file so far. stored_ grows only after Put succeeds, so the limit test has to
    // add the two.
    std::int64_t read = 0;
    auto put = store_.Put([&](std::span<std::uint8_t> into) -> Result<std::size_t> {
      into = into.first(std::min(into.size(), kPieceBytes));
      while (true) {
        const ssize_t n = ::read(fd.get(), into.data(), into.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return readFail(shown, errno);
        read += n;
        // A file growing while it is read must not pass the limit either.
        if (stored_ + read > kMaxSiteBytes) return tooBig();
        return static_cast<std::size_t>(n);
      }
    });
    if (!put) return std::unexpected(put.error());
    stored_ += static_cast<std::int64_t>(put->bytes);
    record(files_, *clean, *put);
    if (progress_) progress_(files_.size(), stored_);
    return {};
  }

  static std::unexpected<Error> readFail(const fs::path& file, int err) {
    return Fail(fmt::format("no se pudo leer {}: {}", file.string(), std::strerror(err)));
  }

  const cas::Store& store_;
  const ImportProgress& progress_;
  std::map<std::string, ManifestFile> files_;
  std::int64_t stored_ = 0;
};

// ---------------------------------------------------------------- ZIP

using ZipArchive = std::unique_ptr<zip_t, decltype(&::zip_discard)>;
using ZipEntry = std::unique_ptr<zip_file_t, decltype(&::zip_fclose)>;

std::string slashed(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// The entry names with "/" separators, in archive order.
std::vector<std::string> entryNames(zip_t* archive) {
  std::vector<std::string> names;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  // Position i in the result must stay the archive index, because Run passes it to isSymlink and
  // take. An entry without a name therefore keeps its place as an empty string, which
  // cleanSitePath later refuses.
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    names.push_back(slashed(name == nullptr ? std::string() : std::string(name)));
  }
  return names;
}

bool hasZip(const std::vector<std::string>& names, std::string_view path) {
  return std::find(names.begin(), names.end(), path) != names.end();
}

// "folder/" when every entry lies under that one folder and it holds
// "index.html": an archive of a folder is published as the folder's content.
std::string sharedPrefix(const std::vector<std::string>& names) {
  std::set<std::string_view> tops;
  // Entries web/index.html and web/css/a.css give the single top "web" and the prefix "web/". A
  // lone index.html gives the top "index.html", and since no index.html/index.html exists the
  // prefix stays empty.
  for (std::string_view name : names) tops.insert(name.substr(0, name.find('/')));
  if (tops.size() != 1) return {};
  const std::string prefix = std::string(*tops.begin()) + "/";
  return hasZip(names, prefix + "index.html") ? prefix : std::string();
}

bool isSymlink(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  // On Unix the upper 16 bits hold the file mode: 0xA1FF0000 shifted gives 0xA1FF, and its type
  // bits 0xA000 mean a symlink.
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

std::string archiveError(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

class ZipImport {
 public:
  ZipImport(zip_t* archive, const cas::Store& store, const ImportProgress& progress)
      : archive_(archive), store_(store), progress_(progress) {}

  Result<void> Run() {
    const auto names = entryNames(archive_);
    const std::string prefix = sharedPrefix(names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string_view name = names[i];
      if (name.ends_with('/')) continue;  // folders
      if (isSymlink(archive_, i)) continue;
      // An entry named just "web" shares the top folder without starting with "web/", so the
      // prefix is tested per name.
      if (!prefix.empty() && name.starts_with(prefix)) name.remove_prefix(prefix.size());
      const auto clean = cleanSitePath(name);
      if (!clean) continue;
      // Different names can clean to one path, as a//b.txt and a/b.txt do. This comes before take,
      // since record would overwrite the first file.
      if (files_.contains(*clean)) return badZip(fmt::format("ruta repetida {}", *clean));
      if (auto r = take(i, names[i], *clean); !r) return r;
    }
    return {};
  }

  std::map<std::string, ManifestFile> TakeFiles() { return std::move(files_); }

 private:
  Result<void> take(zip_uint64_t index, const std::string& name, const std::string& path) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, index, 0, &st) != 0) return badZip(archiveError(archive_));
    if (!roomForAnother(files_, stored_)) return tooBig();
    const bool sized = (st.valid & ZIP_STAT_SIZE) != 0;
    // roomForAnother has just ensured that stored_ does not exceed the limit, so the difference is
    // not negative and the cast to unsigned cannot wrap.
    const auto room = static_cast<std::uint64_t>(kMaxSiteBytes - stored_);
    if (sized && st.size > room) return tooBig();
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE)
      return badZip(fmt::format("{} está cifrado", name));

    ZipEntry entry(zip_fopen_index(archive_, index, 0), ::zip_fclose);
    if (!entry) return badZip(archiveError(archive_));
    const auto wrongSize = [&] { return badZip(fmt::format("{} no tiene el tamaño declarado", name)); };
    std::uint64_t read = 0;
    auto put = store_.Put([&](std::span<std::uint8_t> into) -> Result<std::size_t> {
      into = into.first(std::min(into.size(), kPieceBytes));
      const zip_int64_t n = zip_fread(entry.get(), into.data(), into.size());
      if (n < 0) {
        // libzip's own check of the declared size ends the entry too.
        const int code = zip_error_code_zip(zip_file_get_error(entry.get()));
        if (code == ZIP_ER_INCONS && sized && read != st.size) return wrongSize();
        return badZip(fmt::format("{}: {}", name, zip_file_strerror(entry.get())));
      }
      read += static_cast<std::uint64_t>(n);
      // Counted as they come out: the declared size may lie.
      if (read > room) return tooBig();
      // With 10 bytes declared, an eleventh fails at once, and an end after 4 fails because n is 0
      // while read is 4.
      if (sized && (read > st.size || (n == 0 && read != st.size))) return wrongSize();
      return static_cast<std::size_t>(n);
    });
    if (!put) return std::unexpected(put.error());
    stored_ += static_cast<std::int64_t>(put->bytes);
    record(files_, path, *put);
    if (progress_) progress_(files_.size(), stored_);
    return {};
  }

  zip_t* archive_;
  const cas::Store& store_;
  const ImportProgress& progress_;
  std::map<std::string, ManifestFile> files_;
  std::int64_t stored_ = 0;
};

}  // namespace

Result<std::map<std::string, ManifestFile>> ImportFolder(const fs::path& folder, const cas::Store& store,
                                                         const ImportProgress& progress) {
  // The folder the user named may itself be a link; nothing under it is followed.
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    return Fail(fmt::format("no se pudo leer la carpeta {}: {}", folder.string(), std::strerror(errno)));
  }
  FolderWalk walk(store, progress);
  if (auto r = walk.Walk(root.get(), folder, ""); !r) return std::unexpected(r.error());
  return walk.TakeFiles();
}

Result<std::map<std::string, ManifestFile>> ImportZip(const fs::path& zipPath, const cas::Store& store,
                                                      const ImportProgress& progress) {
  // No ZIP_CHECKCONS: it refuses repeated names before they can be named in
  // the error, and every entry's size and checksum are checked while read.
  int code = 0;
  ZipArchive archive(zip_open(zipPath.c_str(), ZIP_RDONLY, &code), ::zip_discard);
  if (!archive) {
    // Without an archive there is no zip_get_error to ask, so the text comes from the code alone.
    // It is copied into a string before zip_error_fini releases what the error holds.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return badZip(text);
  }
  ZipImport import(archive.get(), store, progress);
  if (auto r = import.Run(); !r) return std::unexpected(r.error());
  return import.TakeFiles();
}

}  // namespace korvel::sites
