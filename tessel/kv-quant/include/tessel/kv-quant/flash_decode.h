#pragma once
// Split-K decode attention straight over an iso or rotor store's packed rows: one query position
// per sequence and query head against kv_seq stored tokens. Pass 1 cuts the tokens into tiles
// of 64 and keeps, per (tile, query head), an online-softmax maximum and sum and the weighted
// value sum; pass 2 merges the tiles in order. Keys (and the symmetric families' values) are
// decoded by the codecs' own CPU decoders, once per token and KV head, so a token decodes to the
// same floats here as in its store. Query heads hq read KV head hq / heads_per_kv.
//
// Masked positions: a score of -inf adds nothing; a tile without a finite score keeps maximum
// -inf and sum 0 and is skipped by the merge; a row without any finite score comes out as zeros.
//
// Packed arrays are sequence-major [b, kv_seq, kv_h, n_groups] (norms [b, kv_seq, kv_h]); the
// dense values head-major [b, kv_h, kv_seq, head_dim] in Bf16, F16 or F32; the mask, when given,
// additive [b, n_q_heads, kv_seq]. The result is F32 [b, n_q_heads, 1, head_dim].

#include <cstdint>
#include <optional>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_quant {

inline constexpr int32_t kFlashTileSize = 64;
inline constexpr int32_t kFlashHeadDimMax = 512;

struct FlashDecodeDims {
  int32_t b = 0, kv_h = 0, kv_seq = 0, head_dim = 0, heads_per_kv = 0;
};

// One store's packed rows (borrowed).
struct RotorPackedView {
  const mlx::Array* codes;
  const mlx::Array* scales;
  const mlx::Array* norms;
  const mlx::Array* rotors;  // 4 floats per block position
};
struct IsoPackedView {
  const mlx::Array* codes;
  const mlx::Array* scales;
  const mlx::Array* norms;
};

template <uint8_t Bits>
Result<mlx::Array> rotor_flash_decode_sdpa(const mlx::Array& query, const mlx::Array& codes, const mlx::Array& scales,
                                           const mlx::Array& norms, const mlx::Array& rotors, const mlx::Array& v,
                                           const mlx::Array* mask, float scale, int32_t b, int32_t kv_h,
                                           int32_t kv_seq, int32_t head_dim, int32_t heads_per_kv, mlx::Device device);
template <uint8_t Bits>
Result<mlx::Array> iso_flash_decode_sdpa(const mlx::Array& query, const mlx::Array& codes, const mlx::Array& scales,
                                         const mlx::Array& norms, const mlx::Array& v, const mlx::Array* mask,
                                         float scale, int32_t b, int32_t kv_h, int32_t kv_seq, int32_t head_dim,
                                         int32_t heads_per_kv, mlx::Device device);
template <uint8_t Bits>
Result<mlx::Array> rotor_flash_decode_symv_sdpa(const mlx::Array& query, const RotorPackedView& k,
                                                const RotorPackedView& v, const mlx::Array* mask,
                                                const FlashDecodeDims& dims, mlx::Device device, float scale);
template <uint8_t Bits>
Result<mlx::Array> iso_flash_decode_symv_sdpa(const mlx::Array& query, const IsoPackedView& k, const IsoPackedView& v,
                                              const mlx::Array* mask, const FlashDecodeDims& dims, mlx::Device device,
                                              float scale);

// The same split-K attention over a 4-bit planar K store (sequence-major code words, pair scales
// and rotation words) with dense values; head_dim a power of two, multiple of 32, at most 256.
inline constexpr int32_t kPlanarFlashHeadDimMax = 256;
Result<mlx::Array> planar_flash_decode_sdpa(const mlx::Array& query, const mlx::Array& codes, const mlx::Array& scales,
                                           const mlx::Array& rot, const mlx::Array& v, const mlx::Array* mask,
                                           float scale, int32_t b, int32_t kv_h, int32_t kv_seq, int32_t head_dim,
                                           int32_t heads_per_kv, mlx::Device device);
// A norms array of len elements, zero-padded at its end to 16 when shorter (the floor the
// symmetric families' norm inputs keep).
Result<mlx::Array> pad_norms_to_device_floor(mlx::Array norms, int32_t len, mlx::Device device);

}  // namespace tessel::kv_quant
