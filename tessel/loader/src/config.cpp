#include "tessel/loader/config.h"

#include <array>

#include "common/log.h"
#include "common/read_file.h"

namespace tessel::loader {
namespace {

constexpr const char* kTarget = "tessel_loader::config";

// What a position in config.json must hold. The walk from the root gives every value its slot,
// so a type error is found the moment the value is read.
enum class Slot {
  Any,
  ModelConfig,
  TextConfig,
  QuantConfig,
  ParoQuantConfig,
  QuantOverrides,
  TextList,
  Text,
  U32,
  U8,
};

struct SlotRule {
  Slot slot;
  bool nullable;
};

constexpr std::array<const char*, 5> kModelKeys = {"architectures", "dtype", "text_config", "quantization",
                                                   "quantization_config"};
constexpr std::array<const char*, 7> kTextKeys = {"hidden_size",   "num_hidden_layers",       "num_attention_heads",
                                                  "num_key_value_heads", "max_position_embeddings", "sliding_window",
                                                  "layer_types"};
constexpr std::array<const char*, 4> kQuantKeys = {"group_size", "bits", "mode", "tensor_overrides"};
constexpr std::array<const char*, 4> kParoKeys = {"quant_method", "bits", "group_size", "krot"};

template <size_t N>
bool is_named(const std::array<const char*, N>& names, std::string_view key) {
  for (const char* n : names)
    if (key == n) return true;
  return false;
}

SlotRule child_rule(Slot parent, const json::PathStep& step) {
  const std::string& k = step.key;
  switch (parent) {
    case Slot::ModelConfig:
      if (k == "architectures") return {Slot::TextList, false};
      if (k == "dtype") return {Slot::Text, true};
      if (k == "text_config") return {Slot::TextConfig, true};
      if (k == "quantization") return {Slot::QuantConfig, true};
      if (k == "quantization_config") return {Slot::ParoQuantConfig, true};
      return {Slot::Any, true};
    case Slot::TextConfig:
      if (k == "layer_types") return {Slot::TextList, true};
      if (is_named(kTextKeys, k)) return {Slot::U32, true};
      return {Slot::Any, true};
    case Slot::QuantConfig:
      if (k == "group_size") return {Slot::U32, false};
      if (k == "bits") return {Slot::U8, false};
      if (k == "mode") return {Slot::Text, true};
      if (k == "tensor_overrides") return {Slot::QuantOverrides, true};
      return {Slot::Any, true};
    case Slot::ParoQuantConfig:
      if (k == "quant_method") return {Slot::Text, true};
      if (k == "bits") return {Slot::U8, true};
      if (k == "group_size" || k == "krot") return {Slot::U32, true};
      return {Slot::Any, true};
    case Slot::QuantOverrides: return {Slot::QuantConfig, false};
    case Slot::TextList: return {Slot::Text, false};
    default: return {Slot::Any, true};
  }
}

SlotRule rule_at(json::Path path) {
  SlotRule rule{Slot::ModelConfig, false};
  for (const auto& step : path) {
    rule = child_rule(rule.slot, step);
    if (rule.slot == Slot::Any) break;
  }
  return rule;
}

std::optional<std::string> expect_unsigned(const json::Value& v, uint64_t max, const char* name) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() <= max) return std::nullopt;
    return "invalid value: integer `" + std::to_string(v.get<uint64_t>()) + "`, expected " + name;
  }
  if (v.is_number_integer()) return "invalid value: integer `" + std::to_string(v.get<int64_t>()) + "`, expected " + name;
  return "invalid type: " + json::describe_unexpected(v) + ", expected " + name;
}

