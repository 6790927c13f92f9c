#pragma once
// Value texts of the command-line facility: checking a typed-in text against its argument's
// kind (with the reason texts users see), converting an accepted text to its typed value, and
// rendering typed defaults as the text that help shows and the parser stores.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cli/definition.h"

namespace common::cli {

// Why a value is refused, in the form the parser reports it.
struct ValueRefusal {
  enum class Kind : uint8_t {
    Reason,       // "invalid value '<v>' for '<arg>': <reason>"
    NotPossible,  // "invalid value '<v>' for '<arg>'" and the possible values
    InvalidUtf8,  // "invalid UTF-8 was detected"
  };
  Kind kind = Kind::Reason;
  std::string reason;
};

// Nothing when `text` is an acceptable value of `arg`.
std::optional<ValueRefusal> check_value(const ArgDef& arg, std::string_view text);

// Conversions of texts that check_value accepted (nothing for any other text).
std::optional<uint64_t> unsigned_value(std::string_view text);
std::optional<int64_t> signed_value(std::string_view text);
std::optional<double> f64_value(std::string_view text);
std::optional<float> f32_value(std::string_view text);
// The index of `text` among the argument's possible values (Bool: "true" 0, "false" 1).
std::optional<size_t> choice_index(const ArgDef& arg, std::string_view text);

// The possible values of a Bool argument.
const std::vector<PossibleValue>& bool_values();

// The name a value type goes by in messages about the definition itself.
std::string_view value_type_name(ValueType type);

// Default texts of typed defaults: integers in decimal, floats in the shortest form that
// reads back to the same value ("0", "1", "0.95"), booleans as "true" and "false".
std::string integer_text(int64_t value);
std::string float_text(double value);
std::string f32_text(float value);
std::string bool_text(bool value);

}  // namespace common::cli
