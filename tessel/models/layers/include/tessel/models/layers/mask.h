#pragma once
// Additive attention masks, 0 where a query may see a key and -1e30 elsewhere, shaped
// [1, 1, queries, keys] in Bf16. Row i is the query at absolute position offset + i; column j
// the key at absolute position j.

#include <cstdint>
#include <optional>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::models::layers {

// Causal attention of a chunk of `length` queries over the `offset` cached keys and itself.
Result<mlx::Array> build_chunked_prefill_mask(int32_t offset, int32_t length, mlx::Device device);

// Causal attention limited to the last `window` positions (the query's own included).
Result<mlx::Array> build_swa_prefill_mask(int32_t offset, int32_t length, int64_t window, mlx::Device device);

// One decoding query over `key_count` keys seeing only the last `window`; nothing when the
// window covers every key.
Result<std::optional<mlx::Array>> build_swa_decode_mask(int32_t key_count, int32_t window, mlx::Device device);

}  // namespace tessel::models::layers
