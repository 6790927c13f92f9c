#pragma once
// Codec kernel warm-up at model load: a small all-zero tensor is pushed through the quantize
// and dequantize kernels of the run's cache type so their compilation is paid at load rather
// than in the first request. Best effort: it never fails a load, and every cache type whose
// kernels are not on the hot path, or that cannot be warmed, is skipped with the reason.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_quant {

// The GPU codec kernels a warm-up drives.
struct CodecWarmKernels {
  // bf16 array -> packed codes and scales.
  std::function<Result<std::pair<mlx::Array, mlx::Array>>(const mlx::Array&)> q8_quantize;
  // codes, scales, element count -> the dequantized array.
  std::function<Result<mlx::Array>(const mlx::Array&, const mlx::Array&, size_t)> q8_dequantize;
  // bf16 array whose last dimension is a multiple of 32 -> the codec's three outputs.
  std::function<Result<std::vector<mlx::Array>>(const mlx::Array&)> turbo_quantize_v4;
  std::function<Result<std::vector<mlx::Array>>(const mlx::Array&)> planar_quantize_v4;
  std::function<Result<std::vector<mlx::Array>>(const mlx::Array&)> planar_quantize_v3;
};

// The codec kernels of the GPU device: the q8 pair, the 4-bit turbo encoder and the 4- and 3-bit
// planar encoders. Absent means a device without them (nothing to warm).
std::optional<CodecWarmKernels> gpu_codec_kernels();

// Rows of the warm tensor: min(128 / gcd(head_dim, 128), 32).
size_t warm_rows(size_t head_dim);

// Warms the kernels of the cache type with an all-zero bf16 tensor [1, 1, warm_rows, head_dim].
// head_dim 0 means unknown; `rotor_qjl` is the rotor residual switch, which moves the symmetric
// and K-only rotor types onto the CPU. Logs only; never fails.
void precompile_kv_codec_msl(const KvQuant& kv_quant, size_t head_dim, mlx::Device device,
                             const std::optional<CodecWarmKernels>& kernels = gpu_codec_kernels(),
                             bool rotor_qjl = kernel_switches::current().rotor_qjl);

}  // namespace tessel::kv_quant
