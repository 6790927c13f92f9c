/*
 * Loads a model directory's config.json into a ModelConfig and answers questions about it.
 * load_config reads the file and passes the text to parse_config, which decodes it through the
 * record tables, limits the number of tensor overrides and refuses zero divisors before it hands
 * the value out. The lookups on ModelConfig then combine typed fields with the keys kept in
 * extras, working the answer out on each call and caching nothing. Failures to load come back as
 * loader errors.
 */
#include "tessel/loader/config.h"

#include <array>

#include "common/json_record.h"
#include "common/log.h"
#include "common/read_file.h"

namespace common::json {

using tessel::loader::ModelConfig;
using tessel::loader::ParoQuantConfig;
using tessel::loader::QuantConfig;
using tessel::loader::TextConfig;

template <>
const Record<TextConfig>& json_record<TextConfig>() {
  using T = TextConfig;
  // Built once, on the first call, and shared by reference afterwards; C++ makes the
  // initialisation of a local static safe across threads. Keys such as head_dim, global_head_dim
  // and eos_token_id have no entry here, so their readers go through extra().
  static const auto record = Record<T>("TextConfig")
                                 .optional("hidden_size", &T::hidden_size)
                                 .optional("num_hidden_layers", &T::num_hidden_layers)
                                 .optional("num_attention_heads", &T::num_attention_heads)
                                 .optional("num_key_value_heads", &T::num_key_value_heads)
                                 .optional("max_position_embeddings", &T::max_position_embeddings)
                                 .optional("sliding_window", &T::sliding_window)
                                 .optional("layer_types", &T::layer_types)
                                 .extras(&T::extras);
  return record;
}

template <>
const Record<QuantConfig>& json_record<QuantConfig>() {
  using Q = QuantConfig;
  // group_size is required here but optional in ParoQuantConfig, which is why zero_divisor
  // compares this one directly and tests the other through its optional.
  static const auto record = Record<Q>("QuantConfig")
                                 .required("group_size", &Q::group_size)
                                 .required("bits", &Q::bits)
                                 .optional("mode", &Q::mode)
                                 .optional("tensor_overrides", &Q::tensor_overrides);
  return record;
}

template <>
const Record<ParoQuantConfig>& json_record<ParoQuantConfig>() {
  using P = ParoQuantConfig;
  static const auto record = Record<P>("ParoQuantConfig")
                                 .optional("quant_method", &P::quant_method)
                                 .optional("bits", &P::bits)
                                 .optional("group_size", &P::group_size)
                                 .optional("krot", &P::krot)
                                 .extras(&P::extras);
  return record;
}

template <>
const Record<ModelConfig>& json_record<ModelConfig>() {
  using M = ModelConfig;
  // hidden_size and the two head counts have no typed entry at this level. zero_divisor and
  // head_dim fetch them through extra(), so giving one of them a typed member means revisiting
  // those lookups too.
  static const auto record = Record<M>("ModelConfig")
                                 .defaulted("architectures", &M::architectures)
                                 .optional("dtype", &M::dtype)
                                 .optional("text_config", &M::text_config)
                                 .optional("quantization", &M::quantization)
                                 .optional("quantization_config", &M::quantization_config)
                                 .extras(&M::extras);
  return record;
}

}  // namespace common::json

