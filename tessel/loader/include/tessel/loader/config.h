#pragma once
// config.json of a model folder: the few keys every caller needs as typed fields, everything
// else kept as raw JSON in file order for the family that owns it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/core/error.h"

namespace tessel::loader {

// Keys of an object that no typed field names, in order of first occurrence.
using Json = nlohmann::ordered_json;  // object members in file order
using Extras = Json;                  // always a JSON object

struct TextConfig {
  std::optional<uint32_t> hidden_size;
  std::optional<uint32_t> num_hidden_layers;
  std::optional<uint32_t> num_attention_heads;
  std::optional<uint32_t> num_key_value_heads;
  std::optional<uint32_t> max_position_embeddings;
  std::optional<uint32_t> sliding_window;
  std::optional<std::vector<std::string>> layer_types;
  Extras extras = Extras::object();

  // The raw value of an unnamed key, or nullptr.
  const Json* extra(std::string_view key) const;
};

struct QuantConfig {
  uint32_t group_size = 0;
  uint8_t bits = 0;
  std::optional<std::string> mode;
  // Tensor path to its own settings; ordered by path.
  std::optional<std::map<std::string, QuantConfig>> tensor_overrides;
};

struct ParoQuantConfig {
  std::optional<std::string> quant_method;
  std::optional<uint8_t> bits;
  std::optional<uint32_t> group_size;
  std::optional<uint32_t> krot;  // rotation count
  Extras extras = Extras::object();
};

inline constexpr size_t MAX_OVERRIDES = 4096;

struct ModelConfig {
  std::vector<std::string> architectures;
  std::optional<std::string> dtype;  // as the checkpoint declares it; not interpreted
  std::optional<TextConfig> text_config;
  std::optional<QuantConfig> quantization;
  std::optional<ParoQuantConfig> quantization_config;
  Extras extras = Extras::object();

  const Json* extra(std::string_view key) const;

  // The attention head size, or nothing when the configuration does not determine it.
  std::optional<size_t> head_dim() const;
  // End-of-sequence token ids; empty when none are usable.
  std::vector<uint32_t> eos_token_ids() const;
  bool is_paroquant() const;
};

// Reads and checks <model_dir>/config.json.
Result<ModelConfig> load_config(const std::filesystem::path& model_dir);

// Parses config.json text; `path` only names the file in error texts.
Result<ModelConfig> parse_config(std::string_view text, const std::filesystem::path& path);

}  // namespace tessel::loader
