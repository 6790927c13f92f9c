/*
 * Converts an already parsed JSON tree into C++ values and words the errors for values that don't
 * fit. The integer readers check the node's kind and then its range, so a wrong kind gives
 * "invalid type" and a number out of range gives "invalid value". read_items and read_struct walk
 * containers, hand the children to the caller's callbacks and, when one fails, add the index or
 * key to the error on its way out. They stop at the first failure, so whatever earlier callbacks
 * stored stays stored.
 */
#include "common/json_read.h"

#include <limits>
#include <vector>

#include "common/float_format.h"

namespace common::json {
namespace {

// Where a type or value failure is reported: after a scalar, before a container.
JsonPos failure_pos(const JsonValue& value) { return value.is_container() ? value.start : value.end; }

// Accepts only integers from 0 to T's maximum: for u8, 300 and -1 are both invalid values, while a
// Float node such as 1.5 is an invalid type.
template <class T>
JsonResult<T> read_unsigned(const JsonValue& value, std::string_view name) {
  if (value.kind == JsonValue::Kind::Unsigned) {
    if (value.unsigned_value > std::numeric_limits<T>::max()) return common::fail(invalid_value(value, name));
    return static_cast<T>(value.unsigned_value);
  }
  if (value.kind == JsonValue::Kind::Signed) return common::fail(invalid_value(value, name));
  return common::fail(invalid_type(value, name));
}

template <class T>
JsonResult<T> read_signed(const JsonValue& value, std::string_view name) {
  if (value.kind == JsonValue::Kind::Unsigned) {
    // The maximum is widened to uint64_t so that both sides of the comparison are unsigned.
    if (value.unsigned_value > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return common::fail(invalid_value(value, name));
    return static_cast<T>(value.unsigned_value);
  }
  if (value.kind == JsonValue::Kind::Signed) {
    // Only the lower bound is tested, which relies on Signed nodes holding no value above T's
    // maximum; larger integers are expected as Unsigned.
    if (value.signed_value < std::numeric_limits<T>::min()) return common::fail(invalid_value(value, name));
    return static_cast<T>(value.signed_value);
  }
  return common::fail(invalid_type(value, name));
}

// Integers count as numbers here; beyond 2^53 the conversion to double may round them.
std::optional<double> number_of(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Signed: return static_cast<double>(value.signed_value);
    case JsonValue::Kind::Unsigned: return static_cast<double>(value.unsigned_value);
    case JsonValue::Kind::Float: return value.float_value;
    default: return std::nullopt;
  }
}

}  // namespace

std::string describe_found(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Signed: return "integer `" + std::to_string(value.signed_value) + "`";
    case JsonValue::Kind::Unsigned: return "integer `" + std::to_string(value.unsigned_value) + "`";
    case JsonValue::Kind::Float: {
      std::string digits = format_f64_plain(value.float_value);
      // Keeps a whole-valued float distinct from an integer in the message: the digits "3" become
      // "3.0".
      if (digits.find('.') == std::string::npos) digits += ".0";
      return "floating point `" + digits + "`";
    }
    case JsonValue::Kind::String: return "string \"" + value.text + "\"";
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  return "null";
}

JsonError invalid_type(const JsonValue& found, std::string_view expected) {
  return data_error("invalid type: " + describe_found(found) + ", expected " + std::string(expected), failure_pos(found));
}

JsonError invalid_value(const JsonValue& found, std::string_view expected) {
  return data_error("invalid value: " + describe_found(found) + ", expected " + std::string(expected),
                    failure_pos(found));
}

JsonError invalid_length(size_t length, std::string_view expected, JsonPos at) {
  return data_error("invalid length " + std::to_string(length) + ", expected " + std::string(expected), at);
}

JsonError missing_field(std::string_view name, JsonPos at) {
  return data_error("missing field `" + std::string(name) + "`", at);
}

JsonError duplicate_field(std::string_view name, JsonPos at) {
  return data_error("duplicate field `" + std::string(name) + "`", at);
}

JsonError data_error(std::string message, JsonPos at) { return JsonError{JsonErrorKind::Data, std::move(message), at}; }

JsonResult<bool> read_bool(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::Bool) return common::fail(invalid_type(value, "a boolean"));
  return value.boolean;
}

JsonResult<std::string> read_string(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::String) return common::fail(invalid_type(value, "a string"));
  return value.text;
}

