#pragma once
// The planar stores: host-path appends keep one PlanarBlocks per chunk; kernel-path appends
// write the planar kernels' code words, scales and rotation words into capacity-sized arrays
// (codec_store.h). QuantPlanarK holds the keys of planar_k (4 bits); QuantPlanarV the values of
// planar (4 bits) and planar3 (3 bits), whose kernel path uses the 3-bit kernels.

#include <cstdint>
#include <optional>
#include <vector>

#include "tessel/kv-quant/codec_store.h"
#include "tessel/kv-quant/planarquant.h"

namespace tessel::kv_quant {

class PlanarStore : public CodecStore {
  friend struct StoreRestore;  // fills a store from encoded data read back from disk

 public:
  Result<void> append(const StoreChunk& chunk, bool use_gpu, std::optional<int32_t> max_tokens) override;
  Result<Decoded> dequantize_choice(bool use_gpu, mlx::Dtype out_dtype) const override;
  uint64_t byte_size() const override;
  void truncate_to(int32_t n) override;
  Result<void> eval_gpu_state() const override;

  uint8_t bits() const { return bits_; }
  const std::vector<PlanarBlocks>& blocks() const { return blocks_; }
  // The kernel path's arrays: code words (U32), scales (F32) and rotation words (U32).
  const GpuRows& gpu() const { return gpu_; }

 protected:
  PlanarStore(const char* name, const Shape4& shape, uint8_t bits);
  Result<void> copy_into(PlanarStore& copy) const;

 private:
  const char* name_;
  uint8_t bits_;
  std::vector<PlanarBlocks> blocks_;  // host path, one per chunk, each [B, S_chunk, H, D]
  GpuRows gpu_;
};

class QuantPlanarK final : public PlanarStore {
 public:
  explicit QuantPlanarK(const Shape4& shape);
  Result<std::unique_ptr<CodecStore>> try_deep_clone() const override;
  // The kernel-path arrays cut to the tokens held, token-major as stored, for attention kernels
  // that decode in place; nothing on the host path or before the first kernel-path append.
  Result<std::optional<std::vector<mlx::Array>>> gpu_packed_view(bool use_gpu) const;
};

class QuantPlanarV final : public PlanarStore {
 public:
  QuantPlanarV(const Shape4& shape, uint8_t bits);
  Result<std::unique_ptr<CodecStore>> try_deep_clone() const override;
};

}  // namespace tessel::kv_quant
