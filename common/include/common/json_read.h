#pragma once
// Reading records from a parsed JSON tree with the reader's standard failure texts:
//   "missing field `{}`", "duplicate field `{}`", "invalid type: {found}, expected {}",
//   "invalid value: {found}, expected {}", "invalid length {}, expected {}",
// each placed where a one-pass reader would have stopped (after a scalar, before a container,
// after the key of a repeated field, after the closing brace for a missing one).

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_strict.h"

namespace common::json {

// How a found value is named in messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_found(const JsonValue& value);

JsonError invalid_type(const JsonValue& found, std::string_view expected);
JsonError invalid_value(const JsonValue& found, std::string_view expected);
JsonError invalid_length(size_t length, std::string_view expected, JsonPos at);
JsonError missing_field(std::string_view name, JsonPos at);
JsonError duplicate_field(std::string_view name, JsonPos at);
JsonError data_error(std::string message, JsonPos at);

// Scalars. Integers take JSON integers only (a fraction or exponent is a type error, an
// integer outside the range a value error); floats take any number; nothing takes null.
JsonResult<bool> read_bool(const JsonValue& value);
JsonResult<std::string> read_string(const JsonValue& value);
JsonResult<uint8_t> read_u8(const JsonValue& value);
JsonResult<uint16_t> read_u16(const JsonValue& value);
JsonResult<uint32_t> read_u32(const JsonValue& value);
JsonResult<uint64_t> read_u64(const JsonValue& value);
JsonResult<int32_t> read_i32(const JsonValue& value);
JsonResult<int64_t> read_i64(const JsonValue& value);
JsonResult<float> read_f32(const JsonValue& value);  // nearest f32 of the number
JsonResult<double> read_f64(const JsonValue& value);

// Fails with "invalid type: ..., expected a sequence" / "a map" unless the value is one.
JsonResult<const JsonValue*> expect_array(const JsonValue& value);
JsonResult<const JsonValue*> expect_object(const JsonValue& value);

using FieldReadFn = std::function<JsonResult<void>(const JsonValue&)>;

struct FieldSpec {
  std::string_view name;
  bool required = false;
  FieldReadFn read;            // called once with the field's value, in document order
  std::string_view alias = {};  // a second key that fills the same field
};

struct StructSpec {
  std::string_view name;        // as in "struct ChatMessage"
  bool accept_array = false;    // positional form: elements are the fields in order
  // Called for keys that match no field (each occurrence); skipped when empty.
  std::function<JsonResult<void>(const JsonMember&)> unknown = {};
};

// Reads every element of an array with `read`; a failure carries the element's index in
// its path.
JsonResult<void> read_items(const JsonValue& array, const std::function<JsonResult<void>(const JsonValue&)>& read);

// Reads an object (or, when allowed, an array) field by field. A field's key seen twice is
// a duplicate even when the two spellings differ by alias; after the object, the required
// fields not seen are reported in declaration order. A failure inside a field's value
// carries the field's key (or position) in its path.
JsonResult<void> read_struct(const JsonValue& value, const StructSpec& spec, std::span<const FieldSpec> fields);

}  // namespace common::json
