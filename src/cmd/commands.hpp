#pragma once
// Entry points of the executable.
#include <span>
#include <string>

namespace korvel::cmd {

// Dispatches on the first argument: a subcommand, the capabilities line, or
// a node start. Returns the process exit code.
int Main(std::span<const std::string> args);

// "korvel [opciones]": builds, runs and stops a node.
int RunNode(std::span<const std::string> args);

// "korvel acceso estado|quitar [-datos CARPETA]".
int RunAccess(std::span<const std::string> args);

}  // namespace korvel::cmd
