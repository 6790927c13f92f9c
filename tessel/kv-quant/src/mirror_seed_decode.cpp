/*
 * Decodes a whole store to bf16, choosing between a codec kernel fed with the host codes and the
 * general decoder. The two kernel helpers check that the host buffers have exactly the size the
 * store's shape implies, and answer with an empty optional when they cannot take the store.
 * decode_for_mirror then falls through to the general decoder, while a kernel error is returned
 * and not retried.
 */
#include "mirror_seed_decode.h"

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "storage/store_chunk.h"
#include "store_decode.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/quant_k.h"
#include "tessel/kv-quant/turbo_store.h"
#include "tessel/kv-quant/turboquant_gpu.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

template <class T>
std::span<const uint8_t> bytes_of(const std::vector<T>& v) {
  // The span only views the vector's memory, so the vector must outlive it.
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)};
}

// The host codes of a store as the 1-D array its kernel reads.
Result<Array> flat(std::span<const uint8_t> bytes, Dtype dtype) {
  // Both dtypes used here, U32 and F32, take four bytes, so 64 bytes of codes become 16 words.
  return Array::from_bytes(bytes, {static_cast<int32_t>(bytes.size() / 4)}, dtype);
}

Result<std::optional<Array>> q8_by_kernel(const QuantK& store) {
  const Shape4& s = store.shape();
  const int64_t values = row_width(s) * s[2];
  const int32_t group = store.group();
  // q8 holds one byte per value. group is tested for zero before it divides.
  if (static_cast<int64_t>(store.codes().size()) != values || group <= 0 || values % group != 0)
    return std::optional<Array>();
  const Array codes = TRY(flat(bytes_of(store.codes()), Dtype::U32));
  const Array scales = TRY(flat(bytes_of(store.scales()), Dtype::F32));
  // The host codes run token by token, so the kernel gets sequence before heads;
  // array_to_head_major then swaps the two axes back.
  const std::array<int32_t, 4> seq_shape = {s[0], s[2], s[1], s[3]};
  const Array decoded = TRY(q8_dequantize_gpu(codes, scales, seq_shape, Dtype::Bf16, group));
  return std::optional<Array>(TRY(array_to_head_major(decoded)));
}

Result<std::optional<Array>> turbo4_by_kernel(const TurboStore& store) {
  if (store.bits() != 4 || store.tcq() || store.value_codebook()) return std::optional<Array>();
  const Shape4& s = store.shape();
  std::vector<uint8_t> codes;
  std::vector<float> scales;
  const std::vector<TurboBlocks>& blocks = store.blocks();
  const bool one = blocks.size() == 1;
  // Several blocks are joined in order into one buffer; a single block is read in place without a
  // copy.
  if (!one) {
    for (const TurboBlocks& b : blocks) {
      codes.insert(codes.end(), b.codes.begin(), b.codes.end());
      scales.insert(scales.end(), b.scales.begin(), b.scales.end());
    }
  }
  const std::vector<uint8_t>& all_codes = one ? blocks[0].codes : codes;
  const std::vector<float>& all_scales = one ? blocks[0].scales : scales;
  const int64_t values = row_width(s) * s[2];
  // Two codes share a byte and 32 values share a scale: 64 values need 32 code bytes and 2 scales.
  // A store with no blocks fails this test too, as its buffers are empty.
  if (values % 32 != 0 || static_cast<int64_t>(all_scales.size()) != values / 32 ||
      static_cast<int64_t>(all_codes.size()) != values / 2)
    return std::optional<Array>();
  const Array words = TRY(flat(bytes_of(all_codes), Dtype::U32));
  const Array group_scales = TRY(flat(bytes_of(all_scales), Dtype::F32));
  const std::array<int32_t, 4> seq_shape = {s[0], s[2], s[1], s[3]};
  const Array decoded = TRY(turbo_dequantize_v4_gpu(words, group_scales, seq_shape, Dtype::Bf16));
  return std::optional<Array>(TRY(array_to_head_major(decoded)));
}

}  // namespace

Result<Array> decode_for_mirror(const CodecStore& store, Device device) {
  const bool use_gpu = device == Device::Gpu;
  if (use_gpu && store.tokens() > 0) {
    std::optional<Array> fast;
    // A store that already has device rows skips the kernel helpers and goes to the general
    // decoder.
    if (const auto* q8 = dynamic_cast<const QuantK*>(&store); q8 != nullptr && !q8->gpu().present())
      fast = TRY(q8_by_kernel(*q8));
    else if (const auto* turbo = dynamic_cast<const TurboStore*>(&store); turbo != nullptr && !turbo->gpu().present())
      fast = TRY(turbo4_by_kernel(*turbo));
    if (fast) return std::move(*fast);
  }
  Array decoded = TRY(decoded_array(store, use_gpu, Dtype::Bf16));
  if (decoded.dtype() != Dtype::Bf16) decoded = TRY(decoded.astype(Dtype::Bf16, device));
  return decoded;
}

}  // namespace tessel::kv_quant
