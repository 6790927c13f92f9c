// Decode steps whose keys and values are written straight into the bf16 mirror's rows.

#include "kind_rows.h"
#include "tessel/kv-quant/fused_qk.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

bool KvCache::takes_written_rows() const {
  if (rotating_ || phase_ != KvPhase::Decode || !decodes_through_mirror(storage_.kind)) return false;
  if (!decode_fp16_k_ || !decode_fp16_v_) return false;
  const Array& k = *decode_fp16_k_;
  const Array& v = *decode_fp16_v_;
  const KindRow& row = kind_row(quant_.kind());
  const kernel_switches::KernelSwitches& switches = kernel_switches::current();
  const bool flash_head = k.ndim() == 4 && (k.shape()[3] == 128 || k.shape()[3] == 256);
  // A k8v4 step past the TurboFlash minimum goes to the flash buffers instead.
  if (*row.path == AttentionPath::StoreFlashThenTurboFlash && own_path_open(row, switches) && flash_head &&
      static_cast<int64_t>(offset_) + 1 > switches.turbo_flash_min)
    return false;
  // A step the fused Q·K path may take goes to the attention entry, which tries that path first.
  if (switches.fused_qk && flash_head && static_cast<int64_t>(offset_) + 1 >= switches.fused_qk_min &&
      lookup_fused_qk_kernel(quant_))
    return false;
  return k.ndim() == 4 && v.ndim() == 4 && k.dtype() == Dtype::Bf16 && v.dtype() == Dtype::Bf16;
}

Result<KvPair> KvCache::update_written(int32_t step, const RowWriter& write, Device device) {
  if (!takes_written_rows())
    return common::fail(Error::mlx("KvCache::update_written: the cache has no bf16 decode mirror to write into"));
  TRY_VOID(ensure_decode_capacity(static_cast<int64_t>(offset_) + step));
  const auto capacity = static_cast<int32_t>(storage_.max_seq);
  // A mirror shorter than the capacity moves into a larger buffer, as update() moves it.
  for (std::optional<Array>* mirror : {&decode_fp16_k_, &decode_fp16_v_}) {
    const auto s = (*mirror)->shape();
    if (s[2] >= capacity) continue;
    Array grown = TRY(mlx::ops::arith::zeros({s[0], s[1], capacity, s[3]}, Dtype::Bf16, device));
    grown = TRY(grown.slice_update(**mirror, {0, 0, 0, 0}, {s[0], s[1], s[2], s[3]}, {1, 1, 1, 1}, device));
    *mirror = std::move(grown);
  }
  KvPair seen = TRY(write(*decode_fp16_k_, *decode_fp16_v_, offset_));
  offset_ += step;
  return seen;
}

}  // namespace tessel::kv_quant
