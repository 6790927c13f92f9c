#pragma once
// The configuration of a Qwen3-VL-MoE model folder: the text decoder (a mixture-of-experts
// decoder with three-axis rotary positions) under "text_config", the vision tower under
// "vision_config", the special token ids of an image prompt, and the quantization defaults.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/core/error.h"
#include "tessel/models/layers/quant.h"

namespace tessel::models::qwen3_vl_moe {

// The checkpoint's quantization defaults. Only the mode is applied to tensors: each quantized
// tensor's group size and bits come from its own shapes (infer_quant); the configured bits
// break the tie when both widths fit.
struct QuantDefaults {
  int32_t group_size = 64;
  int32_t bits = 4;
  std::string mode = "affine";
  bool bits_configured = false;  // "bits" was given in the quantization object
  std::map<std::string, layers::QuantParams> overrides;  // by tensor name
  // The bits configured for the tensor at `name` (its override, else the model-wide value);
  // nothing when neither names any.
  std::optional<int32_t> configured_bits(const std::string& name) const;
};

struct Qwen3VlMoeTextConfig {
  uint64_t hidden_size = 0;
  uint64_t num_attention_heads = 0;
  uint64_t head_dim = 0;
  uint64_t num_key_value_heads = 0;
  std::vector<uint64_t> mrope_section = {24, 20, 20};
  bool mrope_interleaved = false;  // kept as read; the decoder always interleaves
  std::vector<uint64_t> mlp_only_layers;
  uint64_t num_hidden_layers = 0;
  uint64_t intermediate_size = 0;
  uint64_t vocab_size = 0;
  float rms_norm_eps = 1e-6f;
  bool tie_word_embeddings = false;
  uint64_t num_experts = 0;  // 0: no layer is sparse
  uint64_t num_experts_per_tok = 0;
  uint64_t decoder_sparse_step = 1;
  uint64_t moe_intermediate_size = 0;
  bool norm_topk_prob = true;
  float rope_theta = 5000000.0f;
  uint32_t max_position_embeddings = 0;
  QuantDefaults quant;

  // Whether layer i runs the experts (else the dense MLP).
  bool is_moe_layer(uint64_t layer) const;
};

struct Qwen3VlMoeVisionConfig {
  std::vector<uint64_t> deepstack_visual_indexes;
  uint64_t depth = 27;
  uint64_t hidden_size = 1152;
  uint64_t intermediate_size = 4304;
  uint64_t out_hidden_size = 2048;
  uint64_t num_heads = 16;
  uint64_t in_channels = 3;
  uint64_t patch_size = 16;
  uint64_t spatial_merge_size = 2;
  uint64_t temporal_patch_size = 2;
  uint64_t num_position_embeddings = 2304;
  float layer_norm_eps = 1e-6f;

  // Sizes the tower divides by must be positive: Error::Config naming the key otherwise.
  Result<void> check_buildable() const;
};

struct Qwen3VlMoeConfig {
  Qwen3VlMoeTextConfig text;
  Qwen3VlMoeVisionConfig vision;
  int64_t image_token_id = 151655;
  int64_t video_token_id = 151656;
  int64_t vision_start_token_id = 151652;
  int64_t vision_end_token_id = 151653;
};

// config.json of the folder; read errors of the file pass through unchanged.
Result<Qwen3VlMoeConfig> load_config_qwen3_vl(const std::filesystem::path& model_dir);
// The same from an already parsed config.json.
Result<Qwen3VlMoeConfig> parse_config_qwen3_vl(const nlohmann::ordered_json& root);

// (group size, bits) of a quantized tensor from its packed weight's and its scales' shapes.
// When 4-bit with group g and 8-bit with group g / 2 both fit, `configured_bits` decides; 4
// without one.
struct InferredQuant {
  int32_t group_size = 0;
  int32_t bits = 0;
};
Result<InferredQuant> infer_quant(const std::vector<int32_t>& weight_shape, const std::vector<int32_t>& scales_shape,
                                  std::optional<int32_t> configured_bits = std::nullopt);

}  // namespace tessel::models::qwen3_vl_moe
