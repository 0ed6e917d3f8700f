#pragma once
// The panel's files: a read-only tree, normally the files of ui/static/
// compiled into the executable.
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

}  // namespace korvel::portal
