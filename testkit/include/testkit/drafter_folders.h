#pragma once
// Small random-weight drafter-head folders (config.json and one safetensors shard) sized for a
// testkit Qwen3.5 verifier: the multi-token-prediction sidecar, a DFlash block drafter and an
// EAGLE-3 drafter. Every recipe takes the verifier's recipe for the sizes it must share with it.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testkit/model_folder.h"

namespace testkit {

// The sidecar: fc over [embedding, hidden], three norms, and full-attention expert layers with
// the verifier's attention and expert sizes (the verifier's qwen3_5 settings).
struct MtpSidecarRecipe {
  ModelFolderRecipe verifier;
  std::vector<uint32_t> layer_indices = {0};  // the "layers.{i}" written
  uint32_t block_size = 3;
  std::optional<AffineSettings> fc_quant;  // fc.weight packed with fc.scales (and fc.biases)
  bool fc_biases = true;
  uint32_t fc_columns = 0;                                           // 0: 2 * hidden
  nlohmann::ordered_json config = nlohmann::ordered_json::object();  // merged over config.json
  std::vector<std::string> omit;
  uint64_t seed = 7;
};
void write_mtp_sidecar_folder(const std::filesystem::path& dir, const MtpSidecarRecipe& recipe);

// A DFlash drafter: fc over the concatenated target layers, two norms, and plain attention + MLP
// layers of its own width (the verifier's hidden size).
struct DFlashRecipe {
  uint32_t hidden_size = 64;
  uint32_t num_layers = 2;
  uint32_t num_heads = 4;
  uint32_t num_kv_heads = 2;
  uint32_t head_dim = 16;
  uint32_t intermediate_size = 64;
  uint32_t block_size = 4;
  std::vector<uint32_t> target_layer_ids = {1, 3};
  uint32_t mask_token_id = 0;
  uint32_t fc_columns = 0;  // 0: hidden * target layers
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  std::vector<std::string> omit;
  uint64_t seed = 9;
};
void write_dflash_folder(const std::filesystem::path& dir, const DFlashRecipe& recipe);

// An EAGLE-3 drafter: fc over the auxiliary layers, optional per-auxiliary norms, one
// attention + MLP layer over [embedding, hidden], its own head over draft_vocab_size rows and,
// when that is below vocab_size, the d2t offsets (I64).
struct Eagle3Recipe {
  uint32_t hidden_size = 64;
  uint32_t num_heads = 4;
  uint32_t num_kv_heads = 2;
  uint32_t head_dim = 16;
  uint32_t intermediate_size = 64;
  uint32_t vocab_size = 320;
  uint32_t draft_vocab_size = 320;
  std::vector<nlohmann::ordered_json> aux_layer_ids = {2, 4};  // as written (an entry k captures layer k - 1)
  std::optional<uint32_t> speculative_tokens = 3;
  bool fcs = true;
  std::vector<int64_t> d2t;  // empty: draft id i maps to target id 2 i (offset i)
  uint32_t fc_columns = 0;   // 0: hidden * auxiliary layers
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  std::vector<std::string> omit;
  uint64_t seed = 11;
};
void write_eagle3_folder(const std::filesystem::path& dir, const Eagle3Recipe& recipe);

// The JSON merge the recipes' `config` uses: objects merge, null removes a key.
void merge_json(nlohmann::ordered_json& into, const nlohmann::ordered_json& from);

}  // namespace testkit
