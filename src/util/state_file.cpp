#include "util/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "util/json.hpp"
#include "util/log.hpp"

namespace korvel::util {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxStateFileBytes = std::size_t{1} << 30;
constexpr std::size_t kMaxStateDepth = 128;

std::unexpected<Error> sysFail(const fs::path& path, int err) {
  return Fail(fmt::format("{}: {}", path.string(), std::strerror(err)), ErrorKind::Internal);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<void> writeAllFd(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail(path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes and flushes content into a fresh file at tmp.
Result<void> writeTemp(const fs::path& tmp, std::string_view content, mode_t mode) {
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return sysFail(tmp, errno);
  ::fchmod(fd.get(), mode);  // an older leftover may carry other bits
  if (auto r = writeAllFd(fd.get(), content, tmp); !r) return r;
  if (::fsync(fd.get()) != 0) return sysFail(tmp, errno);
  if (::close(fd.release()) != 0) return sysFail(tmp, errno);
  return {};
}

// Makes the rename itself durable.
void syncDir(const fs::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

void moveAside(const fs::path& path, const std::string& why) {
  // Never replace an earlier set-aside copy made in the same second.
  std::string base = fmt::format("{}.corrupto-{}", path.string(), std::time(nullptr));
  fs::path aside = base;
  std::error_code ec;
  for (int n = 1; fs::exists(aside, ec) && n < 1000; ++n) aside = fmt::format("{}-{}", base, n);
  fs::rename(path, aside, ec);
  if (ec) {
    Log("no se pudo leer {} ({}) ni apartarlo: {}", path.string(), why, ec.message());
  } else {
    Log("no se pudo leer {} ({}); guardado aparte como {}", path.string(), why, aside.filename().string());
  }
}

}  // namespace

Result<void> MakeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (fs::is_directory(current, ec)) continue;
    if (::mkdir(current.c_str(), kDirMode) != 0 && errno != EEXIST) return sysFail(current, errno);
  }
  return {};
}

Result<std::string> ReadFile(const fs::path& path, std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Fail(fmt::format("{}: no existe", path.string()), ErrorKind::NotFound);
    return sysFail(path, errno);
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail(path, errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > maxBytes)
      return Fail(fmt::format("{}: demasiado grande", path.string()), ErrorKind::Internal);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> WriteFileAtomic(const fs::path& path, std::string_view content, mode_t mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  if (auto r = writeTemp(tmp, content, mode); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysFail(path, err);
  }
  syncDir(path.parent_path());
  return {};
}

Result<void> CreateFileExclusive(const fs::path& path, std::string_view content, mode_t mode) {
  fs::path tmp = path;
  tmp += fmt::format(".{}.tmp", ::getpid());
  if (auto r = writeTemp(tmp, content, mode); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // link() refuses to replace an existing name, unlike rename().
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (err == EEXIST) return Fail(fmt::format("{}: ya existe", path.string()), ErrorKind::Conflict);
    return sysFail(path, err);
  }
  syncDir(path.parent_path());
  return {};
}

std::optional<boost::json::value> LoadStateFile(const fs::path& path) {
  auto text = ReadFile(path, kMaxStateFileBytes);
  if (!text) {
    if (text.error().kind != ErrorKind::NotFound) moveAside(path, text.error().message);
    return std::nullopt;
  }
  auto value = ParseJSON(*text, ParseLimits{.maxBytes = kMaxStateFileBytes, .maxDepth = kMaxStateDepth});
  if (!value) {
    moveAside(path, value.error());
    return std::nullopt;
  }
  if (!value->is_object()) {
    moveAside(path, "no es un objeto JSON");
    return std::nullopt;
  }
  return std::move(*value);
}

Result<void> SaveStateFile(const fs::path& path, const boost::json::value& value, JsonLayout layout) {
  std::string text = layout == JsonLayout::Indented ? WriteIndented(value) : WriteCompact(value);
  auto r = WriteFileAtomic(path, text);
  if (!r) Log("no se pudo guardar {}: {}", path.string(), r.error().message);
  return r;
}

}  // namespace korvel::util
