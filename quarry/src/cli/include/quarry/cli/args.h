#pragma once
// A small table-driven command-line parser: commands with nested subcommands, long and short
// options, flags, counters, options with a required or optional value, one repeatable
// positional, global options accepted at any depth, conflicts, generated help and version
// texts, and usage errors with status 2. What the command line means is left to the caller,
// which reads the values back by each argument's identifier.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarry::cli {

enum class ArgKind : uint8_t {
  Flag,           // true when given; at most once
  Count,          // each occurrence adds one, saturating at 255
  Value,          // exactly one value; at most once
  OptionalValue,  // an attached or following value, else `missing_value`; at most once
  Positionals,    // every free word, in order; one or more when required
};

enum class ValueType : uint8_t { Text, Path, U32 };

struct ArgSpec {
  std::string id;  // the field identifier the caller reads back
  ArgKind kind = ArgKind::Flag;
  std::string long_name;   // without "--"; empty for positionals
  char short_name = 0;     // 0: none
  std::string value_name;  // shown as <VALUE_NAME>
  std::string help;        // empty: listed without help text
  ValueType value_type = ValueType::Text;
  std::string missing_value;                // OptionalValue given without a value
  bool required = false;                    // Positionals only
  bool global = false;                      // accepted after any subcommand too
  std::vector<std::string> conflicts_with;  // ids
};

struct CommandSpec {
  std::string name;
  std::string about;
  std::string version;  // non-empty: -V/--version exist on this command
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;
  bool subcommand_required = false;
  // Called with no argument at all, the command's help goes to standard error, status 2.
  bool help_when_bare = false;
};

// What the parser found for one command level.
struct Matches {
  std::map<std::string, std::vector<std::string>> values;  // Value, OptionalValue, Positionals
  std::map<std::string, uint32_t> counts;                  // Flag and Count occurrences
  std::string subcommand;                                  // empty when none
  std::unique_ptr<Matches> sub;

  bool flag(std::string_view id) const;
  uint32_t count(std::string_view id) const;
  std::optional<std::string> value(std::string_view id) const;
  const std::vector<std::string>* all(std::string_view id) const;
};

// The parser ends the run itself for help, version and usage errors: the text and status
// that the process must print and end with.
struct ParseExit {
  int status = 0;
  std::string out;  // to standard output
  std::string err;  // to standard error
};

// `args` includes the program path first; its last component names the program in usage
// lines. Globals of outer commands are stored at the level that defines them.
std::variant<Matches, ParseExit> parse(const CommandSpec& root, const std::vector<std::string>& args);

// The help page of a command; `path` holds the names from the program down to the command.
std::string render_help(const CommandSpec& command, const std::vector<const CommandSpec*>& ancestors,
                        std::string_view bin_name);

// A usage error against the top-level command's usage, as the parser reports its own.
ParseExit usage_error(const CommandSpec& root, std::string_view bin_name, std::string_view message);

}  // namespace quarry::cli
