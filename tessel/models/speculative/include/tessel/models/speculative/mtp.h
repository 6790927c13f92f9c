#pragma once
// The Qwen3.5 multi-token-prediction sidecar: a small head shipped in a folder of its own that
// drafts the tokens after a verified one from the verifier's last-layer hidden state at that
// token's position. It borrows the verifier's embedding table and output head and keeps one KV
// cache per layer of its own, so it is used by one generation at a time (behind a lock).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/mlx/array.h"
#include "tessel/models/arch/architecture.h"
#include "tessel/models/qwen3_5_moe/model.h"
#include "tessel/models/speculative/drafter_loop.h"

namespace tessel::models::speculative {

struct MtpHeadWeights {
  layers::RmsNorm pre_fc_norm_embedding;
  layers::RmsNorm pre_fc_norm_hidden;
  layers::RmsNorm norm;
  std::vector<qwen3_5_moe::DecoderLayer> layers;
  layers::Linear fc = layers::Linear::dense(mlx::Array());  // [normed embedding, normed hidden] -> hidden
};

struct MtpDrafter {
  MtpHeadWeights head;
  uint64_t hidden_size = 0;
  std::vector<kv_quant::KvCache> caches;  // one per layer
  size_t block_size = 3;
  mlx::Device device = mlx::Device::Gpu;

  // Loads the sidecar folder against a verifier of the given hidden size.
  static Result<MtpDrafter> load(const std::filesystem::path& dir, uint64_t verifier_hidden,
                                 mlx::Device device);

  // Drafts max(1, n - 1) tokens after `token`, whose verifier hidden state (last layer, before
  // the final norm) is `hidden` [1, 1, hidden] and whose position is `offset`. Each drafted
  // token adds one entry to every cache.
  Result<std::vector<uint32_t>> draft_n(const arch::Architecture& verifier, uint32_t token,
                                        const mlx::Array& hidden, size_t n, uint32_t offset);
  // Empty caches for a new generation.
  Result<void> reset_caches();
};

// The layer count named by tensor names "layers.{i}....": one more than the largest index, or
// one when no name carries an index.
size_t mtp_layer_count(std::span<const std::string> names);

// Greedy generation with the Qwen3.5 hybrid verifier and its sidecar: each round the sidecar
// drafts up to block - 1 tokens, one verifier pass checks them, and the verifier's caches are
// brought back to exactly the emitted sequence. The output equals the verifier's own greedy
// decoding.
Result<std::vector<ProbeStep>> mtp_generate_greedy(const arch::Architecture& verifier, MtpDrafter& drafter,
                                                   const DrafterRequest& request, mlx::Device device);

}  // namespace tessel::models::speculative
