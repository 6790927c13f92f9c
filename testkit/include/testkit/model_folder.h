#pragma once
// Small random-weight model folders for tests: config.json, safetensors shards (with
// model.safetensors.index.json when there are several), optionally affine-quantized
// projections and tokenizer files. Every value is drawn from a seeded generator, so a
// recipe always gives the same bytes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/models/family/family.h"
#include "testkit/paro_pack.h"

namespace testkit {

// A text folder is written for one of the families tessel loads, as its family rows list them.
using ModelFamily = tessel::models::family::Family;
// A folder that is not a text family's: the embedding model's.
enum class Embedder : uint8_t { None, JinaV4 };
enum class WeightDtype { F32, F16, BF16, F64 };

const char* dtype_name(WeightDtype dtype);  // "F32", "F16", "BF16", "F64"

struct ModelShape {
  uint32_t hidden_size = 64;
  uint32_t num_layers = 2;
  uint32_t intermediate_size = 128;
  uint32_t num_heads = 4;
  uint32_t num_kv_heads = 2;
  // Qwen3, Gemma and Laguna; Qwen2 uses the recipe's extra_config "head_dim", else (as BitNet)
  // hidden_size / num_heads.
  uint32_t head_dim = 16;
  uint32_t vocab_size = 320;
  uint32_t max_position_embeddings = 4096;
  uint32_t sliding_window = 8;          // Gemma: window of the sliding layers
  uint32_t sliding_window_pattern = 2;  // Gemma 3: every n-th layer is global (two layers: local, global)
};

// The quantization of a tensor: affine with these bits and group size, or, with mode "mxfp8" or
// "mxfp4", FP8 or FP4 codes with one E8M0 scale per 32 values (bits 8 or 4 and group size 32
// then, no biases).
struct AffineSettings {
  uint32_t bits = 4;
  uint32_t group_size = 32;
  std::string mode = "affine";
};

// The Gemma 4 text decoder beyond the shared shape (head_dim is the sliding layers' head size).
struct Gemma4Settings {
  // One entry per layer ("sliding_attention" or "full_attention"); it sets the layer count.
  // Empty: shape.num_layers layers, every sixth one full.
  std::vector<std::string> layer_types = {"sliding_attention", "full_attention", "sliding_attention"};
  uint32_t global_head_dim = 32;
  uint32_t num_global_kv_heads = 1;  // full layers whose keys double as values
  uint32_t num_kv_shared_layers = 1;
  uint32_t per_layer_input = 32;     // hidden_size_per_layer_input; 0: none
  uint32_t num_experts = 0;          // above 0: every layer has the expert branch
  uint32_t top_k = 2;
  uint32_t moe_intermediate_size = 32;
  double partial_rotary_factor = 0.5;
  double softcap = 30.0;
  bool attention_k_eq_v = false;     // full layers then write no v_proj
  bool layer_scalar = true;
};

// Laguna: the per-layer lists of config.json (an empty list is left out, so the family's default
// applies) and the experts of its sparse layers.
struct LagunaLayout {
  std::vector<std::string> layer_types = {"sliding_attention", "full_attention"};
  std::vector<std::string> mlp_layer_types;  // left out: layer 0 dense, the others sparse
  std::vector<uint32_t> heads_per_layer;     // left out: num_heads in every layer
  uint32_t num_experts = 4;
  uint32_t num_experts_per_tok = 2;
  uint32_t moe_intermediate_size = 32;
  uint32_t shared_expert_intermediate_size = 64;
  float routed_scaling_factor = 2.0f;
  float partial_rotary_factor = 0.5f;
  bool score_bias = true;  // write each sparse layer's e_score_correction_bias
};

// The Qwen3.5 hybrid decoder: gated-delta layers with every full_attention_interval-th layer a
// gated full-attention one (shape.head_dim, shape.num_heads and shape.num_kv_heads), each
// followed by routed experts with a gated shared expert, or by a dense MLP
// (shape.intermediate_size) when num_experts is 0 or the layer is listed in dense_layers.
struct Qwen3_5Settings {
  std::string prefix = "language_model.model";  // or "model.language_model"
  std::string head = "language_model.lm_head";  // the untied head's stem
  uint32_t full_attention_interval = 2;
  uint32_t linear_key_heads = 1;
  uint32_t linear_value_heads = 2;
  uint32_t linear_key_head_dim = 32;
  uint32_t linear_value_head_dim = 16;
  uint32_t conv_kernel = 4;
  uint32_t num_experts = 4;
  uint32_t top_k = 2;
  uint32_t moe_intermediate_size = 32;
  uint32_t shared_expert_intermediate_size = 64;
  bool norm_topk_prob = true;
  double partial_rotary_factor = 0.25;
  std::vector<uint32_t> dense_layers;
  bool torch_conv_layout = false;  // the convolution weight as [channels, 1, kernel]
};

// A rotation-quantized (ParoQuant) checkpoint: the 2-D linears (but a gated-delta layer's
// in_proj_a and in_proj_b, the routers and the gates, and the stems listed in dense_stems) are
// written rotated and AWQ-packed, the norms of the decoder (not a gated-delta layer's output
// norm) as w for a model that uses 1 + w, and config.json gets the quantization_config block.
// Qwen3.5 folders only; their tensors then sit under "model.language_model".
struct ParoSettings {
  uint32_t group_size = 32;
  uint32_t krot = 2;
  bool write_parameters = true;  // false: the block names only the method
  std::set<std::string> dense_stems;
};

// Gemma 3 and Gemma 4: an image encoder beside the text decoder (the vision_config section of
// config.json, the tower's tensors, and processor_config.json or preprocessor_config.json). The
// tower is always written unquantized; the Gemma 4 embedder's projection is quantized with the
// recipe's settings when the recipe quantizes, or with embedder_quant.
struct VisionSettings {
  uint32_t hidden_size = 16;
  uint32_t intermediate_size = 32;
  uint32_t num_layers = 2;
  uint32_t num_heads = 4;
  uint32_t num_kv_heads = 2;  // Gemma 4
  uint32_t head_dim = 8;      // Gemma 4; Gemma 3 uses hidden_size / num_heads
  uint32_t patch_size = 4;
  uint32_t pooling_kernel_size = 2;        // Gemma 4
  uint32_t position_embedding_size = 16;   // Gemma 4: rows per axis of the position table
  uint32_t max_soft_tokens = 16;           // Gemma 4 processor budget
  uint32_t image_size = 16;                // Gemma 3: the tower's square input
  uint32_t mm_tokens_per_image = 4;        // Gemma 3
  uint32_t processor_image_size = 0;       // Gemma 3 preprocessor_config.json; 0: image_size
  bool clipped = false;                    // Gemma 4: use_clipped_linears, with bounds on the stems below
  std::set<std::string> clipped_stems;     // "q_proj", "gate_proj", ... (empty: every linear)
  bool write_clip_tensors = true;          // false: the flag without any bounds in the checkpoint
  bool standardize = false;                // Gemma 4
  bool unified = false;                    // Gemma 4: the encoder-free variant
  uint32_t mm_embed_dim = 12;              // unified
  std::optional<AffineSettings> embedder_quant;  // Gemma 4: embed_vision's projection only
};

// The embedding model (JinaV4): a Qwen2-style text decoder (shape, biased q, k, v) under
// text_config, a windowed vision tower under vision_config whose merger writes the text width,
// the multi-vector projector, and adapters/ with r x in and out x r factors for every task,
// adapted projection and layer and for the projector.
struct JinaV4Settings {
  uint32_t vision_depth = 2;
  uint32_t vision_hidden = 16;
  uint32_t vision_heads = 2;
  uint32_t vision_intermediate = 24;
  uint32_t patch_size = 2;
  uint32_t temporal_patch_size = 2;
  uint32_t merge_size = 2;
  uint32_t window_size = 8;  // window / merge / patch = 2 merged tokens per window side
  std::vector<uint32_t> fullatt_blocks = {1};
  uint32_t projector_dim = 8;
  std::vector<uint32_t> mrope_section = {2, 3, 3};  // empty: left out of config.json
  std::vector<uint32_t> matryoshka_dims = {8, 16, 32};
  uint32_t lora_r = 2;
  uint32_t lora_alpha = 4;
  std::set<std::string> adapter_omit;           // adapter tensor names left out
  std::vector<std::string> adapter_extra_names;  // further small factors (a "visual" one, say)
  // Merged over adapters/adapter_config.json as extra_config is over config.json.
  nlohmann::ordered_json adapter_config = nlohmann::ordered_json::object();
};

// Qwen3-VL-MoE: the text decoder under "language_model.model" (shape.head_dim, num_heads,
// num_kv_heads; q and k norms), each layer's MLP routed experts without a shared expert, or a
// dense one (shape.intermediate_size) by the decoder_sparse_step and mlp_only_layers rule.
struct Qwen3VlMoeSettings {
  uint32_t num_experts = 4;
  uint32_t top_k = 2;
  uint32_t moe_intermediate_size = 32;
  uint32_t decoder_sparse_step = 1;
  std::vector<uint32_t> mlp_only_layers;
  bool norm_topk_prob = true;
  std::vector<uint32_t> mrope_section = {4, 2, 2};  // sums to shape.head_dim / 2
  double rope_theta = 5000000.0;
  // The vision tower ("vision_tower.", f32 whatever the recipe's type) and its vision_config;
  // out_hidden_size is shape.hidden_size. Without it vision_config is an empty object.
  bool vision = false;
  uint32_t vision_depth = 2;
  uint32_t vision_hidden = 32;
  uint32_t vision_heads = 2;
  uint32_t vision_intermediate = 48;
  uint32_t patch_size = 4;
  uint32_t temporal_patch_size = 2;
  uint32_t spatial_merge_size = 2;
  uint32_t num_position_embeddings = 16;
  std::vector<uint32_t> deepstack_visual_indexes = {0};
  bool conv3d_layout = true;  // the patch embedding as [out, T, p, p, C]; false: already [out, C·T·p·p]
};

// Gemma 4: an audio encoder beside the text decoder: the conformer tower (or, for the unified
// variant, only the embedder) with its embed_audio projection, the "audio_config" section of
// config.json and the "feature_extractor" section of processor_config.json. Always unquantized
// but for the embedder's projection, which follows the recipe's quantization.
struct AudioSettings {
  uint32_t hidden_size = 16;
  uint32_t num_layers = 2;
  uint32_t num_heads = 2;
  uint32_t ffw_size = 32;                      // the feed-forward halves' inner width
  std::vector<uint32_t> conv_channels = {4, 2};
  uint32_t mel_bins = 16;                      // the extractor's feature_size; sets the input projection
  uint32_t conv_kernel_size = 3;
  uint32_t chunk_size = 4;
  uint32_t context_left = 3;
  uint32_t context_right = 1;
  bool clipped = false;                        // use_clipped_linears, with bounds on the stems below
  std::set<std::string> clipped_stems;         // "q_proj", "ffw_layer_1", ... (empty: every linear)
  bool write_clip_tensors = true;              // false: the flag without any bounds in the checkpoint
  std::optional<uint32_t> output_proj_dims;    // in config.json, and in the checkpoint unless told not to
  bool write_output_proj = true;
  bool unified = false;                        // the encoder-free variant
  uint32_t audio_embed_dim = 40;               // unified: chunk width and samples per token
  uint32_t embedder_input = 0;                 // embed_audio's input width; 0: what the encoder gives
};

struct ModelFolderRecipe {
  ModelFamily family = ModelFamily::Qwen3;
  Embedder embedder = Embedder::None;  // set: the embedder's folder, whatever the family
  ModelShape shape;
  WeightDtype dtype = WeightDtype::BF16;  // of every float tensor, scales and biases included
  // Quantizes the projections, the embedding and the head (BitNet's projections are always
  // ternary: U8 codes with a per-tensor weight_scale, and its embedding stays as stored).
  std::optional<AffineSettings> quant;
  // By tensor stem, also written to config.json (Laguna and Gemma 4: as members of
  // "quantization").
  std::map<std::string, AffineSettings> quant_overrides;
  bool tie_word_embeddings = true;
  bool minimal_config = false;  // only the keys the family needs, no optional ones
  size_t shards = 1;
  bool index_for_single_shard = false;  // one shard: model.safetensors alone unless this is set
  bool tokenizer = false;
  uint64_t seed = 1;
  bool keep_values = true;  // false: BuiltTensor::values left empty (large folders for benchmarks)
  std::set<std::string> omit;  // tensor names left out of the folder (loaders' missing-tensor paths)
  std::map<std::string, WeightDtype> dtype_overrides;  // by tensor name: written in that type instead
  std::optional<ParoSettings> paro;
  LagunaLayout laguna;
  Gemma4Settings gemma4;
  Qwen3_5Settings qwen3_5;
  std::optional<VisionSettings> vision;
  JinaV4Settings jina_v4;
  Qwen3VlMoeSettings qwen3_vl_moe;
  std::optional<AudioSettings> audio;  // Gemma 4
  // Merged over config.json: an object merges into an object (null members remove keys), any
  // other value replaces the key.
  nlohmann::ordered_json extra_config = nlohmann::ordered_json::object();
};

struct BuiltTensor {
  std::string name;
  std::string dtype;  // container type name
  std::vector<uint64_t> shape;
  std::string bytes;  // exactly as written
  // The float values the bytes stand for; for a packed quantized weight, its dequantized
  // values (scale * code + bias with the stored scales and biases), row-major [out, in]; for a
  // ternary weight, (code - 1) * scale rounded to bf16, row-major [4 * packed_rows, cols].
  std::vector<float> values;
  std::string shard;  // file the tensor was written to
};

struct ModelFolder {
  std::filesystem::path dir;
  nlohmann::ordered_json config;
  std::vector<BuiltTensor> tensors;  // in the order written
  std::vector<std::string> shard_files;
  std::map<std::string, ParoLinear> paro;  // the rotated linears by stem

  const BuiltTensor* find(const std::string& name) const;
};

// Writes the folder (creating it) and returns what was written; throws on I/O failure or on a
// shape the settings cannot quantize.
ModelFolder write_model_folder(const std::filesystem::path& dir, const ModelFolderRecipe& recipe);

// Bytes of float values in a container type, rounded to nearest even; `stored` receives the
// values the bytes hold.
std::string encode_floats(const std::vector<float>& values, WeightDtype dtype, std::vector<float>* stored = nullptr);

// tokenizer.json and tokenizer_config.json of a small byte-level BPE tokenizer: every byte b
// is token b, and the special tokens <|endoftext|>, <|im_start|>, <|im_end|> take the last
// three ids below vocab_size. Further special tokens (reasoning or tool-call markers) take
// the ids just below those, in the order given.
void write_tokenizer_files(const std::filesystem::path& dir, uint32_t vocab_size,
                           const std::vector<std::string>& extra_specials = {});

}  // namespace testkit
