#pragma once
// The turbo stores: host-path appends keep one TurboBlocks per chunk (scalar codec, or the
// trellis-coded encoder for 2- and 3-bit tcq values); kernel-path appends write the turbo
// kernels' words and scales into capacity-sized arrays (codec_store.h).
//
// QuantV holds the values of k8v4, tsym4 (4-bit, kernel path), k8vturbo3, tsym3 (3-bit),
// k8vturbo2 (2-bit) and the trellis-coded k8vturbo3tcq and k8vturbo2tcq, which always encode on
// the host; an optional calibrated codebook replaces the built-in one. QuantKTurbo3 and
// QuantKTurbo4 hold the keys of tsym3 and tsym4, with kernel paths at both widths.

#include <cstdint>
#include <optional>
#include <vector>

#include "tessel/kv-quant/codec_store.h"
#include "tessel/kv-quant/turboquant.h"

namespace tessel::kv_quant {

class TurboStore : public CodecStore {
  friend struct StoreRestore;  // fills a store from encoded data read back from disk

 public:
  Result<void> append(const StoreChunk& chunk, bool use_gpu, std::optional<int32_t> max_tokens) override;
  Result<Decoded> dequantize_choice(bool use_gpu, mlx::Dtype out_dtype) const override;
  uint64_t byte_size() const override;
  void truncate_to(int32_t n) override;
  Result<void> eval_gpu_state() const override;
  // Encodes the chunk on the host with the store's own codec (scalar, trellis or calibrated
  // codebook) and writes its codes and scales into the token-major device rows, where the
  // attention kernels read them in place. For the widths no kernel encodes (2 and 3 bits of
  // values): once a store holds such rows they hold all its tokens (the host blocks move into
  // them), later host-path appends go there too and the host-path decode reads them.
  Result<void> append_encoded_rows(const StoreChunk& chunk, std::optional<int32_t> max_tokens);

  uint8_t bits() const { return bits_; }
  bool tcq() const { return tcq_; }
  const std::vector<TurboBlocks>& blocks() const { return blocks_; }
  // The calibrated codebook replacing the built-in one (QuantV), if any.
  const std::optional<std::vector<float>>& value_codebook() const { return value_codebook_; }
  // The kernel path's arrays: packed words (U32) and scales (F32).
  const GpuRows& gpu() const { return gpu_; }

 protected:
  // The kernel path takes 4 bits, and 3 bits when kernel_3bit; other widths refuse it.
  TurboStore(const char* name, const Shape4& shape, uint8_t bits, bool tcq, bool kernel_3bit);
  Result<void> copy_into(TurboStore& copy) const;

  std::optional<std::vector<float>> value_codebook_;  // QuantV only
  std::optional<mlx::Array> value_codebook_gpu_;

 private:
  Result<void> append_host(const StoreChunk& chunk);
  Result<void> append_kernel(const StoreChunk& chunk, std::optional<int32_t> max_tokens);
  // The codebook the host path encodes and decodes with (none: the built-in one).
  std::optional<std::span<const float>> host_codebook() const;
  // The chunk encoded by the host codec, [B, S_chunk, H, D].
  Result<TurboBlocks> encode_on_host(const StoreChunk& chunk) const;
  // Whether the kernel path encodes this width (else its device rows are written by the host).
  bool kernel_encodes() const { return bits_ == 4 || (bits_ == 3 && kernel_3bit_); }
  // Places n tokens' encoded words and scales at token prev of the device rows (GpuRows::place),
  // the host blocks uploaded in front of them when the rows are new.
  Result<void> place_rows(int32_t prev, int32_t n, std::vector<mlx::Array> encoded, int32_t ceiling);
  // The device rows' tokens as one host block (the host-encoded rows of append_encoded_rows).
  Result<TurboBlocks> rows_as_block() const;

  const char* name_;
  uint8_t bits_;
  bool tcq_;
  bool kernel_3bit_;
  std::vector<TurboBlocks> blocks_;  // host path, one per chunk, each [B, S_chunk, H, D]
  GpuRows gpu_;
};

class QuantV final : public TurboStore {
 public:
  QuantV(const Shape4& shape, uint8_t bits, bool tcq);
  // A calibrated replacement for the built-in codebook (2^bits strictly ascending entries).
  void set_value_codebook(std::vector<float> codebook) { value_codebook_ = std::move(codebook); }
  Result<std::unique_ptr<CodecStore>> try_deep_clone() const override;
};

class QuantKTurbo3 final : public TurboStore {
 public:
  explicit QuantKTurbo3(const Shape4& shape);
  Result<std::unique_ptr<CodecStore>> try_deep_clone() const override;
};

class QuantKTurbo4 final : public TurboStore {
 public:
  explicit QuantKTurbo4(const Shape4& shape);
  Result<std::unique_ptr<CodecStore>> try_deep_clone() const override;
};

}  // namespace tessel::kv_quant
