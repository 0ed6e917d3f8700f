#pragma once
// The panel's files: a read-only tree, normally the files of ui/static/
// compiled into the executable.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "portal/request.hpp"

namespace korvel::portal {

struct EmbeddedFile {
  std::string_view path;  // relative to ui/static, "/" separated
  std::string_view data;
};

// The files compiled in at build time; empty when the folder had none.
std::span<const EmbeddedFile> EmbeddedPanelFiles();

class UIFiles {
 public:
  UIFiles() = default;
  explicit UIFiles(std::span<const EmbeddedFile> files);
  void Add(std::string path, std::string data);

  bool Empty() const { return files_.empty(); }
  std::optional<std::string_view> Find(std::string_view path) const;
  // Validator of a file's content, for conditional requests.
  std::string ETag(std::string_view path) const;

 private:
  struct File {
    std::string data;
    std::string etag;
  };
  std::map<std::string, File, std::less<>> files_;
};

// The embedded panel, or nothing when the build had no panel files.
std::optional<UIFiles> EmbeddedUI();

// Content type by file extension.
std::string_view contentTypeFor(std::string_view path);

// Plain static serving of one file: content type, ETag, conditional and
// single-range requests.
Response serveFile(const Request& req, std::string_view path, std::string_view data, const std::string& etag);

// Up to into.size() bytes of a file from offset; 0 only at its end. A plain
// local read, called on the connection's thread.
using ReadAt = std::function<Result<std::size_t>(std::uint64_t offset, std::span<std::uint8_t> into)>;

// A file served from disk without loading it. readAt owns what it reads
// (capture a shared_ptr to the open file), so the file stays open until the
// reply is written.
struct FileSource {
  std::uint64_t size = 0;
  ReadAt readAt;
};

// A source reading its own duplicate of fd; the caller keeps (and closes)
// fd as before.
Result<FileSource> FileSourceFromFd(int fd, std::uint64_t size);

// Static serving of a file of any size for GET and HEAD: Accept-Ranges,
// ETag with If-None-Match (304) and If-Range, one byte range (206, or 416
// "bytes */size" when unsatisfiable; several ranges get the whole file),
// the bytes streamed in pieces. An empty etag turns validators off.
Response ServeFileStream(const Request& req, FileSource file, std::string contentType, std::string etag);

}  // namespace korvel::portal
