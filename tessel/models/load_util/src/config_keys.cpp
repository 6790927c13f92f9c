/*
 * Reads optional settings out of a parsed model configuration, treating a missing key and a
 * mistyped one alike. Three converters turn a possibly null JSON pointer into a typed optional;
 * the lookups feed them from an object's member or from a config's `extra` keys, and the `_or`
 * forms put a fallback in place of an empty result. Two further functions turn the quantization
 * section into layer settings, model-wide and per tensor.
 */
#include "tessel/models/load_util/config_keys.h"

namespace tessel::models {

namespace config_keys {

// Takes integers of zero or more: 4096 gives 4096, while -1, 4096.0 and "4096" give nullopt.
// Unsigned values return before the signed read, so counts above INT64_MAX keep their value.
std::optional<uint64_t> count_of(const loader::Json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  const int64_t s = v->get<int64_t>();
  if (s < 0) return std::nullopt;
  return static_cast<uint64_t>(s);
}

// Integers are accepted too, so 10000 reads as 10000.0f; the double is narrowed to float.
std::optional<float> number_of(const loader::Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return static_cast<float>(v->get<double>());
}

std::optional<bool> bool_of(const loader::Json* v) {
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// A non-object gives nullptr, which the converters accept, so callers can chain without checking.
// The pointer aims into `object` and lives no longer than it.
const loader::Json* member(const loader::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

uint64_t count_or(const loader::Json& object, std::string_view key, uint64_t fallback) {
  return count_of(member(object, key)).value_or(fallback);
}

float number_or(const loader::Json& object, std::string_view key, float fallback) {
  return number_of(member(object, key)).value_or(fallback);
}

std::optional<uint64_t> optional_count(const loader::ModelConfig& config, std::string_view key) {
  return count_of(config.extra(key));
}

std::optional<uint64_t> optional_count(const loader::TextConfig& text, std::string_view key) {
  return count_of(text.extra(key));
}

float number_or(const loader::TextConfig& text, std::string_view key, float fallback) {
  return number_of(text.extra(key)).value_or(fallback);
}

std::optional<bool> optional_bool(const loader::TextConfig& text, std::string_view key) {
  return bool_of(text.extra(key));
}

Result<uint64_t> required_count(const loader::ModelConfig& config, std::string_view family, std::string_view key) {
  auto v = optional_count(config, key);
  // Also reached when the key is present but is not a non-negative integer.
  if (!v) return common::fail(Error::config(std::string(family) + ": missing " + std::string(key)));
  return *v;
}

float number_or(const loader::ModelConfig& config, std::string_view key, float fallback) {
  return number_of(config.extra(key)).value_or(fallback);
}

bool bool_or(const loader::ModelConfig& config, std::string_view key, bool fallback) {
  return bool_of(config.extra(key)).value_or(fallback);
}

layers::QuantParams model_wide_quant(const loader::ModelConfig& config) {
  // Fields are mode, group size, bits: without a quantization section, affine groups of 64 at 8
  // bits.
  if (!config.quantization) return {"affine", 64, 8};
  const auto& q = *config.quantization;
  return {q.mode.value_or("affine"), static_cast<int32_t>(q.group_size), static_cast<int32_t>(q.bits)};
}

std::map<std::string, layers::QuantParams> quant_overrides(const loader::ModelConfig& config) {
  std::map<std::string, layers::QuantParams> out;
  if (!config.quantization || !config.quantization->tensor_overrides) return out;
  for (const auto& [name, o] : *config.quantization->tensor_overrides) {
    out[name] = layers::QuantParams{o.mode.value_or(""), static_cast<int32_t>(o.group_size), static_cast<int32_t>(o.bits)};
  }
  return out;
}

}  // namespace config_keys

}  // namespace tessel::models
