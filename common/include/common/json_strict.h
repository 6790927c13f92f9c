#pragma once
// Strict JSON reading: one value, nothing but white space after it, a nesting limit, and
// errors that say what was wrong and where ("... at line L column C"). The tree keeps object
// members in document order, repeated keys included, and the positions record readers need
// to report a failure at the right place (see json_read.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace common::json {

// Line counted from 1; column = bytes consumed on that line (0 at its start).
struct JsonPos {
  size_t line = 0;
  size_t column = 0;
};

enum class JsonErrorKind : uint8_t {
  Syntax,  // not JSON: a bad token, trailing characters, nesting too deep
  Eof,     // the text ended inside a value
  Data,    // well-formed JSON of the wrong shape for the record being read
};

// One step from a record to the value that failed: an object key or an array index.
struct JsonPathSegment {
  std::string key;  // empty for an index
  size_t index = 0;
  bool is_index = false;
};

struct JsonError {
  JsonError() = default;
  JsonError(JsonErrorKind kind, std::string message, JsonPos pos) : kind(kind), message(std::move(message)), pos(pos) {}

  JsonErrorKind kind = JsonErrorKind::Syntax;
  std::string message;  // e.g. "duplicate field `model`"
  JsonPos pos;          // line 0: no position known
  std::vector<JsonPathSegment> path;  // outermost first; filled by the record readers

  // The message followed by " at line L column C" when the position is known.
  std::string text() const;
  // The path as messages[1].tool_calls[0].function; empty when there is none.
  std::string path_text() const;
  // "{path}: {text}", or text() alone when the path is empty.
  std::string text_with_path() const;
  bool is_syntax() const { return kind != JsonErrorKind::Data; }

  JsonError&& under_key(std::string_view key) &&;
  JsonError&& under_index(size_t index) &&;
};

template <class T>
using JsonResult = common::Result<T, JsonError>;

struct JsonMember;

struct JsonValue {
  enum class Kind : uint8_t { Null, Bool, Signed, Unsigned, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t signed_value = 0;     // Signed: negative integers
  uint64_t unsigned_value = 0;  // Unsigned: non-negative integers
  double float_value = 0;       // Float: numbers with a fraction or exponent, or beyond 64 bits
  std::string text;             // String
  std::vector<JsonValue> items;      // Array
  std::vector<JsonMember> members;   // Object, in document order, repeated keys kept
  JsonPos start;  // before the value's first character
  JsonPos end;    // after its last character

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  bool is_number() const { return kind == Kind::Signed || kind == Kind::Unsigned || kind == Kind::Float; }
  bool is_container() const { return is_object() || is_array(); }

  // The value of the last member with this key (the one a plain JSON object would keep).
  const JsonValue* find(std::string_view key) const;
};

struct JsonMember {
  std::string key;
  JsonPos key_end;  // just after the key's closing quote
  JsonValue value;
};

struct JsonParseOptions {
  // Deepest allowed nesting of arrays and objects, the outermost counting as 1. Opening one
  // level more fails with "recursion limit exceeded".
  size_t max_depth = 127;
  // Allow text after the value (otherwise "trailing characters").
  bool allow_trailing = false;
};

// Parses exactly one JSON value from the text.
JsonResult<JsonValue> parse_tree(std::string_view text, const JsonParseOptions& options = {});

enum class DuplicateKeys : uint8_t { Reject, KeepLast };

// Parses into an order-keeping nlohmann value. With Reject, a key repeated in one object
// fails with "duplicate field `{}`" at the second occurrence; with KeepLast the later value
// replaces the earlier one in the earlier one's place.
JsonResult<nlohmann::ordered_json> parse_ordered(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Reject,
                                                 const JsonParseOptions& options = {});

// Converts a tree; repeated keys keep the last value in the first one's place.
nlohmann::ordered_json to_ordered_json(const JsonValue& value);

// The tree of a value built in memory, so that the record readers serve it too. Positions
// stay unknown (line 0), so errors read without one.
JsonValue to_tree(const nlohmann::ordered_json& value);

}  // namespace common::json
