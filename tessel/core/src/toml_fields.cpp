/*
 * Parses TOML text and reads single nodes into typed optionals, turning failures into messages
 * that point at the place in the source. FieldReader's readers share one pattern: ask the node for
 * an exact type, report a mismatch through type_error, and set the output only on success.
 * type_error words the node through describe, and report adds the position. The reader must hold
 * the text its nodes were parsed from, or the positions would mark the wrong characters.
 */
#include "tessel/core/toml_fields.h"

#include "common/float_format.h"
#include "common/toml_error.h"

namespace tessel::toml_fields {
namespace {

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string \"" + std::string(*node.value<std::string_view>()) + "\"";
    case toml::node_type::integer:
      return "integer `" + std::to_string(*node.value<int64_t>()) + "`";
    case toml::node_type::floating_point: {
      std::string digits = common::format_f64_plain(*node.value<double>());
      // Marks a whole number as a float, so 3 reads as "3.0" and not like an integer. The letters
      // searched for keep infinities and NaN from gaining a suffix.
      if (digits.find_first_of(".infNa") == std::string::npos) digits += ".0";
      return "floating point `" + digits + "`";
    }
    case toml::node_type::boolean:
      return *node.value<bool>() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      // Dates, times and date-times share this word.
      return "datetime";
  }
}

}  // namespace

common::Result<toml::table, std::string> parse(std::string_view text, std::string_view file_name) {
  // The parser throws on bad syntax; the exception ends here and callers see a plain error result.
  try {
    return toml::parse(text, file_name);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    // A syntax error has a start but no extent, so the marker is one column wide.
    return common::fail(common::format_toml_error(text, begin.line, begin.column, 1, e.description()));
  }
}

std::string FieldReader::report(const toml::node& node, std::string_view message) const {
  const auto& region = node.source();
  // The end column is exclusive: a value from column 5 to column 8 on one line gets a width of 3.
  // A value that spans lines, such as a long array, is marked by one column at its start.
  const size_t width = region.begin.line == region.end.line && region.end.column > region.begin.column
                           ? region.end.column - region.begin.column
                           : 1;
  return common::format_toml_error(source_, region.begin.line, region.begin.column, width, message);
}

std::string FieldReader::type_error(const toml::node& node, std::string_view expected) const {
  return report(node, "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

common::Result<void, std::string> FieldReader::text(const toml::node& node,
                                                    std::optional<std::string>& out) const {
  auto value = node.value_exact<std::string>();
  if (!value) return common::fail(type_error(node, "a string"));
  out = std::move(*value);
  return {};
}

common::Result<void, std::string> FieldReader::path(const toml::node& node,
                                                    std::optional<std::filesystem::path>& out) const {
  std::optional<std::string> text_value;
  // A node that is not a string returns text's own error, and out stays unset.
  TRY_VOID(text(node, text_value));
  out = std::filesystem::path(*text_value);
  return {};
}

common::Result<uint64_t, std::string> FieldReader::in_range(const toml::node& node, uint64_t max,
                                                            std::string_view name) const {
  // The exact form refuses conversion, so 8.0 or "8" is a type error even where 8 would be
  // accepted.
  auto value = node.value_exact<int64_t>();
  if (!value) return common::fail(type_error(node, name));
  // The sign is tested before the cast: -1 would become 2^64 - 1 and pass a limit of UINT64_MAX.
  // For u16, 70000 gives "invalid value: integer `70000`, expected u16".
  if (*value < 0 || static_cast<uint64_t>(*value) > max)
    return common::fail(report(node, "invalid value: " + describe(node) + ", expected " + std::string(name)));
  return static_cast<uint64_t>(*value);
}

common::Result<void, std::string> FieldReader::unsigned_integer(const toml::node& node,
                                                                std::optional<uint16_t>& out) const {
  // The cast loses nothing, as in_range has already held the value to the target's maximum.
  out = static_cast<uint16_t>(TRY(in_range(node, UINT16_MAX, "u16")));
  return {};
}

common::Result<void, std::string> FieldReader::unsigned_integer(const toml::node& node,
                                                                std::optional<uint32_t>& out) const {
  out = static_cast<uint32_t>(TRY(in_range(node, UINT32_MAX, "u32")));
  return {};
}

common::Result<void, std::string> FieldReader::unsigned_integer(const toml::node& node,
                                                                std::optional<uint64_t>& out) const {
  // Here the limit itself cannot be exceeded, because TOML integers arrive as int64_t; among
  // integers, just the negative ones fail.
  out = TRY(in_range(node, UINT64_MAX, "u64"));
  return {};
}

common::Result<void, std::string> FieldReader::number(const toml::node& node,
                                                      std::optional<double>& out) const {
  // Whole numbers are accepted where a float is wanted, so 50 and 50.0 both give 50. Integers
  // beyond 2^53 may be rounded.
  if (auto i = node.value_exact<int64_t>()) {
    out = static_cast<double>(*i);
  } else if (auto f = node.value_exact<double>()) {
    out = *f;
  } else {
    return common::fail(type_error(node, "f64"));
  }
  return {};
}

common::Result<void, std::string> FieldReader::number(const toml::node& node,
                                                      std::optional<float>& out) const {
  if (auto i = node.value_exact<int64_t>()) {
    // A float holds integers exactly up to 2^24, so 16777217 is stored as 16777216.
    out = static_cast<float>(*i);
  } else if (auto f = node.value_exact<double>()) {
    out = static_cast<float>(*f);
  } else {
    return common::fail(type_error(node, "f32"));
  }
  return {};
}

}  // namespace tessel::toml_fields
