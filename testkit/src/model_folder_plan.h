#pragma once
// What the model-folder writer plans before it draws any value: the tensors of a family with
// their roles and shapes, and the pieces of config.json the families share. Internal to the
// testkit; one file per group of families fills it.

#include <cmath>
#include <filesystem>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testkit/model_folder.h"

namespace testkit::detail {

using Json = nlohmann::ordered_json;

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1).
  float symmetric() { return static_cast<float>(static_cast<double>(next() >> 11) * 0x1.0p-53 * 2.0 - 1.0); }

 private:
  uint64_t state_;
};

// ShiftedNorm: a norm weight w the model uses as 1 + w. Ternary: a BitNet projection, written
// as U8 codes and a weight_scale. Scale: a multiplier near 1 (router scales, layer scalars),
// never quantized. Param: any other small float tensor (convolution weights, decay
// parameters), never quantized. Rotated: a rotation-quantized (ParoQuant) linear [out, in].
// Dense: a float matrix that is never quantized (encoder towers), spread like a linear. ClipLow
// and ClipHigh: clamp bounds near -1 and +1.
enum class Role { Linear, Embedding, Norm, ShiftedNorm, Bias, Ternary, Scale, Param, Rotated, Dense, ClipLow, ClipHigh };

struct PlannedTensor {
  std::string stem;  // name without ".weight" / ".bias"
  std::string suffix;
  Role role;
  std::vector<uint64_t> shape;
};

inline const char* torch_dtype(WeightDtype dtype) {
  return dtype == WeightDtype::F32 ? "float32" : dtype == WeightDtype::F16 ? "float16" : "bfloat16";
}

// A microscaling entry always names its mode (and its fixed group size and bits).
inline Json quant_json(const AffineSettings& q, bool with_mode) {
  const bool mx = q.mode == "mxfp8" || q.mode == "mxfp4";
  Json j = {{"group_size", mx ? 32u : q.group_size}, {"bits", q.mode == "mxfp8" ? 8u : q.mode == "mxfp4" ? 4u : q.bits}};
  if (with_mode || mx) j["mode"] = q.mode;
  return j;
}

std::vector<PlannedTensor> plan_bitnet(const ModelFolderRecipe& recipe);
Json config_bitnet(const ModelFolderRecipe& recipe);
std::vector<PlannedTensor> plan_laguna(const ModelFolderRecipe& recipe);
Json config_laguna(const ModelFolderRecipe& recipe);
std::vector<PlannedTensor> plan_gemma4(const ModelFolderRecipe& recipe);
Json config_gemma4(const ModelFolderRecipe& recipe);
// A clippable linear "{prefix}.{stem}": its ".linear.weight" [rows, cols], and the four clamp
// bounds when `bounds` is set.
void add_clippable(std::vector<PlannedTensor>& out, const std::string& prefix, const std::string& stem, uint64_t rows,
                   uint64_t cols, bool bounds);
// The image encoder of a Gemma 3 or Gemma 4 folder (recipe.vision): its tensors, its
// config.json additions and its processor file.
void plan_gemma4_vision(const ModelFolderRecipe& recipe, std::vector<PlannedTensor>& out);
void config_gemma4_vision(const ModelFolderRecipe& recipe, Json& config);
void plan_gemma3_vision(const ModelFolderRecipe& recipe, std::vector<PlannedTensor>& out);
void config_gemma3_vision(const ModelFolderRecipe& recipe, Json& config);
void write_vision_processor(const std::filesystem::path& dir, const ModelFolderRecipe& recipe);
// The audio encoder of a Gemma 4 folder (recipe.audio): its tensors, its config.json additions
// and its section of processor_config.json (merged into the file when the image processor wrote
// one).
void plan_gemma4_audio(const ModelFolderRecipe& recipe, std::vector<PlannedTensor>& out);
void config_gemma4_audio(const ModelFolderRecipe& recipe, Json& config);
void write_audio_processor(const std::filesystem::path& dir, const ModelFolderRecipe& recipe);
std::vector<PlannedTensor> plan_qwen3_5(const ModelFolderRecipe& recipe);
Json config_qwen3_5(const ModelFolderRecipe& recipe);
std::vector<PlannedTensor> plan_qwen3_vl_moe(const ModelFolderRecipe& recipe);
Json config_qwen3_vl_moe(const ModelFolderRecipe& recipe);
std::vector<PlannedTensor> plan_jina_v4(const ModelFolderRecipe& recipe);
Json config_jina_v4(const ModelFolderRecipe& recipe);
// adapters/adapter_config.json and adapters/adapter_model.safetensors, their tensors appended to
// the folder's list (shard "adapters/adapter_model.safetensors").
void write_jina_v4_adapters(const ModelFolderRecipe& recipe, Random& random, ModelFolder& folder);
// Values drawn for a planned tensor (spread and centre by role).
std::vector<float> random_values(Random& random, const PlannedTensor& t);

// A ternary projection [out, in] (out a multiple of 4): "{stem}.weight" as U8 codes
// [out / 4, in] and "{stem}.weight_scale" [1] in the recipe's float type.
void add_ternary(std::vector<BuiltTensor>& out, const PlannedTensor& t, Random& random, WeightDtype dtype);

}  // namespace testkit::detail