class ConfigRules final : public json::Rules {
 public:
  std::optional<std::string> check_value(json::Path path, const json::Value& v) const override {
    SlotRule rule = rule_at(path);
    if (rule.slot == Slot::Any || (rule.nullable && v.is_null())) return std::nullopt;
    auto expected = [&](const char* what) -> std::optional<std::string> {
      return "invalid type: " + json::describe_unexpected(v) + ", expected " + what;
    };
    switch (rule.slot) {
      case Slot::ModelConfig: return v.is_object() ? std::nullopt : expected("struct ModelConfig");
      case Slot::TextConfig: return v.is_object() ? std::nullopt : expected("struct TextConfig");
      case Slot::QuantConfig: return v.is_object() ? std::nullopt : expected("struct QuantConfig");
      case Slot::ParoQuantConfig: return v.is_object() ? std::nullopt : expected("struct ParoQuantConfig");
      case Slot::QuantOverrides: return v.is_object() ? std::nullopt : expected("a map");
      case Slot::TextList: return v.is_array() ? std::nullopt : expected("a sequence");
      case Slot::Text: return v.is_string() ? std::nullopt : expected("a string");
      case Slot::U32: return expect_unsigned(v, UINT32_MAX, "u32");
      case Slot::U8: return expect_unsigned(v, UINT8_MAX, "u8");
      case Slot::Any: break;
    }
    return std::nullopt;
  }

  std::optional<std::string> check_duplicate(json::Path path, std::string_view key) const override {
    bool named = false;
    switch (rule_at(path).slot) {
      case Slot::ModelConfig: named = is_named(kModelKeys, key); break;
      case Slot::TextConfig: named = is_named(kTextKeys, key); break;
      case Slot::QuantConfig: named = is_named(kQuantKeys, key); break;
      case Slot::ParoQuantConfig: named = is_named(kParoKeys, key); break;
      default: break;
    }
    if (named) return "duplicate field `" + std::string(key) + "`";
    return std::nullopt;
  }

  std::optional<std::string> check_end_object(json::Path path, const json::Value& object) const override {
    if (rule_at(path).slot != Slot::QuantConfig) return std::nullopt;
    if (!object.contains("group_size")) return std::string("missing field `group_size`");
    if (!object.contains("bits")) return std::string("missing field `bits`");
    return std::nullopt;
  }
};

// The readers below run on a tree the rules have already checked.
template <class T>
std::optional<T> optional_number(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return static_cast<T>(it->get<uint64_t>());
}

std::optional<std::string> optional_text(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> text_list(const json::Value& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& item : list) out.push_back(item.get<std::string>());
  return out;
}

template <size_t N>
Extras unnamed_keys(const json::Value& object, const std::array<const char*, N>& names) {
  Extras extras = Extras::object();
  for (const auto& [key, value] : object.items()) {
    if (!is_named(names, key)) extras[key] = value;
  }
  return extras;
}

TextConfig read_text_config(const json::Value& o) {
  TextConfig t;
  t.hidden_size = optional_number<uint32_t>(o, "hidden_size");
  t.num_hidden_layers = optional_number<uint32_t>(o, "num_hidden_layers");
  t.num_attention_heads = optional_number<uint32_t>(o, "num_attention_heads");
  t.num_key_value_heads = optional_number<uint32_t>(o, "num_key_value_heads");
  t.max_position_embeddings = optional_number<uint32_t>(o, "max_position_embeddings");
  t.sliding_window = optional_number<uint32_t>(o, "sliding_window");
  auto layer_types = o.find("layer_types");
  if (layer_types != o.end() && !layer_types->is_null()) t.layer_types = text_list(*layer_types);
  t.extras = unnamed_keys(o, kTextKeys);
  return t;
}

QuantConfig read_quant_config(const json::Value& o) {
  QuantConfig q;
  q.group_size = static_cast<uint32_t>(o.at("group_size").get<uint64_t>());
  q.bits = static_cast<uint8_t>(o.at("bits").get<uint64_t>());
  q.mode = optional_text(o, "mode");
  auto overrides = o.find("tensor_overrides");
  if (overrides != o.end() && !overrides->is_null()) {
    std::map<std::string, QuantConfig> map;
    for (const auto& [path, entry] : overrides->items()) map[path] = read_quant_config(entry);
    q.tensor_overrides = std::move(map);
  }
  return q;
}

ParoQuantConfig read_paro_config(const json::Value& o) {
  ParoQuantConfig p;
  p.quant_method = optional_text(o, "quant_method");
  p.bits = optional_number<uint8_t>(o, "bits");
  p.group_size = optional_number<uint32_t>(o, "group_size");
  p.krot = optional_number<uint32_t>(o, "krot");
  p.extras = unnamed_keys(o, kParoKeys);
  return p;
}

