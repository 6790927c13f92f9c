#pragma once
// How the stored tensors of a checkpoint group into base tensors and which storage kind each
// base has, read from the tensor names of the shard index alone; and the per-layer rotation
// tensors of a ParoQuant checkpoint. `tessel info` reports both without loading the model.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/loader/shards.h"

namespace tessel::commands {

// Declaration order is part of the contract. The resolution assigns every kind but Nvfp4,
// which only the configuration's mode can tell apart from Mxfp.
enum class TensorKind : uint8_t { Plain, Affine, Mxfp, Nvfp4, Paroquant };

struct ResolvedTensor {
  std::string base;
  TensorKind kind = TensorKind::Plain;
  std::optional<std::string> scales_shard;  // shard file of "{base}.scales"
  std::optional<std::string> biases_shard;  // shard file of "{base}.biases"
};

// The shard files of one rotated layer's five tensors, and its rotation count.
struct ParoQuantParams {
  std::string pairs_shard;
  std::string theta_shard;
  std::string channel_scales_shard;
  std::string qweight_shard;
  std::string qzeros_shard;
  uint32_t krot = 0;
};

struct ParoQuantState {
  std::unordered_map<std::string, ParoQuantParams> layers;  // by layer prefix

  // The largest rotation count over the layers; 0 for an empty state.
  uint32_t krot_max() const;
};

// The base tensors in byte order of their names. Fails (Error::Loader) on a ".scales" or
// ".biases" tensor without a base, and on a base with biases but no scales.
Result<std::vector<ResolvedTensor>> resolve_tensor_kinds(const loader::ShardIndex& index);

// The rotated layers: every prefix of a ".pairs" tensor with its five tensors. The rotation
// count is `krot` when given, else the first dimension of the first prefix's ".pairs" tensor
// as its shard header states it. No ".pairs" tensor at all gives the empty state.
Result<ParoQuantState> resolve_paro(const std::filesystem::path& model_dir, const loader::ShardIndex& index,
                                    std::optional<uint32_t> krot);

// "plain", "affine", "mxfp", "nvfp4", "paroquant".
std::string_view tensor_kind_name(TensorKind kind);

}  // namespace tessel::commands
