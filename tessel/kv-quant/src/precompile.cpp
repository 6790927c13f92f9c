#include "tessel/kv-quant/precompile.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>

#include "common/lazy_log.h"
#include "common/log.h"
#include "kind_rows.h"
#include "tessel/kv-quant/planarquant_gpu.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/turboquant_gpu.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {
namespace {

constexpr const char* kTarget = "tessel_kv_quant::precompile";

void debug(const char* message, std::vector<common::LogField> fields) {
  COMMON_LOG(common::LogLevel::Debug, kTarget, message, std::move(fields));
}

Result<void> warm_k_side(const CodecWarmKernels& kernels, const mlx::Array& warm, size_t elements) {
  auto [codes, scales] = TRY(kernels.q8_quantize(warm));
  TRY_VOID(codes.eval());
  TRY_VOID(scales.eval());
  const mlx::Array back = TRY(kernels.q8_dequantize(codes, scales, elements));
  return back.eval();
}

// The value encoder of the type's row, when it has one to warm.
Result<void> warm_v_side(const CodecWarmKernels& kernels, Warm warm_kind, const mlx::Array& warm) {
  std::vector<mlx::Array> outputs;
  switch (warm_kind) {
    case Warm::Nothing:
    case Warm::Q8Keys:
    case Warm::IsoRotorKeys: return {};
    case Warm::Q8KeysTurbo4: outputs = TRY(kernels.turbo_quantize_v4(warm)); break;
    case Warm::Q8KeysPlanar4: outputs = TRY(kernels.planar_quantize_v4(warm)); break;
    case Warm::Q8KeysPlanar3: outputs = TRY(kernels.planar_quantize_v3(warm)); break;
  }
  for (const auto& out : outputs) TRY_VOID(out.eval());
  return {};
}

}  // namespace

std::optional<CodecWarmKernels> gpu_codec_kernels() {
  CodecWarmKernels k;
  k.q8_quantize = [](const mlx::Array& x) { return q8_quantize_gpu(x); };
  k.q8_dequantize = [](const mlx::Array& codes, const mlx::Array& scales, size_t n) {
    const std::vector<int32_t> shape = {static_cast<int32_t>(n)};
    return q8_dequantize_gpu(codes, scales, shape, mlx::Dtype::Bf16);
  };
  k.turbo_quantize_v4 = [](const mlx::Array& x) -> Result<std::vector<mlx::Array>> {
    auto [codes, scales] = TRY(turbo_quantize_v4_gpu(x));
    std::vector<mlx::Array> out;
    out.push_back(std::move(codes));
    out.push_back(std::move(scales));
    return out;
  };
  const auto planar = [](auto quantize) {
    return [quantize](const mlx::Array& x) -> Result<std::vector<mlx::Array>> {
      PlanarGpuCodes c = TRY(quantize(x));
      std::vector<mlx::Array> out;
      out.push_back(std::move(c.codes));
      out.push_back(std::move(c.scales));
      out.push_back(std::move(c.rotations));
      return out;
    };
  };
  k.planar_quantize_v4 = planar(planar_quantize_v4_gpu);
  k.planar_quantize_v3 = planar(planar_quantize_v3_gpu);
  return k;
}

size_t warm_rows(size_t head_dim) {
  if (head_dim == 0) return 0;
  return std::min<size_t>(128 / std::gcd(head_dim, size_t{128}), 32);
}

void precompile_kv_codec_msl(const KvQuant& kv_quant, size_t head_dim, mlx::Device device,
                             const std::optional<CodecWarmKernels>& kernels, bool rotor_qjl) {
  if (device != mlx::Device::Gpu) return;
  const std::string text = kv_quant.fmt();
  if (head_dim == 0) {
    debug("precompile_kv_codec_msl: skip — head_dim unknown (0)", {{"kv_quant", text}});
    return;
  }
  if (auto reason = cpu_hot_path_reason(kv_quant.kind(), rotor_qjl)) {
    debug("precompile_kv_codec_msl: CPU-hot-path codec — no shader to warm, skip",
          {{"kv_quant", text}, {"reason", std::string(*reason)}});
    return;
  }
  const Warm warm_kind = kind_row(kv_quant.kind()).warm;
  switch (warm_kind) {
    case Warm::Q8Keys:
    case Warm::Q8KeysTurbo4:
    case Warm::Q8KeysPlanar4:
    case Warm::Q8KeysPlanar3: break;
    case Warm::IsoRotorKeys:
      debug("precompile_kv_codec_msl: K-only iso/rotor codec — K kernel is iso/rotor MSL, not q8; lazy-compile on first "
            "prefill, skip q8 warm",
            {{"kv_quant", text}});
      return;
    case Warm::Nothing:
      debug("precompile_kv_codec_msl: codec carries no MSL — skip", {{"kv_quant", text}});
      return;
  }
  // The warm tensor's rows ("kv_heads" in the log): the fewest that make whole q8 groups.
  const size_t kv_heads = warm_rows(head_dim);
  const size_t elements = kv_heads * head_dim;
  if (elements % 128 != 0) {
    debug("precompile_kv_codec_msl: warm shape not group-aligned — skip (lazy compile on first use)",
          {{"kv_quant", text}, {"head_dim", std::to_string(head_dim)}, {"kv_heads", std::to_string(kv_heads)}});
    return;
  }
  if (!kernels) {
    debug("precompile_kv_codec_msl: no GPU codec kernels on this device — skip (the codecs run on the CPU runtime)",
          {{"kv_quant", text}});
    return;
  }

  const auto start = std::chrono::steady_clock::now();
  auto warm = mlx::ops::arith::zeros({1, 1, static_cast<int32_t>(kv_heads), static_cast<int32_t>(head_dim)},
                                     mlx::Dtype::Bf16, mlx::Device::Gpu);
  if (!warm.ok()) {
    common::log(common::LogLevel::Warn, kTarget, "precompile_kv_codec_msl: warm array alloc failed — skipping",
                {{"error", warm.error().display()}, {"kv_quant", text}});
    return;
  }
  auto k_side = warm_k_side(*kernels, warm.value(), elements);
  if (!k_side.ok()) {
    common::log(common::LogLevel::Warn, kTarget, "precompile_kv_codec_msl: q8 K-side warm failed (non-fatal)",
                {{"error", k_side.error().display()}, {"kv_quant", text}});
  }
  if (head_dim % 32 == 0) {
    auto v_side = warm_v_side(*kernels, warm_kind, warm.value());
    if (!v_side.ok()) {
      common::log(common::LogLevel::Warn, kTarget, "precompile_kv_codec_msl: V-side warm failed (non-fatal)",
                  {{"error", v_side.error().display()}, {"kv_quant", text}});
    }
  }
  const auto warm_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  common::log(common::LogLevel::Info, kTarget, "precompile_kv_codec_msl: MSL warm complete",
              {{"kv_quant", text},
               {"head_dim", std::to_string(head_dim)},
               {"kv_heads", std::to_string(kv_heads)},
               {"warm_ms", std::to_string(warm_ms.count())}});
}

}  // namespace tessel::kv_quant
