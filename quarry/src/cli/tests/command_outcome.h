#pragma once
// Running quarry's command line inside the test process, as main does.

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "quarry/cli/dispatch.h"

namespace quarry::cli {

struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

// `quarry <words>`: its exit status and what it printed on each stream.
inline Outcome run_quarry(std::initializer_list<std::string> words) {
  std::vector<std::string> args{"quarry"};
  args.insert(args.end(), words);
  std::ostringstream out, err;
  Outcome o;
  o.status = main_entry(args, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

}  // namespace quarry::cli
