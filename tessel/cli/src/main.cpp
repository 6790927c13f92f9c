/*
 * Passes the whole argument vector, program name included, to run.
 */
#include <string>
#include <vector>

#include "tessel/cli/entry.h"

int main(int argc, char** argv) { return tessel::entry::run(std::vector<std::string>(argv, argv + argc)); }
