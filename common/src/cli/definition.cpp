/*
 * Builds the descriptions of arguments and commands as plain data. The free functions create a
 * definition of one kind, and the ArgDef modifiers are chained onto it before it is placed in a
 * command. Ids that refer to other arguments are stored as given, without checking that they
 * exist.
 */
#include "common/cli/definition.h"

namespace common::cli {

// Like the other modifiers, this is callable only on an rvalue, so a named definition needs
// std::move. Returning by value lets the end of a chain such as flag(...).with_env(...) outlive
// the temporary it began with.
ArgDef ArgDef::with_default(std::string text) && {
  default_text = std::move(text);
  return std::move(*this);
}

ArgDef ArgDef::with_env(std::string variable) && {
  env = std::move(variable);
  return std::move(*this);
}

ArgDef ArgDef::with_long_help(std::string text) && {
  long_help = std::move(text);
  return std::move(*this);
}

// Repeated calls add further names, whereas a second with_default or with_env replaces the first
// value.
ArgDef ArgDef::with_alias(std::string name) && {
  aliases.push_back(std::move(name));
  return std::move(*this);
}

ArgDef ArgDef::with_hidden_alias(std::string name) && {
  hidden_aliases.push_back(std::move(name));
  return std::move(*this);
}

ArgDef ArgDef::with_max(uint64_t max) && {
  max_value = max;
  return std::move(*this);
}

ArgDef ArgDef::made_required() && {
  required = true;
  return std::move(*this);
}

// Also sets required; the ids are the exceptions to it, and each call adds one more.
ArgDef ArgDef::required_unless_present(std::string id) && {
  required = true;
  required_unless.push_back(std::move(id));
  return std::move(*this);
}

ArgDef ArgDef::made_global() && {
  global = true;
  return std::move(*this);
}

ArgDef ArgDef::allowing_hyphen_values() && {
  allow_hyphen_values = true;
  return std::move(*this);
}

// Appends to the ids already there. Only this argument's list changes; the arguments named are not
// touched.
ArgDef ArgDef::conflicting_with(std::vector<std::string> ids) && {
  conflicts_with.insert(conflicts_with.end(), ids.begin(), ids.end());
  return std::move(*this);
}

ArgDef ArgDef::requiring(std::vector<std::string> ids) && {
  requires_args.insert(requires_args.end(), ids.begin(), ids.end());
  return std::move(*this);
}

ArgDef flag(std::string id, std::string long_name, std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = ArgKind::Flag;
  a.long_name = std::move(long_name);
  a.help = std::move(help);
  return a;
}

// Also the base of choice and custom, which fix the value type and then add their values or
// validator.
ArgDef option(std::string id, std::string long_name, std::string value_name, ValueType type,
               std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = ArgKind::Value;
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.value_type = type;
  a.help = std::move(help);
  return a;
}

ArgDef choice(std::string id, std::string long_name, std::string value_name,
               std::vector<PossibleValue> values, std::string help) {
  ArgDef a =
      option(std::move(id), std::move(long_name), std::move(value_name), ValueType::Choice, std::move(help));
  a.possible_values = std::move(values);
  return a;
}

ArgDef custom(std::string id, std::string long_name, std::string value_name, Validator validate,
               std::string help) {
  ArgDef a =
      option(std::move(id), std::move(long_name), std::move(value_name), ValueType::Custom, std::move(help));
  a.validate = std::move(validate);
  return a;
}

// Leaves long_name unset; value_name is the only display name given.
ArgDef positional(std::string id, std::string value_name, ValueType type, std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = ArgKind::Positional;
  a.value_name = std::move(value_name);
  a.value_type = type;
  a.help = std::move(help);
  return a;
}

CommandDef command(std::string name, std::string about, std::vector<ArgDef> args) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

CommandDef command_group(std::string name, std::string about, std::vector<CommandDef> subcommands) {
  CommandDef c = command(std::move(name), std::move(about));
  c.subcommands = std::move(subcommands);
  c.subcommand_required = true;
  c.help_when_bare = true;
  return c;
}

// Searches the command's own arguments, not those of its subcommands, and returns the first match
// or null. The pointer refers into command.args, so it is valid only while that vector lives and
// is not reallocated.
const ArgDef* find_arg(const CommandDef& command, std::string_view id) {
  for (const auto& a : command.args)
    if (a.id == id) return &a;
  return nullptr;
}

}  // namespace common::cli
