#pragma once
// QuantKGpuRing: the device-resident encoded rows of one iso or rotor store. Per token, head and
// group one 32-bit code word and one f32 scale, per token and head one f32 norm, in three flat
// arrays laid out token-major: word and scale of (t, h, g) at (t·kv_h + h)·n_groups + g, norm at
// t·kv_h + h. The attention kernels read them in place; the stores read them back when their CPU
// blocks no longer cover the sequence. The ring keeps no fill count: its caller knows how many
// leading tokens are valid. It is live when all three arrays are present; capacity grows in
// steps of 256 tokens up to the caller's ceiling, copying only the filled prefix.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_quant {

class QuantKGpuRing {
 public:
  QuantKGpuRing() = default;
  QuantKGpuRing(QuantKGpuRing&&) noexcept = default;
  QuantKGpuRing& operator=(QuantKGpuRing&&) noexcept = default;

  std::optional<mlx::Array> codes;   // U32, capacity × codes_stride
  std::optional<mlx::Array> scales;  // F32, capacity × codes_stride
  std::optional<mlx::Array> norms;   // F32, capacity × norms_stride
  int32_t codes_stride = 0;          // kv_h × n_groups
  int32_t norms_stride = 0;          // kv_h
  int32_t capacity = 0;              // tokens

  bool live() const { return codes && scales && norms; }

  // Writes new_seq tokens of encoded rows at [prev_seq, prev_seq + new_seq): element counts
  // new_seq × kv_h × n_groups (codes, scales) and new_seq × kv_h (norms). A ring that is not
  // live takes only prev_seq 0 (a prefix must be seeded first).
  Result<void> append_encoded(const mlx::Array& codes_in, const mlx::Array& scales_in, const mlx::Array& norms_in,
                              int32_t kv_h, int32_t n_groups, int32_t prev_seq, int32_t new_seq, int32_t max_seq);
  // Uploads filled_seq tokens of rows from the host when the ring is not live; a live ring is
  // left as it is.
  Result<void> seed_from_cpu(std::span<const uint32_t> codes_in, std::span<const float> scales_in,
                             std::span<const float> norms_in, int32_t kv_h, int32_t n_groups, int32_t filled_seq,
                             int32_t max_seq);

  struct View {
    mlx::Array codes, scales, norms;
  };
  // The leading kv_seq tokens of the three arrays; nothing when the ring is not live or kv_seq ≤ 0.
  Result<std::optional<View>> packed_view(int32_t kv_seq, mlx::Device device) const;
  struct HostRows {
    std::vector<uint32_t> codes;
    std::vector<float> scales;
    std::vector<float> norms;
  };
  // The same view evaluated and copied to the host.
  Result<std::optional<HostRows>> packed_view_cpu(int32_t kv_seq) const;

  // Every present array at its full capacity, 4 bytes an element.
  uint64_t byte_size() const;
  // Releases the arrays (the ring is then not live); the strides stay.
  void drop();
  Result<void> eval() const;

 private:
  Result<void> alloc(int32_t cap);
};

// One norm per row out of per-group norms (every group of a row holding the row's norm): the
// norm of each row's first group, as a 1-D array of n_rows elements.
Result<mlx::Array> first_group_norms(const mlx::Array& norms, int32_t n_rows, int32_t n_groups);

}  // namespace tessel::kv_quant
