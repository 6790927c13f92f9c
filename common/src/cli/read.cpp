#include "common/cli/read.h"

#include <cstdio>
#include <cstdlib>

#include "common/float_format.h"
#include "common/json_write.h"

namespace common::cli {

ReadError missing_subcommand_error() { return {"a subcommand is required but one was not provided"}; }

ReadError unknown_subcommand_error(std::string_view name) {
  return {"the subcommand '" + std::string(name) + "' wasn't recognized"};
}

ReadError missing_argument_error(std::string_view field) {
  return {"the following required argument was not provided: " + std::string(field)};
}

namespace detail {

void definition_mismatch(std::string_view id, std::string_view cause) {
  std::fprintf(stderr, "Mismatch between definition and access of `%.*s`. %.*s\n",
               static_cast<int>(id.size()), id.data(), static_cast<int>(cause.size()), cause.data());
  std::abort();
}

MatchedArg& declared(Matches& matches, std::string_view id) {
  auto it = matches.args.find(id);
  if (it == matches.args.end()) definition_mismatch(id, "Unknown argument or group id.");
  return it->second;
}

void expect_type(std::string_view id, const MatchedArg& arg, std::string_view wanted,
                 std::initializer_list<ValueType> accepted) {
  const bool flag_as_bool = wanted == "bool" && arg.kind == ArgKind::Flag;
  for (ValueType t : accepted)
    if (flag_as_bool || (arg.kind != ArgKind::Flag && arg.type == t)) return;
  const std::string_view declared_name = arg.kind == ArgKind::Flag ? "bool" : value_type_name(arg.type);
  definition_mismatch(id, "Could not downcast to " + std::string(wanted) + ", need to downcast to " +
                              std::string(declared_name));
}

std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

}  // namespace detail

std::string debug_value(const std::string& text) { return detail::quoted(text); }
std::string debug_value(const std::filesystem::path& path) { return detail::quoted(path.string()); }
std::string debug_value(bool value) { return value ? "true" : "false"; }
std::string debug_value(float value) { return format_f32(value); }
std::string debug_value(double value) { return format_f64(value); }

}  // namespace common::cli
