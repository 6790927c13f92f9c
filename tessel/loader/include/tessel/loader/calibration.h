#pragma once
// The weight-norm calibration pass: a model's kv_calib.json from its weights alone. For every
// attention layer it reads the key and value projections, measures each output channel's L2
// norm and keeps, per KV head, the channels with the largest norms: the ones the KV codec holds
// at high precision. Quantized checkpoints are dequantized on the host first.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tessel/core/error.h"
#include "tessel/loader/config.h"
#include "tessel/loader/kv_calibration.h"
#include "tessel/loader/safetensors.h"
#include "tessel/loader/shards.h"

namespace tessel::loader {

// The internal recipe a weight-norm recipe name runs ("turbo2" -> "turboquant25", ...), or
// nothing for a name outside the table (compared exactly).
std::optional<std::string> weight_norm_internal_recipe(std::string_view recipe);
// The fraction of channels kept at high precision for an internal recipe.
std::optional<double> outlier_fraction(std::string_view internal_recipe);
// 16 × the integer nearest fraction × head_dim / 16, halves away from zero.
uint64_t aligned_outlier_count(double fraction, uint64_t head_dim);

// The full name of layer 0's projection weight with "{}" for the layer number, found by the
// usual templates, then by a scan that passes over vision and audio towers.
std::optional<std::string> detect_kv_weight_pattern(const std::map<std::string, std::string>& weight_map,
                                                    std::string_view proj);
// "model.layers.3.self_attn" for "model.layers.{}.self_attn.k_proj.weight" and layer 3.
std::string layer_key_from_pattern(std::string_view pattern, uint32_t layer);

struct TensorBytes {
  std::vector<uint8_t> bytes;  // an owned copy
  std::vector<uint64_t> shape;
  StDtype dtype = StDtype::U8;
};
Result<TensorBytes> read_tensor_bytes(const ShardSet& shards, const std::map<std::string, std::string>& weight_map,
                                      const std::string& name);

// F32, F16 and BF16 little-endian bytes as floats, converted exactly.
common::Result<std::vector<float>, std::string> bytes_to_f32(std::span<const uint8_t> bytes, StDtype dtype);
// Scales or biases as little-endian bfloat16 bytes (nearest, ties to even).
Result<std::vector<uint8_t>> scales_to_bf16_le(std::span<const uint8_t> bytes, StDtype dtype);

// The settings a quantized tensor is stored with: the override whose key is the longest
// whole-component prefix of the name ("a.b" applies to "a.b" and "a.b.c", never "a.bc"), else
// the block itself.
const QuantConfig& quant_settings_for(const QuantConfig& block, std::string_view name);

// Per KV head, the k channels of the weight `name` with the largest row norms, ascending. A NaN
// norm ranks after every number; equal norms go by the lower channel.
Result<std::vector<std::vector<uint32_t>>> top_k_norm_indices(const ShardSet& shards,
                                                              const std::map<std::string, std::string>& weight_map,
                                                              const std::string& name, uint64_t num_kv_heads,
                                                              uint64_t head_dim, uint64_t k,
                                                              const std::optional<QuantConfig>& quant);

// The whole pass over a model folder; `recipe` is the name the user gave (for the log).
Result<KvCalibration> calibrate_model(const std::filesystem::path& model_dir, std::string_view recipe,
                                      std::string_view internal_recipe);

}  // namespace tessel::loader
