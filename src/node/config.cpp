/*
 * Supplies two defaults that depend on the machine: a platform label such as "linux/amd64", fixed
 * when compiling, and a data directory chosen from the environment at run time.
 */
#include "node/config.hpp"

#include <cstdlib>
#include <filesystem>

namespace korvel::node {

std::string BuildPlatform() {
#if defined(__x86_64__)
  constexpr const char* arch = "amd64";
#elif defined(__aarch64__)
  constexpr const char* arch = "arm64";
#elif defined(__arm__)
  constexpr const char* arch = "arm";
#elif defined(__i386__)
  constexpr const char* arch = "386";
#elif defined(__riscv)
  constexpr const char* arch = "riscv64";
#else
  constexpr const char* arch = "unknown";
#endif
#if defined(__linux__)
  constexpr const char* os = "linux";
#elif defined(__APPLE__)
  constexpr const char* os = "darwin";
#else
  constexpr const char* os = "unknown";
#endif
  return std::string(os) + "/" + arch;
}

std::string DefaultDataDir() {
  namespace fs = std::filesystem;
  // An empty variable counts as unset. With HOME=/home/u and no XDG_CONFIG_HOME the result is
  // /home/u/.config/Korvel; with neither, it is .korvel relative to the working directory.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    // A relative configuration home is no home at all.
    if (!fs::path(xdg).is_absolute()) return ".korvel";
    return (fs::path(xdg) / "Korvel").string();
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return (fs::path(home) / ".config" / "Korvel").string();
  return ".korvel";
}

}  // namespace korvel::node
