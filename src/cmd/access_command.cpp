// "acceso": reads or clears the panel login of a data directory, offline.
#include <cstdio>
#include <cstdlib>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "node/config.hpp"
#include "node/node.hpp"
#include "util/strings.hpp"

namespace korvel::cmd {
namespace {

constexpr const char* kAccessUsage =
    "Uso: korvel acceso estado|quitar [-datos CARPETA]\n"
    "  quitar: elimina usuario y contraseña del panel (para quien la olvidó; requiere acceso a la carpeta de "
    "datos)\n";

}  // namespace

// The action must come before the options; without one, estado applies. Returns 0 for success or
// help, 2 for wrong usage and 1 when the login file cannot be read or changed.
int RunAccess(std::span<const std::string> args) {
  std::string action = "estado";
  // A leading dash means the action was left out: `-datos X` keeps estado and leaves the arguments
  // whole for the flags.
  if (!args.empty() && !args[0].starts_with("-")) {
    action = args[0];
    args = args.subspan(1);
  }
  FlagSet flags("acceso");
  std::string dataDir;
  // An explicit -datos wins over KORVEL_DATOS, which wins over the built-in folder.
  flags.String("datos", &dataDir, EnvOr("KORVEL_DATOS", node::DefaultDataDir()), "carpeta de datos");
  auto outcome = flags.Parse(args);
  if (outcome.kind != FlagSet::Outcome::Ok) {
    if (outcome.kind == FlagSet::Outcome::Error) std::fprintf(stderr, "%s\n", outcome.error.c_str());
    std::fprintf(stderr, "Usage of acceso:\n%s", flags.Defaults().c_str());
    return outcome.kind == FlagSet::Outcome::Help ? 0 : 2;
  }
  if (action != "estado" && action != "quitar") {
    std::fputs(kAccessUsage, stderr);
    return 2;
  }
  // The action is known to be one of two by now, so a misspelt one is never taken for a query.
  auto access = node::PanelAccessFile(dataDir, action == "quitar");
  if (!access) {
    std::fprintf(stderr, "error: %s\n", access.error().message.c_str());
    return 1;
  }
  if (action == "quitar") {
    std::puts("✔ Acceso con contraseña desactivado. Reinicia Korvel y entra por http://127.0.0.1:7777/");
  } else if (access->enabled) {
    std::printf("Acceso con contraseña: ACTIVADO (usuario: %s)\n", util::Quote(access->user).c_str());
  } else {
    std::puts("Acceso con contraseña: desactivado");
  }
  return 0;
}

}  // namespace korvel::cmd
