#pragma once
// Reading typed values out of a parsed TOML document for tessel's hand-written files, with
// reports that show the position, the offending line and what was expected:
//
//   TOML parse error at line 2, column 8
//     |
//   2 | port = 70000
//     |        ^^^^^
//   invalid value: integer `70000`, expected u16

#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tessel::toml_fields {

// Parses the text; the error is the formatted report of a syntax error.
common::Result<toml::table, std::string> parse(std::string_view text, std::string_view file_name);

class FieldReader {
 public:
  explicit FieldReader(std::string_view source) : source_(source) {}

  // "invalid type: <what the node holds>, expected <expected>".
  std::string type_error(const toml::node& node, std::string_view expected) const;

  common::Result<void, std::string> text(const toml::node& node, std::optional<std::string>& out) const;
  common::Result<void, std::string> path(const toml::node& node,
                                         std::optional<std::filesystem::path>& out) const;
  // An integer within the type's range ("u16", "u32", "u64" or "usize" in the report).
  common::Result<void, std::string> unsigned_integer(const toml::node& node,
                                                     std::optional<uint16_t>& out) const;
  common::Result<void, std::string> unsigned_integer(const toml::node& node,
                                                     std::optional<uint32_t>& out) const;
  common::Result<void, std::string> unsigned_integer(const toml::node& node,
                                                     std::optional<uint64_t>& out) const;
  // A float, or an integer read as one.
  common::Result<void, std::string> number(const toml::node& node, std::optional<double>& out) const;
  common::Result<void, std::string> number(const toml::node& node, std::optional<float>& out) const;

 private:
  std::string report(const toml::node& node, std::string_view message) const;
  common::Result<uint64_t, std::string> in_range(const toml::node& node, uint64_t max,
                                                 std::string_view name) const;

  std::string_view source_;
};

}  // namespace tessel::toml_fields
