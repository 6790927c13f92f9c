#pragma once
// Mixed-precision affine attention: keys (Hadamard-rotated for the rot_k types) and values held
// in the runtime's affine quantized layout, attended without dequantizing them.
//
// A MixedTuple is one quantized tensor [B, H, capacity, X]: codes U32, scales and biases.
// MixedKvState holds a layer's key and value tuples with their layout; capacity grows in whole
// multiples of 256 positions and every view handed out is cut to `offset`.

#include <cstdint>
#include <optional>
#include <utility>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_quant {

// Probabilities below this take no part in the value product.
inline constexpr float kMixedProbFloor = 1e-6f;
// Decode steps over at least this many positions use the sparse value kernel for 4- and 8-bit
// values; 3-bit values use it at every length.
inline constexpr int32_t kSparseVMinPositions = 8192;
inline constexpr int32_t kMixedGrowStep = 256;

struct MixedTuple {
  mlx::Array codes;
  mlx::Array scales;
  mlx::Array biases;

  int32_t capacity() const;
  // Positions [0, end) of each array.
  Result<MixedTuple> slice_seq_to(int32_t end, mlx::Device device) const;
  // Positions [start, end) replaced by src's; the tuple changes only when all three writes work.
  Result<void> write_at(const MixedTuple& src, int32_t start, int32_t end, mlx::Device device);
  uint64_t byte_size() const;
  Result<MixedTuple> try_clone() const;
};

// The tuple with `extra` zero positions appended on axis 2 (each array in its own type).
Result<MixedTuple> expand_quant(const MixedTuple& tuple, int32_t batch, int32_t heads, int32_t extra,
                                mlx::Device device);

class MixedKvState {
 public:
  MixedKvState(int32_t k_bits, int32_t v_bits, int32_t k_group_size, int32_t v_group_size, bool rotate_k)
      : k_bits(k_bits), v_bits(v_bits), k_group_size(k_group_size), v_group_size(v_group_size), rotate_k(rotate_k) {}
  MixedKvState(MixedKvState&&) noexcept = default;
  MixedKvState& operator=(MixedKvState&&) noexcept = default;

  // An all-zero tuple [B, H, capacity, dim / (32 / bits)] with scales and biases of scale_type.
  static Result<MixedTuple> init_quant(int32_t batch, int32_t heads, int32_t capacity, int32_t dim,
                                       int32_t group_size, int32_t bits, mlx::Dtype scale_type, mlx::Device device);

  // Appends a step [B, H, S, D] to both tuples. A failed step leaves the offset as it was.
  Result<void> append(const mlx::Array& keys, const mlx::Array& values, mlx::Device device);
  // append, then both tuples cut to the new offset.
  Result<std::pair<MixedTuple, MixedTuple>> update_and_fetch(const mlx::Array& keys, const mlx::Array& values,
                                                             mlx::Device device);
  // The same for the keys alone (RotKTq4V keeps its values in a turbo store).
  Result<MixedTuple> update_k_and_fetch(const mlx::Array& keys, mlx::Device device);
  // The keys' rows quantized (rotated first when rotate_k; the fused kernel when switched on).
  Result<MixedTuple> rotate_k_and_quantize(const mlx::Array& keys, mlx::Device device);
  // Both tuples replaced by the quantized prompt; capacity = offset = S.
  Result<void> bulk_init_from_fp16(const mlx::Array& keys, const mlx::Array& values, mlx::Device device);
  // Keys alone (RotKTq4V at the end of prefill).
  Result<void> bulk_init_keys(const mlx::Array& keys, mlx::Device device);
  // Empties the tuples; the rotation and the layout stay.
  void reset();
  // Keeps the first n positions (the rows past them are overwritten by later appends).
  void truncate_to(int32_t n);
  // The Hadamard matrix for the head dimension, built on first need.
  Result<const mlx::Array*> rotation_for(int32_t dim);

  Result<void> eval_gpu_state() const;
  uint64_t byte_size() const;
  Result<MixedKvState> try_deep_clone() const;

  std::optional<MixedTuple> keys;
  std::optional<MixedTuple> values;
  std::optional<mlx::Array> rotation;
  int32_t k_bits;
  int32_t v_bits;
  int32_t k_group_size;
  int32_t v_group_size;
  int32_t offset = 0;
  bool rotate_k;

 private:
  // Makes room for positions [offset, offset + S) in the present tuples (or new ones).
  Result<void> grow_for(int32_t step, const mlx::Array& keys, const mlx::Array* values, mlx::Device device);
};

// softmax(rot(q) · keysᵀ · scale + mask) · values over the tuples, with probabilities below 1e-6
// dropped; [B, Hq, L, D]. rotation: the Hadamard matrix when the keys are rotated. positions:
// how many leading positions of the tuples hold keys (-1: all), so a state's tuples are read in
// place at their capacity instead of copied out at every step.
Result<mlx::Array> mixed_quantized_sdpa(const mlx::Array& queries, const MixedTuple& keys, const MixedTuple& values,
                                        const mlx::Array* mask, int32_t k_group_size, int32_t k_bits,
                                        int32_t v_group_size, float scale, int32_t v_bits,
                                        const mlx::Array* rotation, mlx::Device device, int32_t positions = -1);

// One decode row per head of rot_k_tq4v over its codes: the rotated queries' scores against the
// 8-bit keys (group 64) by the quantized product, as mixed_quantized_sdpa takes them, then the
// probabilities against the turbo4 value store's device rows (turbo4_weighted_sum: every
// position that weighs anything counts, as in dense attention). positions: the held positions
// of the key tuple and the store. [B, Hq, 1, D] in the queries' type.
Result<mlx::Array> rot_k_tq4v_decode_sdpa(const mlx::Array& queries, const MixedTuple& keys,
                                          const mlx::Array& v_words, const mlx::Array& v_scales,
                                          const mlx::Array& codebook, const mlx::Array* mask,
                                          const mlx::Array* rotation, mlx::Device device, float scale,
                                          int32_t positions);

// The rotated queries over the dequantized 8-bit keys and dense values (fast attention; the mask
// as an array when given, else causal).
Result<mlx::Array> rot_k_tq4v_sdpa(const mlx::Array& queries, const MixedTuple& keys, const mlx::Array& values,
                                   const mlx::Array* mask, const mlx::Array* rotation, mlx::Device device, float scale);

}  // namespace tessel::kv_quant
