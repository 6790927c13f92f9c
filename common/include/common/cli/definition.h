#pragma once
// The declarative side of the command-line facility: a program describes its commands and
// arguments as data (names, value kinds, defaults, environment fallbacks, aliases, conflicts
// and requirements, help texts), and the parser, the help renderer and the record readers all
// work from that one description.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::cli {

enum class ArgKind : uint8_t {
  Flag,           // true when given; at most once; takes no value
  Count,          // each occurrence adds one, saturating at 255
  Value,          // exactly one value; at most once
  OptionalValue,  // an attached or following value, else `missing_value`; at most once
  Positional,     // the next free word
  Positionals,    // every remaining free word, in order
};

// What text a value must be. The parser checks the form only; ranges beyond a type's own are
// declared with `max_value` and everything else is the caller's to judge after parsing.
enum class ValueType : uint8_t {
  Text,  // any UTF-8 text
  Path,  // any bytes
  U16,
  U32,
  U64,  // also the machine word (usize) of the 64-bit targets
  I32,
  I64,
  F32,
  F64,
  Bool,    // "true" or "false", listed as possible values
  Choice,  // one of `possible_values`, exactly as written
  Custom,  // UTF-8 text accepted by `validate`
};

struct PossibleValue {
  std::string name;
  std::string help;  // shown by --help beside the name; may be empty
};

// Given the text of a Custom value, the reason it is refused, or nothing when it is accepted.
using Validator = std::function<std::optional<std::string>(std::string_view)>;

struct ArgDef {
  std::string id;  // the record field it fills, and the name rules refer to it by
  ArgKind kind = ArgKind::Flag;
  std::string long_name;                    // without "--"; empty for positionals
  char short_name = 0;                      // 0: none
  std::vector<std::string> aliases;         // further long names, listed in help
  std::vector<std::string> hidden_aliases;  // further long names, accepted but never shown
  std::string value_name;                   // shown as <VALUE_NAME>
  std::string help;                         // the one-line text; empty: listed without one
  std::string long_help;                    // shown by --help in place of `help`; empty: `help` serves both
  ValueType value_type = ValueType::Text;
  std::optional<uint64_t> max_value;           // integers: an upper bound tighter than the type's
  std::vector<PossibleValue> possible_values;  // Choice
  Validator validate;                          // Custom
  std::optional<std::string> default_text;     // stored when neither the line nor the env gives one
  std::string env;                             // variable read when the option is not on the line
  std::string missing_value;                   // OptionalValue given without a value
  bool required = false;
  std::vector<std::string> required_unless;  // ids whose presence lifts `required`
  bool global = false;                       // also accepted inside every nested subcommand
  bool allow_hyphen_values = false;          // a following word that begins with "-" is its value
  std::vector<std::string> conflicts_with;   // ids
  std::vector<std::string> requires_args;    // ids

  // Chainable refinements, for tables written as one expression per argument.
  ArgDef with_default(std::string text) &&;
  ArgDef with_env(std::string variable) &&;
  ArgDef with_long_help(std::string text) &&;
  ArgDef with_alias(std::string name) &&;
  ArgDef with_hidden_alias(std::string name) &&;
  ArgDef with_max(uint64_t max) &&;
  ArgDef made_required() &&;
  ArgDef required_unless_present(std::string id) &&;
  ArgDef made_global() &&;
  ArgDef allowing_hyphen_values() &&;
  ArgDef conflicting_with(std::vector<std::string> ids) &&;
  ArgDef requiring(std::vector<std::string> ids) &&;
};

// A flag "--<long>" filling `id`.
ArgDef flag(std::string id, std::string long_name, std::string help);
// An option "--<long> <VALUE_NAME>" taking one value of `type`.
ArgDef option(std::string id, std::string long_name, std::string value_name, ValueType type,
               std::string help);
// An option taking one of `values`.
ArgDef choice(std::string id, std::string long_name, std::string value_name,
               std::vector<PossibleValue> values, std::string help);
// An option whose text `validate` judges.
ArgDef custom(std::string id, std::string long_name, std::string value_name, Validator validate,
               std::string help);
// One positional word.
ArgDef positional(std::string id, std::string value_name, ValueType type, std::string help);

struct CommandDef {
  std::string name;
  std::string about;       // the one-line description (parent's listing, -h)
  std::string long_about;  // shown by --help in place of `about`; empty: `about`
  std::string version;     // non-empty: -V/--version exist on this command
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  bool subcommand_required = false;
  // Called with no argument at all, the command's help goes to standard error, status 2.
  bool help_when_bare = false;
};

// The usual shape of a command that must be given one of its subcommands.
CommandDef command(std::string name, std::string about, std::vector<ArgDef> args = {});
CommandDef command_group(std::string name, std::string about, std::vector<CommandDef> subcommands);

// Looks an argument up by id among a command's own arguments.
const ArgDef* find_arg(const CommandDef& command, std::string_view id);

}  // namespace common::cli
