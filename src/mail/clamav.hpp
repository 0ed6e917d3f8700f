#pragma once
// ClamAV as an outside program: clamdscan when the daemon's client is
// installed (fast, the signatures stay loaded), else clamscan. Nothing is
// linked; a missing scanner is reported, not fatal.
#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::mail {

// Exactly one of the two is non-empty: the signature found, or how the scan
// went ("ClamAV limpio", "ClamAV no instalado", "ClamAV no pudo analizar").
struct ClamResult {
  std::string detection;
  std::string info;
};

// Kept outside the class so that "Options o = {}" can use its defaults.
struct ClamAVOptions {
  std::string clamdConfig;        // clamdscan --config-file=
  std::string database;           // clamscan --database=
  std::vector<std::string> path;  // where to look for the programs; empty: $PATH
  std::chrono::seconds limit{90};
};

class ClamAV {
 public:
  using Options = ClamAVOptions;

  explicit ClamAV(Options o = {});

  // Full path of "clamdscan", else of "clamscan", on the search path; "" when
  // neither is there.
  std::string Available() const;
  // Blocking: callers run it on the blocking pool.
  ClamResult Scan(const std::filesystem::path& file) const;
  // {"installed", "engine", "install_help": {"linux", "macos", "windows"}}
  boost::json::object Status() const;

 private:
  std::string find(std::string_view program) const;
  // The verdict of one program; nullopt when it could not give one.
  std::optional<ClamResult> run(const std::string& program, const std::filesystem::path& file) const;

  Options options_;
};

}  // namespace korvel::mail
