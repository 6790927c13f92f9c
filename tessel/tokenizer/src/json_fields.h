#pragma once
// Typed reads of tokenizer.json fields. A field of the wrong JSON type is an error that names
// the step and the key; an absent field, or null, takes the fallback.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessel/tokenizer/tokenizer.h"

namespace tessel::tokenizer {

namespace detail {
inline TokenizerError wrong_field(std::string_view where, const char* key, const char* expected) {
  return TokenizerError{std::string(where) + ": \"" + key + "\" must be " + expected};
}
inline const nlohmann::json* present(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}
}  // namespace detail

inline TokResult<std::string> string_field(const nlohmann::json& object, std::string_view where, const char* key,
                                           std::string fallback = {}) {
  const nlohmann::json* v = detail::present(object, key);
  if (!v) return fallback;
  if (!v->is_string()) return common::fail(detail::wrong_field(where, key, "a string"));
  return v->get<std::string>();
}

inline TokResult<bool> bool_field(const nlohmann::json& object, std::string_view where, const char* key, bool fallback) {
  const nlohmann::json* v = detail::present(object, key);
  if (!v) return fallback;
  if (!v->is_boolean()) return common::fail(detail::wrong_field(where, key, "true or false"));
  return v->get<bool>();
}

// A non-negative integer that fits a size.
inline TokResult<size_t> count_field(const nlohmann::json& object, std::string_view where, const char* key,
                                     size_t fallback) {
  const nlohmann::json* v = detail::present(object, key);
  if (!v) return fallback;
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<int64_t>() >= 0))
    return common::fail(detail::wrong_field(where, key, "a non-negative integer"));
  return static_cast<size_t>(v->get<uint64_t>());
}

}  // namespace tessel::tokenizer
