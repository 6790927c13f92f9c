#pragma once
// Strict JSON reading for model-folder files: positions in every error text, a nesting limit,
// and caller rules that check each value where it stands in the document, so that a type
// error or a repeated field is reported at its line and column rather than after the fact.
//
// The text is read by the project's common strict reader; the rules are then applied in
// reading order over the tree it returns.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tessel::loader::json {

using Value = nlohmann::ordered_json;

// One step from the document root to a value: an object key or an array index.
struct PathStep {
  std::string key;     // empty for an array element
  size_t index = 0;    // meaningful for an array element only
  bool is_index = false;
};
using Path = std::span<const PathStep>;

// Checks a caller applies while the document is read. Each hook returns an error text without
// position (the reader appends " at line L column C"), or nothing to go on.
class Rules {
 public:
  virtual ~Rules() = default;
  // A value begins at `path`: scalars arrive complete; objects and arrays arrive empty.
  virtual std::optional<std::string> check_value(Path path, const Value& value) const;
  // `key` occurs a second time in the object at `path`. Without an error the last value wins
  // and the key keeps its first position.
  virtual std::optional<std::string> check_duplicate(Path path, std::string_view key) const;
  // The object at `path` is complete.
  virtual std::optional<std::string> check_end_object(Path path, const Value& object) const;
};

inline constexpr size_t kMaxDepth = 127;

// Reads one JSON document that must fill the whole text apart from surrounding white space.
// Objects keep their keys in file order. A byte-order mark is not white space.
common::Result<Value, std::string> parse(std::string_view text, const Rules* rules = nullptr,
                                         size_t max_depth = kMaxDepth);

// The JSON type name used in error texts ("string", "integer", "map", ...), serde style:
// `invalid type: string "x", expected u32`.
std::string describe_unexpected(const Value& value);

}  // namespace tessel::loader::json
