#pragma once
// Parsing a process's arguments against a command definition. The parser ends the run itself
// for help, version and usage errors (it returns the text to print and the status to end
// with); otherwise it returns what it matched at every command level, with environment
// fallbacks and defaults filled in, for the program's record reader.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/cli/definition.h"

namespace common::cli {

// Looks an environment variable up; nothing when it is not set. Injectable for tests.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
const EnvLookup& process_env();
// An environment in which no variable is set.
const EnvLookup& empty_env();

// Where a matched value came from. Only command-line and environment values count as given
// for conflicts and requirements; a default never does.
enum class ValueSource : uint8_t { CommandLine, Environment, Default };

struct MatchedArg {
  std::vector<std::string> values;  // Value, OptionalValue, Positional(s); defaults included
  uint32_t count = 0;               // Flag and Count occurrences
  ValueSource source = ValueSource::Default;
  ValueType type = ValueType::Text;  // as declared, for the readers' type check
  ArgKind kind = ArgKind::Flag;
  size_t choice = 0;  // Choice and Bool: the index of the value among the possible values
};

// What the parser found for one command level. Globals are stored at the level that defines
// them, whichever level they were written at.
struct Matches {
  std::map<std::string, MatchedArg, std::less<>> args;
  std::string subcommand;  // empty when none
  std::unique_ptr<Matches> sub;

  bool flag(std::string_view id) const;
  uint32_t count(std::string_view id) const;
  std::optional<std::string> value(std::string_view id) const;
  const std::vector<std::string>* all(std::string_view id) const;
  const MatchedArg* find(std::string_view id) const;
};

// The text and status that the process must print and end with.
struct ParseExit {
  int status = 0;
  std::string out;  // to standard output
  std::string err;  // to standard error
};

// `args` includes the program path first; its last component names the program in usage
// lines. `env` supplies the arguments' environment fallbacks.
std::variant<Matches, ParseExit> parse(const CommandDef& root, const std::vector<std::string>& args,
                                       const EnvLookup& env = process_env());

// The program name that usage lines show: the last component of the program path.
std::string bin_name_of(const std::vector<std::string>& args, std::string_view fallback);

// A usage error against the top-level command's usage, as the parser reports its own (for
// failures that the caller finds after parsing, such as its record reader's).
ParseExit usage_error(const CommandDef& root, std::string_view bin_name, std::string_view message);

}  // namespace common::cli
