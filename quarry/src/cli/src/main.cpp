/*
 * Passes the arguments and standard streams to `main_entry` and returns its status.
 */
#include <iostream>

#include "quarry/cli/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return quarry::cli::main_entry(args, std::cout, std::cerr);
}