JsonResult<uint8_t> read_u8(const JsonValue& value) { return read_unsigned<uint8_t>(value, "u8"); }
JsonResult<uint16_t> read_u16(const JsonValue& value) { return read_unsigned<uint16_t>(value, "u16"); }
JsonResult<uint32_t> read_u32(const JsonValue& value) { return read_unsigned<uint32_t>(value, "u32"); }
JsonResult<uint64_t> read_u64(const JsonValue& value) { return read_unsigned<uint64_t>(value, "u64"); }
JsonResult<int32_t> read_i32(const JsonValue& value) { return read_signed<int32_t>(value, "i32"); }
JsonResult<int64_t> read_i64(const JsonValue& value) { return read_signed<int64_t>(value, "i64"); }

JsonResult<float> read_f32(const JsonValue& value) {
  auto number = number_of(value);
  if (!number) return common::fail(invalid_type(value, "f32"));
  return static_cast<float>(*number);
}

JsonResult<double> read_f64(const JsonValue& value) {
  auto number = number_of(value);
  if (!number) return common::fail(invalid_type(value, "f64"));
  return *number;
}

// The pointer refers to the caller's node, so it is valid only as long as that node.
JsonResult<const JsonValue*> expect_array(const JsonValue& value) {
  if (!value.is_array()) return common::fail(invalid_type(value, "a sequence"));
  return &value;
}

JsonResult<const JsonValue*> expect_object(const JsonValue& value) {
  if (!value.is_object()) return common::fail(invalid_type(value, "a map"));
  return &value;
}

JsonResult<void> read_items(const JsonValue& array, const std::function<JsonResult<void>(const JsonValue&)>& read) {
  if (!array.is_array()) return common::fail(invalid_type(array, "a sequence"));
  for (size_t i = 0; i < array.items.size(); ++i) {
    auto r = read(array.items[i]);
    if (!r.ok()) return common::fail(std::move(r).error().under_index(i));
  }
  return {};
}

// Reads a struct from an object by key or, if spec.accept_array is set, from an array by position
// in the order of `fields`. An optional field that is absent gets no read call, so its target
// keeps what it held.
JsonResult<void> read_struct(const JsonValue& value, const StructSpec& spec, std::span<const FieldSpec> fields) {
  const std::string struct_text = "struct " + std::string(spec.name);
  std::vector<bool> seen(fields.size(), false);

  if (value.is_array() && spec.accept_array) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i < value.items.size()) {
        seen[i] = true;
        auto r = fields[i].read(value.items[i]);
        if (!r.ok()) return common::fail(std::move(r).error().under_index(i));
      } else if (fields[i].required) {
        // The length reported is the index of the first required field without an element: two
        // required fields and a one-element array give "invalid length 1".
        return common::fail(invalid_length(
            i, struct_text + " with " + std::to_string(fields.size()) + " elements", value.end));
      }
    }
    // Tested after the fields are read, so a bad element is reported ahead of surplus ones.
    if (value.items.size() > fields.size())
      return common::fail(invalid_length(value.items.size(), "fewer elements in array", value.end));
    return {};
  }
  if (!value.is_object()) return common::fail(invalid_type(value, struct_text));

  for (const auto& member : value.members) {
    size_t index = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      // The empty-alias test keeps a member whose key is "" from matching a field that has no
      // alias.
      if (member.key == fields[i].name || (!fields[i].alias.empty() && member.key == fields[i].alias)) {
        index = i;
        break;
      }
    }
    if (index == fields.size()) {
      // Without a callback unknown members are ignored; with one, a repeated unknown key reaches
      // it each time.
      if (spec.unknown) {
        auto r = spec.unknown(member);
        if (!r.ok()) return common::fail(std::move(r).error().under_key(member.key));
      }
      continue;
    }
    // A key and its alias share one slot, so giving both is a duplicate, reported under the main
    // name.
    if (seen[index]) return common::fail(duplicate_field(fields[index].name, member.key_end));
    seen[index] = true;
    auto r = fields[index].read(member.value);
    if (!r.ok()) return common::fail(std::move(r).error().under_key(member.key));
  }
  // Runs after the last member since fields may come in any order; the first missing one in
  // `fields` order is reported.
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return common::fail(missing_field(fields[i].name, value.end));
  return {};
}

}  // namespace common::json
