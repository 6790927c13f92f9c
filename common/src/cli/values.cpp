#include "common/cli/values.h"

#include <cstdlib>
#include <limits>

#include "common/float_format.h"
#include "common/utf8.h"

namespace common::cli {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

uint64_t type_max(ValueType type) {
  switch (type) {
    case ValueType::U16:
      return std::numeric_limits<uint16_t>::max();
    case ValueType::U32:
      return std::numeric_limits<uint32_t>::max();
    case ValueType::I32:
      return std::numeric_limits<int32_t>::max();
    case ValueType::I64:
      return std::numeric_limits<int64_t>::max();
    default:
      return std::numeric_limits<uint64_t>::max();
  }
}

bool is_signed(ValueType type) { return type == ValueType::I32 || type == ValueType::I64; }

// The standard integer parser's texts: digits only (a "-" for signed types), within the
// type's range; then the argument's own tighter bound, if any.
std::optional<std::string> integer_refusal(const ArgDef& arg, std::string_view text) {
  if (text.empty()) return "cannot parse integer from empty string";
  const bool negative = is_signed(arg.value_type) && text.front() == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty()) return "invalid digit found in string";
  for (char c : digits)
    if (!is_digit(c)) return "invalid digit found in string";
  // The magnitude a negative number may reach is one more than the positive maximum.
  const uint64_t limit = type_max(arg.value_type) + (negative ? 1 : 0);
  uint64_t value = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (limit - d) / 10)
      return negative ? "number too small to fit in target type" : "number too large to fit in target type";
    value = value * 10 + d;
  }
  if (!negative && arg.max_value && value > *arg.max_value)
    return std::string(text) + " is not in 0..=" + std::to_string(*arg.max_value);
  return std::nullopt;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// The decimal float grammar: an optional sign, then "inf", "infinity" or "nan" in any case, or
// digits with an optional fraction and exponent.
bool is_float_literal(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity") ||
      equals_ignoring_case(text, "nan"))
    return true;
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == text.size();
}

std::optional<size_t> index_among(const std::vector<PossibleValue>& values, std::string_view text) {
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i].name == text) return i;
  return std::nullopt;
}

}  // namespace

std::optional<ValueRefusal> check_value(const ArgDef& arg, std::string_view text) {
  using Kind = ValueRefusal::Kind;
  switch (arg.value_type) {
    case ValueType::Path:
      return std::nullopt;
    case ValueType::Text:
      if (!is_valid_utf8(text)) return ValueRefusal{Kind::InvalidUtf8, {}};
      return std::nullopt;
    case ValueType::Custom: {
      if (!is_valid_utf8(text)) return ValueRefusal{Kind::InvalidUtf8, {}};
      if (!arg.validate) return std::nullopt;
      if (auto reason = arg.validate(text)) return ValueRefusal{Kind::Reason, std::move(*reason)};
      return std::nullopt;
    }
    case ValueType::Bool:
    case ValueType::Choice:
      if (choice_index(arg, text)) return std::nullopt;
      return ValueRefusal{Kind::NotPossible, {}};
    case ValueType::U16:
    case ValueType::U32:
    case ValueType::U64:
    case ValueType::I32:
    case ValueType::I64:
      if (auto reason = integer_refusal(arg, text)) return ValueRefusal{Kind::Reason, std::move(*reason)};
      return std::nullopt;
    case ValueType::F32:
    case ValueType::F64:
      if (text.empty()) return ValueRefusal{Kind::Reason, "cannot parse float from empty string"};
      if (!is_float_literal(text)) return ValueRefusal{Kind::Reason, "invalid float literal"};
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<uint64_t> unsigned_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<int64_t> signed_value(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  auto magnitude = unsigned_value(negative ? text.substr(1) : text);
  if (!magnitude) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (*magnitude > kMax + 1) return std::nullopt;
    return *magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

std::optional<double> f64_value(std::string_view text) {
  if (!is_float_literal(text)) return std::nullopt;
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

std::optional<float> f32_value(std::string_view text) {
  if (!is_float_literal(text)) return std::nullopt;
  const std::string copy(text);
  return std::strtof(copy.c_str(), nullptr);
}

const std::vector<PossibleValue>& bool_values() {
  static const std::vector<PossibleValue> values = {{"true", ""}, {"false", ""}};
  return values;
}

std::optional<size_t> choice_index(const ArgDef& arg, std::string_view text) {
  return index_among(arg.value_type == ValueType::Bool ? bool_values() : arg.possible_values, text);
}

std::string_view value_type_name(ValueType type) {
  switch (type) {
    case ValueType::Text:
      return "String";
    case ValueType::Path:
      return "PathBuf";
    case ValueType::U16:
      return "u16";
    case ValueType::U32:
      return "u32";
    case ValueType::U64:
      return "u64";
    case ValueType::I32:
      return "i32";
    case ValueType::I64:
      return "i64";
    case ValueType::F32:
      return "f32";
    case ValueType::F64:
      return "f64";
    case ValueType::Bool:
      return "bool";
    case ValueType::Choice:
      return "enum";
    case ValueType::Custom:
      return "custom value";
  }
  return "unknown";
}

std::string integer_text(int64_t value) { return std::to_string(value); }
std::string float_text(double value) { return format_f64_plain(value); }
std::string f32_text(float value) { return format_f32_plain(value); }
std::string bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace common::cli
