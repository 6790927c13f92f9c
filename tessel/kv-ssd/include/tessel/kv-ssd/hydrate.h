#pragma once
// The hydrator: on a RAM miss, the longest prefix of the prompt whose block a namespace keeps
// on disk, read back into live caches. Blocks are keyed by the prompt's chained block hashes
// under a seed of the cache type and layout, so only blocks of the same layout can match. A
// block that cannot be read, or that does not fit the attached model, is deleted with its row
// and the prompt is prefilled as usual.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/linear_attn.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/kv-ssd/ssd_index.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_ssd {

inline constexpr size_t kBlockTokens = 256;

struct HydratedBlock {
  std::vector<uint32_t> tokens;  // the prefix: block_count × 256 prompt tokens
  // One per layer, each holding exactly the prefix (a block that holds more is cut back) and, for
  // the cache types whose decode steps go to a bf16 mirror, that mirror decoded from the stores.
  std::vector<kv_quant::KvCache> caches;
  std::vector<kv_quant::LinearAttnCache> linear;
  std::vector<uint64_t> block_hashes;  // one per block of the prefix
};

// What a block must match to be used for the attached model; a field of 0 is not checked (a
// family whose layers differ in heads or head size leaves those two at 0).
struct ModelShape {
  size_t layers = 0;      // one cache per decoder layer
  int32_t kv_heads = 0;   // of every layer that says
  int32_t head_dim = 0;
  int32_t max_context = 0;  // tokens
};

// 0xcbf29ce484222325 ^ the cache type's key salt ^ the layout key.
uint64_t block_hash_seed(const kv_quant::KvQuant& quant, uint64_t layout_key);

class SsdHydrator {
 public:
  // Opens the namespace's index; "ssd-hydrate index open: {}" when it cannot.
  static Result<SsdHydrator> open(std::string cache_namespace, const kv_quant::KvQuant& quant, uint64_t layout_key,
                                  mlx::Device device, std::optional<ModelShape> model = std::nullopt);

  // The longest stored prefix of the prompt, or nothing; an index failure is an error.
  Result<std::optional<HydratedBlock>> lookup_seeded(std::span<const uint32_t> tokens);

  uint64_t seed() const { return seed_; }

 private:
  SsdHydrator(SsdKvIndex index) : index_(std::move(index)) {}

  SsdKvIndex index_;
  std::string namespace_;
  kv_quant::KvQuant quant_;
  uint64_t layout_key_ = 0;
  uint64_t seed_ = 0;
  mlx::Device device_ = mlx::Device::Cpu;
  std::optional<ModelShape> model_;
};

}  // namespace tessel::kv_ssd