namespace tessel::loader {
namespace {

constexpr const char* kTarget = "tessel_loader::config";

template <size_t N>
bool is_named(const std::array<const char*, N>& names, std::string_view key) {
  // The comparison is by characters, not by pointer, because key is a string_view.
  for (const char* n : names)
    if (key == n) return true;
  return false;
}

// The pointer refers into extras, so it holds only while the owning config lives and its extras
// are unchanged. nullptr means the key is absent; a key that is present with a JSON null gives a
// real pointer to that null.
const Json* find_extra(const Extras& extras, std::string_view key) {
  auto it = extras.find(key);
  return it == extras.end() ? nullptr : &*it;
}

// Accepts only numbers stored as unsigned integers. An absent key, -1, 64.0 and "64" all give
// nullopt, so callers treat a value of the wrong type like a missing one.
std::optional<uint64_t> non_negative(const Json* v) {
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<uint64_t>();
}

// A size that later code divides by must not be 0; a checkpoint that says so is refused here,
// naming the key, rather than failing as a division fault deep inside a family loader.
std::optional<std::string> zero_divisor(const ModelConfig& config) {
  // A missing value is not a zero: only an explicit 0 is refused, and an absent count passes.
  auto zero = [](std::optional<uint64_t> v) { return v && *v == 0; };
  // The checks stop at the first zero, so when several keys are 0 the error names the top-level
  // one before those in text_config, quantization and quantization_config.
  for (const char* key : {"num_attention_heads", "num_key_value_heads"}) {
    if (zero(non_negative(config.extra(key)))) return std::string(key);
  }
  if (config.text_config) {
    if (zero(config.text_config->num_attention_heads)) return std::string("text_config.num_attention_heads");
    if (zero(config.text_config->num_key_value_heads)) return std::string("text_config.num_key_value_heads");
  }
  if (config.quantization) {
    if (config.quantization->group_size == 0) return std::string("quantization.group_size");
    if (config.quantization->tensor_overrides) {
      // The override's own key goes into the message, so an entry "a.b" with group_size 0 is
      // reported as quantization.tensor_overrides["a.b"].group_size.
      for (const auto& [path, entry] : *config.quantization->tensor_overrides) {
        if (entry.group_size == 0) return "quantization.tensor_overrides[\"" + path + "\"].group_size";
      }
    }
  }
  if (config.quantization_config && zero(config.quantization_config->group_size))
    return std::string("quantization_config.group_size");
  return std::nullopt;
}

}  // namespace

const Json* TextConfig::extra(std::string_view key) const { return find_extra(extras, key); }
const Json* ModelConfig::extra(std::string_view key) const { return find_extra(extras, key); }

// Opens no file: path only serves the error messages, so the text may come from anywhere.
Result<ModelConfig> parse_config(std::string_view text, const std::filesystem::path& path) {
  auto parsed = common::json::read_json<ModelConfig>(text);
  if (!parsed) return common::fail(Error::loader("malformed config.json at " + path.string() + ": " + parsed.error().text()));
  ModelConfig config = std::move(parsed).value();

  // Tested before zero_divisor, whose loop over the overrides therefore runs at most MAX_OVERRIDES
  // times. A count equal to the limit is still accepted.
  if (config.quantization && config.quantization->tensor_overrides &&
      config.quantization->tensor_overrides->size() > MAX_OVERRIDES) {
    size_t count = config.quantization->tensor_overrides->size();
    common::log(common::LogLevel::Error, kTarget,
                "tensor_overrides exceeds MAX_OVERRIDES bound \u2014 possible malformed or adversarial config",
                {{"got", std::to_string(count)}, {"max", std::to_string(MAX_OVERRIDES)}, {"file", "config.json"}});
    return common::fail(Error::loader("config.json tensor_overrides has " + std::to_string(count) + " entries (max " +
                                      std::to_string(MAX_OVERRIDES) + ")"));
  }
  if (auto key = zero_divisor(config)) {
    return common::fail(Error::loader("config.json " + *key + " is 0 in " + path.string() +
                                      "; it divides other sizes and must be positive"));
  }
  return config;
}

Result<ModelConfig> load_config(const std::filesystem::path& model_dir) {
  auto path = model_dir / "config.json";
  auto text = common::read_whole_file(path);
  if (!text) return common::fail(Error::loader("cannot read " + path.string() + ": " + text.error().message()));
  return parse_config(*text, path);
}

// Tries the sources from the most explicit to the derived and returns the first that answers:
// global_head_dim for the listed architectures, head_dim in text_config, head_dim at the top
// level, then hidden size over head count in text_config, and last the same quotient at the top
// level. nullopt means that none of them applied.
std::optional<size_t> ModelConfig::head_dim() const {
  static constexpr std::array<const char*, 5> kGemma = {"Gemma3ForCausalLM", "Gemma4ForCausalLM",
                                                       "Gemma3ForConditionalGeneration", "Gemma4ForConditionalGeneration",
                                                       "Gemma4UnifiedForConditionalGeneration"};
  // Only the first architecture is considered. The empty test must come first, since front() on an
  // empty vector is undefined.
  if (!architectures.empty() && is_named(kGemma, architectures.front()) && text_config) {
    if (auto v = non_negative(text_config->extra("global_head_dim"))) return static_cast<size_t>(*v);
  }
  // A stated head_dim beats the quotient because the two can differ: with hidden_size 2304, 8
  // heads and head_dim 256 the answer is 256, not 288.
  if (text_config) {
    if (auto v = non_negative(text_config->extra("head_dim"))) return static_cast<size_t>(*v);
  }
  if (auto v = non_negative(extra("head_dim"))) return static_cast<size_t>(*v);
  if (text_config && text_config->hidden_size && text_config->num_attention_heads) {
    uint32_t hidden = *text_config->hidden_size;
    uint32_t heads = *text_config->num_attention_heads;
    // Only an exact quotient counts. 4096 over 32 gives 128, while 4100 over 32 leaves 4 and falls
    // through to the top-level keys. The zero test guards the modulo for a ModelConfig that did
    // not come through parse_config.
    if (heads != 0 && hidden % heads == 0) return static_cast<size_t>(hidden / heads);
  }
  auto hidden = non_negative(extra("hidden_size"));
  auto heads = non_negative(extra("num_attention_heads"));
  if (hidden && heads && *heads != 0 && *hidden % *heads == 0) return static_cast<size_t>(*hidden / *heads);
  return std::nullopt;
}

std::vector<uint32_t> ModelConfig::eos_token_ids() const {
  const Json* value = extra("eos_token_id");
  // A JSON null counts as absent, so it too falls back to text_config. An empty array at the top
  // level does not, and gives an empty result.
  if ((value == nullptr || value->is_null()) && text_config) value = text_config->extra("eos_token_id");
  if (value == nullptr || value->is_null()) return {};
  auto as_id = [](const Json& v) -> std::optional<uint32_t> {
    // The range test precedes the narrowing cast; without it 4294967296 would wrap to token id 0.
    if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) return static_cast<uint32_t>(v.get<uint64_t>());
    return std::nullopt;
  };
  std::vector<uint32_t> ids;
  // Items that are not valid ids are dropped one by one, while order and repeats are kept: [2, -1,
  // "x", 7] gives 2 and 7.
  if (value->is_array()) {
    for (const auto& item : *value)
      if (auto id = as_id(item)) ids.push_back(*id);
  } else if (auto id = as_id(*value)) {
    ids.push_back(*id);
  }
  return ids;
}

bool ModelConfig::is_paroquant() const {
  // The tests run left to right so that both optionals are known to be set before they are
  // dereferenced. The match is exact and case-sensitive.
  return quantization_config && quantization_config->quant_method && *quantization_config->quant_method == "paroquant";
}

}  // namespace tessel::loader
