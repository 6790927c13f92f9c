#pragma once
// QuantK: the q8_0 store (groups of 128, or of 64 for rows 128 does not divide; one f32 scale
// each, signed 8-bit codes) of the 8-bit
// key side of k8v4 and the other 8-bit-key cache types, and of both sides of k8v8. Host-path
// appends add codes and scales in token order; kernel-path appends write four codes per word
// into capacity-sized arrays (codec_store.h).

#include <cstdint>
#include <vector>

#include "tessel/kv-quant/codec_store.h"

namespace tessel::kv_quant {

class QuantK final : public CodecStore {
 public:
  // An empty store for rows of this shape (its token entry is ignored and starts at 0).
  explicit QuantK(const Shape4& shape);
  // A store holding `tokens` tokens of host codes and scales (a layer rebuilt from stored
  // blocks), with no device arrays.
  static QuantK rebuilt(const Shape4& shape, int32_t tokens, std::vector<int8_t> codes, std::vector<float> scales);

  Result<void> append(const StoreChunk& chunk, bool use_gpu, std::optional<int32_t> max_tokens) override;
  Result<Decoded> dequantize_choice(bool use_gpu, mlx::Dtype out_dtype) const override;
  uint64_t byte_size() const override;
  Result<std::unique_ptr<CodecStore>> try_deep_clone() const override;
  void truncate_to(int32_t n) override;
  Result<void> eval_gpu_state() const override;

  const std::vector<int8_t>& codes() const { return codes_; }
  const std::vector<float>& scales() const { return scales_; }
  // Values per scale: q8_group_of_row of the rows (0 for rows the codec does not tile).
  int32_t group() const;
  // The kernel path's arrays: packed codes (U32) and scales (F32).
  const GpuRows& gpu() const { return gpu_; }

 private:
  std::vector<int8_t> codes_;  // host path, token order
  std::vector<float> scales_;  // one per group() codes
  GpuRows gpu_;
};

}  // namespace tessel::kv_quant