const json::Value* find_extra(const Extras& extras, std::string_view key) {
  auto it = extras.find(key);
  return it == extras.end() ? nullptr : &*it;
}

std::optional<uint64_t> non_negative(const json::Value* v) {
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<uint64_t>();
}

// A size that later code divides by must not be 0; a checkpoint that says so is refused here,
// naming the key, rather than failing as a division fault deep inside a family loader.
std::optional<std::string> zero_divisor(const ModelConfig& config) {
  auto zero = [](std::optional<uint64_t> v) { return v && *v == 0; };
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

const json::Value* TextConfig::extra(std::string_view key) const { return find_extra(extras, key); }
const json::Value* ModelConfig::extra(std::string_view key) const { return find_extra(extras, key); }

Result<ModelConfig> parse_config(std::string_view text, const std::filesystem::path& path) {
  ConfigRules rules;
  auto parsed = json::parse(text, &rules);
  if (!parsed) return common::fail(Error::loader("malformed config.json at " + path.string() + ": " + parsed.error()));
  const json::Value& root = *parsed;

  ModelConfig config;
  if (auto it = root.find("architectures"); it != root.end()) config.architectures = text_list(*it);
  config.dtype = optional_text(root, "dtype");
  if (auto it = root.find("text_config"); it != root.end() && !it->is_null()) config.text_config = read_text_config(*it);
  if (auto it = root.find("quantization"); it != root.end() && !it->is_null())
    config.quantization = read_quant_config(*it);
  if (auto it = root.find("quantization_config"); it != root.end() && !it->is_null())
    config.quantization_config = read_paro_config(*it);
  config.extras = unnamed_keys(root, kModelKeys);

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

std::optional<size_t> ModelConfig::head_dim() const {
  static constexpr std::array<const char*, 5> kGemma = {"Gemma3ForCausalLM", "Gemma4ForCausalLM",
                                                       "Gemma3ForConditionalGeneration", "Gemma4ForConditionalGeneration",
                                                       "Gemma4UnifiedForConditionalGeneration"};
  if (!architectures.empty() && is_named(kGemma, architectures.front()) && text_config) {
    if (auto v = non_negative(text_config->extra("global_head_dim"))) return static_cast<size_t>(*v);
  }
  if (text_config) {
    if (auto v = non_negative(text_config->extra("head_dim"))) return static_cast<size_t>(*v);
  }
  if (auto v = non_negative(extra("head_dim"))) return static_cast<size_t>(*v);
  if (text_config && text_config->hidden_size && text_config->num_attention_heads) {
    uint32_t hidden = *text_config->hidden_size;
    uint32_t heads = *text_config->num_attention_heads;
    if (heads != 0 && hidden % heads == 0) return static_cast<size_t>(hidden / heads);
  }
  auto hidden = non_negative(extra("hidden_size"));
  auto heads = non_negative(extra("num_attention_heads"));
  if (hidden && heads && *heads != 0 && *hidden % *heads == 0) return static_cast<size_t>(*hidden / *heads);
  return std::nullopt;
}

std::vector<uint32_t> ModelConfig::eos_token_ids() const {
  const json::Value* value = extra("eos_token_id");
  if ((value == nullptr || value->is_null()) && text_config) value = text_config->extra("eos_token_id");
  if (value == nullptr || value->is_null()) return {};
  auto as_id = [](const json::Value& v) -> std::optional<uint32_t> {
    if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) return static_cast<uint32_t>(v.get<uint64_t>());
    return std::nullopt;
  };
  std::vector<uint32_t> ids;
  if (value->is_array()) {
    for (const auto& item : *value)
      if (auto id = as_id(item)) ids.push_back(*id);
  } else if (auto id = as_id(*value)) {
    ids.push_back(*id);
  }
  return ids;
}

bool ModelConfig::is_paroquant() const {
  return quantization_config && quantization_config->quant_method && *quantization_config->quant_method == "paroquant";
}

}  // namespace tessel::loader
