/*
 * Chooses the command by the first argument alone; RunAccess gets the rest without its name, and
 * RunNode gets everything, even an empty list.
 */
#include <cstdio>

#include "cmd/commands.hpp"

namespace korvel::cmd {

int Main(std::span<const std::string> args) {
  if (!args.empty()) {
    const std::string& first = args[0];
    if (first == "acceso") return RunAccess(args.subspan(1));
    if (first == "-capacidades" || first == "--capacidades") {
      std::fputs("proxy acceso login-panel\n", stdout);
      return 0;
    }
  }
  return RunNode(args);
}

}  // namespace korvel::cmd
