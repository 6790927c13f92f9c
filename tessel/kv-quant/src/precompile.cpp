#include "tessel/kv-quant/precompile.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/kv-quant/planarquant_gpu.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/switches.h"
#include "tessel/kv-quant/turboquant_gpu.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {
namespace {

constexpr const char* kTarget = "tessel_kv_quant::precompile";

using Kind = KvQuant::Kind;

enum class WarmClass : uint8_t { Q8KPath, CpuHotPath, KOnlyIsoRotor, NoCodec };
enum class VSide : uint8_t { None, TurboV4, PlanarV4, PlanarV3 };

constexpr std::string_view kRotorReason =
    "RotorQuant (Clifford Cl(3,0)) encode + dequant run on CPU on the default hot path (the bf16 decode seed shadows "
    "the GPU branch); the GPU fused-QK encoder is opt-in (TESSEL_FUSED_QK)";
constexpr std::string_view kIsoReason =
    "IsoQuant (quaternion SO(4)) V-only: a GPU iso encode/dequant branch exists but is shadowed by the bf16 decode "
    "seed; prefill V-encode runs on CPU";
constexpr std::string_view kRotorKQjlReason =
    "RotorQuant (Clifford Cl(3,0)) K-only with QJL enabled (rotor_qjl_enabled): the QJL residual forces the K append "
    "onto CPU every decode step; disable QJL (--rotor-qjl off) to route the rotor K encode through the Metal kernel";
constexpr std::string_view kRotorSymQjlReason =
    "RotorQuant (Clifford Cl(3,0)) symmetric with QJL enabled (rotor_qjl_enabled): the QJL residual forces K and V "
    "onto the CPU encode + dequant path every decode step; disable QJL (--rotor-qjl off) to route both axes through "
    "the Metal flash-decode kernel";

struct Classified {
  WarmClass warm = WarmClass::Q8KPath;
  std::string_view reason;  // CpuHotPath only
  VSide v_side = VSide::None;
};

Classified classify(Kind kind, bool rotor_qjl) {
  switch (kind) {
    case Kind::K8V4:
    case Kind::RotKTq4V: return {WarmClass::Q8KPath, {}, VSide::TurboV4};
    case Kind::Planar: return {WarmClass::Q8KPath, {}, VSide::PlanarV4};
    case Kind::Planar3: return {WarmClass::Q8KPath, {}, VSide::PlanarV3};
    case Kind::K8V8:
    case Kind::PlanarK:
    case Kind::Mixed:
    case Kind::RotK:
    case Kind::K8VTurbo2:
    case Kind::K8VTurbo3:
    case Kind::K8VTurbo2Tcq:
    case Kind::K8VTurbo3Tcq:
    case Kind::TurboSym3:
    case Kind::TurboSym4:
    case Kind::Iso3Sym:
    case Kind::Iso4Sym: return {WarmClass::Q8KPath, {}, VSide::None};
    case Kind::Rotor3Sym:
    case Kind::Rotor4Sym:
      if (rotor_qjl) return {WarmClass::CpuHotPath, kRotorSymQjlReason, VSide::None};
      return {WarmClass::Q8KPath, {}, VSide::None};
    case Kind::Rotor3:
    case Kind::Rotor4:
    case Kind::RotorK3Asym:
    case Kind::RotorK4Asym: return {WarmClass::CpuHotPath, kRotorReason, VSide::None};
    case Kind::Iso3:
    case Kind::Iso4: return {WarmClass::CpuHotPath, kIsoReason, VSide::None};
    case Kind::RotorKOnly3:
    case Kind::RotorKOnly4:
      if (rotor_qjl) return {WarmClass::CpuHotPath, kRotorKQjlReason, VSide::None};
      return {WarmClass::KOnlyIsoRotor, {}, VSide::None};
    case Kind::IsoKOnly3:
    case Kind::IsoKOnly4: return {WarmClass::KOnlyIsoRotor, {}, VSide::None};
    case Kind::None: return {WarmClass::NoCodec, {}, VSide::None};
  }
  return {WarmClass::NoCodec, {}, VSide::None};
}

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

Result<void> warm_v_side(const CodecWarmKernels& kernels, VSide side, const mlx::Array& warm) {
  std::vector<mlx::Array> outputs;
  switch (side) {
    case VSide::None: return {};
    case VSide::TurboV4: outputs = TRY(kernels.turbo_quantize_v4(warm)); break;
    case VSide::PlanarV4: outputs = TRY(kernels.planar_quantize_v4(warm)); break;
    case VSide::PlanarV3: outputs = TRY(kernels.planar_quantize_v3(warm)); break;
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
  const Classified classified = classify(kv_quant.kind(), rotor_qjl);
  switch (classified.warm) {
    case WarmClass::Q8KPath: break;
    case WarmClass::CpuHotPath:
      debug("precompile_kv_codec_msl: CPU-hot-path codec — no shader to warm, skip",
            {{"kv_quant", text}, {"reason", std::string(classified.reason)}});
      return;
    case WarmClass::KOnlyIsoRotor:
      debug("precompile_kv_codec_msl: K-only iso/rotor codec — K kernel is iso/rotor MSL, not q8; lazy-compile on first "
            "prefill, skip q8 warm",
            {{"kv_quant", text}});
      return;
    case WarmClass::NoCodec:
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
    auto v_side = warm_v_side(*kernels, classified.v_side, warm.value());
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
