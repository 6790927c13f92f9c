#pragma once
// Fused Q·K decode attention: a layer keeps a second copy of its keys in the codec's packed form,
// head-major (the shadow), and a decode step's scores come straight from the packed codes; the
// softmax and the weighted sum of the values run as array operations over the bf16 V mirror.
// Off unless the fused_qk kernel switch is on; engages from fused_qk_min positions (512).

#include <cstdint>
#include <optional>
#include <string>

#include "tessel/core/error.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_quant {

// The packed-K layout of one codec for a head size.
struct FusedQkLayout {
  int32_t codes_per_token = 0, scales_per_token = 0, n_groups = 0;
  bool needs_norms = false, needs_rotor_table = false;
};

// One layer's packed keys, head-major [B, H, max_seq, width], allocated once at full size.
struct FusedQkShadow {
  std::optional<mlx::Array> norms;        // F32 [B, H, max_seq, 1] (iso, rotor)
  std::optional<mlx::Array> rotor_table;  // F32 [4 · n_groups] (rotor)
  FusedQkLayout layout;
  KvQuant codec;
  mlx::Array codes;   // U32 [B, H, max_seq, codes_per_token]
  mlx::Array scales;  // F32 [B, H, max_seq, scales_per_token]
  int32_t max_seq = 0;
  int32_t filled = 0;  // positions [0, filled) hold encoded keys

  static Result<FusedQkShadow> allocate(const KvQuant& codec, int32_t b, int32_t kv_h, int32_t head_dim,
                                        int32_t max_seq);
};

// The layer's rotor table (seeds: the layer index, head 0) for a rotor layout; nothing else.
Result<void> seed_rotor_table(FusedQkShadow& shadow, uint64_t head_dim, uint64_t layer_idx);
// [0:b, 0:kv_h, 0:kv_seq, 0:width] of a shadow array, flattened.
Result<mlx::Array> slice_shadow_to_kv_seq(const mlx::Array& array, int32_t b, int32_t kv_h, int32_t kv_seq,
                                          int32_t width);
// The first call in the process warns; later calls do nothing.
void warn_kv_overflow_once(const KvQuant& codec, int32_t prev_offset, int32_t new_seq, int32_t max_seq);

// A chunk of keys [B, H, n, D] encoded head-major as the shadow holds it.
struct EncodedChunk {
  std::optional<mlx::Array> norms;  // [B, H, n, 1]
  mlx::Array codes, scales;         // [B, H, n, width]
};
Result<EncodedChunk> encode_chunk_to_head_major(const KvQuant& codec, const mlx::Array& chunk, int32_t b, int32_t kv_h,
                                                int32_t n, int32_t head_dim, const FusedQkLayout& layout,
                                                const mlx::Array* rotor_table);
Result<void> assert_layout(const FusedQkLayout& layout, int32_t codes_per_token, int32_t scales_per_token);

// The score kernels' entries: F32 [b, n_q_heads, 1, kv_seq] = scale · (q · decoded key) + mask.
using FusedQkKernelFn = Result<mlx::Array> (*)(const mlx::Array& query, const mlx::Array& codes,
                                               const mlx::Array& scales, const mlx::Array* norms,
                                               const mlx::Array* rotor_table, const mlx::Array* mask, int32_t b,
                                               int32_t kv_h, float scale, int32_t kv_seq, int32_t head_dim,
                                               int32_t heads_per_kv, mlx::Device device);
Result<mlx::Array> q8_fused_qk_sdpa(const mlx::Array& query, const mlx::Array& codes, const mlx::Array& scales,
                                    const mlx::Array* norms, const mlx::Array* rotor_table, const mlx::Array* mask,
                                    int32_t b, int32_t kv_h, float scale, int32_t kv_seq, int32_t head_dim,
                                    int32_t heads_per_kv, mlx::Device device);
Result<mlx::Array> turbo_k3_fused_qk_sdpa(const mlx::Array& query, const mlx::Array& codes, const mlx::Array& scales,
                                          const mlx::Array* norms, const mlx::Array* rotor_table,
                                          const mlx::Array* mask, int32_t b, int32_t kv_h, float scale,
                                          int32_t kv_seq, int32_t head_dim, int32_t heads_per_kv, mlx::Device device);
Result<mlx::Array> turbo_k4_fused_qk_sdpa(const mlx::Array& query, const mlx::Array& codes, const mlx::Array& scales,
                                          const mlx::Array* norms, const mlx::Array* rotor_table,
                                          const mlx::Array* mask, int32_t b, int32_t kv_h, float scale,
                                          int32_t kv_seq, int32_t head_dim, int32_t heads_per_kv, mlx::Device device);
Result<mlx::Array> iso3_fused_qk_sdpa(const mlx::Array& query, const mlx::Array& codes, const mlx::Array& scales,
                                      const mlx::Array* norms, const mlx::Array* rotor_table, const mlx::Array* mask,
                                      int32_t b, int32_t kv_h, float scale, int32_t kv_seq, int32_t head_dim,
                                      int32_t heads_per_kv, mlx::Device device);
Result<mlx::Array> iso4_fused_qk_sdpa(const mlx::Array& query, const mlx::Array& codes, const mlx::Array& scales,
                                      const mlx::Array* norms, const mlx::Array* rotor_table, const mlx::Array* mask,
                                      int32_t b, int32_t kv_h, float scale, int32_t kv_seq, int32_t head_dim,
                                      int32_t heads_per_kv, mlx::Device device);
Result<mlx::Array> rotor3_fused_qk_sdpa(const mlx::Array& query, const mlx::Array& codes, const mlx::Array& scales,
                                        const mlx::Array* norms, const mlx::Array* rotor_table, const mlx::Array* mask,
                                        int32_t b, int32_t kv_h, float scale, int32_t kv_seq, int32_t head_dim,
                                        int32_t heads_per_kv, mlx::Device device);
Result<mlx::Array> rotor4_fused_qk_sdpa(const mlx::Array& query, const mlx::Array& codes, const mlx::Array& scales,
                                        const mlx::Array* norms, const mlx::Array* rotor_table, const mlx::Array* mask,
                                        int32_t b, int32_t kv_h, float scale, int32_t kv_seq, int32_t head_dim,
                                        int32_t heads_per_kv, mlx::Device device);

// The scores over a 4-bit planar K store's packed view (sequence-major; no mask).
Result<mlx::Array> planar_fused_qk(const mlx::Array& query, const mlx::Array& codes, const mlx::Array& scales,
                                   const mlx::Array& rot, int32_t b, int32_t kv_h, float scale, int32_t kv_seq,
                                   int32_t head_dim, int32_t heads_per_kv, mlx::Device device);

// The kernel entry of a cache type, when it has one.
std::optional<FusedQkKernelFn> lookup_fused_qk_kernel(const KvQuant& quant);

}  // namespace tessel::kv_quant
