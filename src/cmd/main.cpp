/*
 * Hands the arguments, without the program name, to korvel::cmd::Main, whose result becomes the
 * exit status.
 */
#include <string>
#include <vector>

#include "cmd/commands.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return korvel::cmd::Main(args);
}
