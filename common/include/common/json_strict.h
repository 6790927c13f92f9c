#pragma once
// Strict JSON reading: one value, nothing but white space after it, a nesting limit, and
// errors that say what was wrong and where ("... at line L column C"). The text is read once
// into tokens; a tree (which keeps object members in document order, repeated keys included)
// or a record (json_record.h) is then pulled from them in document order, so the first
// failure in the text is the one reported, whether it is bad JSON or a value of the wrong
// shape.

#include <cstddef>
#include <cstdint>
#include <optional>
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

// One token of a JSON text, with the position a reader reports when it fails there.
struct JsonToken {
  enum class Kind : uint8_t { Null, Bool, Signed, Unsigned, Float, String, Key, BeginObject, EndObject, BeginArray, EndArray };

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t signed_value = 0;     // Signed: negative integers
  uint64_t unsigned_value = 0;  // Unsigned: non-negative integers
  double float_value = 0;       // Float: numbers with a fraction or exponent, or beyond 64 bits
  std::string text;             // String and Key
  // Scalars, keys and closing brackets: just after them; opening brackets: just before.
  JsonPos pos;

  bool is_null() const { return kind == Kind::Null; }
};

// A text read into tokens. Reading stops at the first syntax error (a bad token, an early end,
// nesting too deep, text after the value); the tokens before it are kept, so that a reader
// pulling them meets a failure of its own first when one comes earlier in the text.
struct JsonTokens {
  std::vector<JsonToken> tokens;
  std::optional<JsonError> error;
};

struct JsonParseOptions {
  // Deepest allowed nesting of arrays and objects, the outermost counting as 1. Opening one
  // level more fails with "recursion limit exceeded".
  size_t max_depth = 127;
  // Allow text after the value (otherwise "trailing characters").
  bool allow_trailing = false;
};

JsonTokens tokenize(std::string_view text, const JsonParseOptions& options = {});

// Pulls the tokens of one document in order. Running past the last token yields the error
// that stopped the reading there.
class JsonCursor {
 public:
  explicit JsonCursor(JsonTokens& tokens);

  // A whole value set aside while reading, to be read again (once or several times).
  struct Held {
    size_t begin = 0;
    size_t end = 0;
  };

  JsonResult<const JsonToken*> peek();
  JsonResult<JsonToken*> next();
  // Skips one whole value.
  JsonResult<void> skip();
  JsonResult<Held> hold();
  // A cursor over a held value only.
  JsonCursor replay(Held held) const;
  // The tokens taken since a mark, as a held range.
  size_t mark() const { return at_; }
  Held since(size_t mark) const { return Held{mark, at_}; }
  // Reads one whole value as a tree.
  JsonResult<JsonValue> read_tree();
  // The text of a String or Key token; moved out unless the tokens are being replayed.
  std::string take_text(JsonToken& token) const;
  // Just after the last token taken: where a one-pass reader stands.
  JsonPos pos() const;
  // After the document's value: fails when the text goes on past it.
  JsonResult<void> finish();

 private:
  JsonCursor(JsonTokens& tokens, size_t begin, size_t end, bool replay);
  JsonError ran_out() const;

  JsonTokens* tokens_;
  size_t at_;
  size_t end_;
  bool replay_ = false;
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

// The tokens of a value built in memory, so that the record readers serve it too. Positions
// stay unknown (line 0), so errors read without one.
JsonTokens tokens_of(const nlohmann::ordered_json& value);

}  // namespace common::json
