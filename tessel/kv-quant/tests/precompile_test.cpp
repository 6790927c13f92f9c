/*
 * Pins down which kernels the codec warm-up calls, in what order and on what shapes, and what it
 * logs when it finishes, skips or fails. The table-driven cases pass in recording kernels that
 * write each call down as text, so a whole warm-up can be compared with a list of strings and
 * needs no GPU kernel build. The last argument of the warm-up switches QJL on or off, and the
 * tests give it explicitly wherever they pass their own kernels. The device's own kernels appear
 * in two cases: one runs them all, the other swaps in a K-side quantizer that can't be built.
 */
#include "tessel/kv-quant/precompile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "tessel/kv-quant/codec_kernel.h"
#include "tessel/kv-quant/planarquant_gpu.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/kv-quant/turboquant_gpu.h"

namespace tessel::kv_quant {
namespace {

using Kind = KvQuant::Kind;

// Kernels that record each call with the shape they were given, and fail where asked.
struct RecordingKernels {
  // One entry per call, in call order: the kernel's name and its input shape, or for q8_dequantize
  // the element count it was passed.
  std::vector<std::string> calls;
  bool fail_k = false;

  static std::string shape_of(const mlx::Array& a) {
    std::string out;
    for (auto d : a.shape()) out += (out.empty() ? "" : "x") + std::to_string(d);
    return out;
  }

  // The lambdas hold a pointer to this recorder, so it must stay in place and outlive the returned
  // struct; each test keeps it as a local around the warm-up call.
  CodecWarmKernels kernels() {
    CodecWarmKernels k;
    k.q8_quantize = [this](const mlx::Array& a) -> Result<std::pair<mlx::Array, mlx::Array>> {
      calls.push_back("q8_quantize " + shape_of(a));
      // The call is recorded before this check, so a failing quantize still shows up in the list.
      if (fail_k) return common::fail(Error::mlx("q8 kernel build failed"));
      return std::pair{a.try_clone().value(), a.try_clone().value()};
    };
    k.q8_dequantize = [this](const mlx::Array& codes, const mlx::Array&, size_t n) -> Result<mlx::Array> {
      calls.push_back("q8_dequantize " + std::to_string(n));
      return codes.try_clone();
    };
    // The inner lambda takes its own copy of the name, because the parameter is gone by the time
    // the kernel is called.
    const auto v_kernel = [this](std::string name) {
      return [this, name](const mlx::Array& a) -> Result<std::vector<mlx::Array>> {
        calls.push_back(name + " " + shape_of(a));
        std::vector<mlx::Array> out;
        for (int i = 0; i < 3; ++i) out.push_back(a.try_clone().value());
        return out;
      };
    };
    k.turbo_quantize_v4 = v_kernel("turbo_v4");
    k.planar_quantize_v4 = v_kernel("planar_v4");
    k.planar_quantize_v3 = v_kernel("planar_v3");
    return k;
  }
};

// The expected counts fit 128 / gcd(head_dim, 128), capped at 32: for 80 that is 128 / 16 = 8
// rows, and 8 x 80 = 640 is 5 groups of 128. A head_dim of 0 gives 0 rows.
TEST(PrecompileKvCodec, WarmRowsMakeTheSmallestGroupAlignedTensor) {
  EXPECT_EQ(warm_rows(128), 1u);
  EXPECT_EQ(warm_rows(80), 8u);  // gcd 16: 640 elements
  EXPECT_EQ(warm_rows(6), 32u);  // 64 rows capped at 32: 192 elements, not aligned
  EXPECT_EQ(warm_rows(0), 0u);
}

TEST(PrecompileKvCodec, WarmsTheKSideAndTheTypesVSideKernel) {
  struct Case {
    KvQuant quant;
    size_t head_dim;
    std::vector<std::string> calls;
  };
  // The row count is the third dimension of each shape. A head_dim of 96 needs 128 / 32 = 4 rows,
  // so the tensor is 1x1x4x96 and q8_dequantize is asked for 4 x 96 = 384 elements.
  const std::vector<Case> cases = {
      {Kind::K8V4, 128, {"q8_quantize 1x1x1x128", "q8_dequantize 128", "turbo_v4 1x1x1x128"}},
      {Kind::Planar, 128, {"q8_quantize 1x1x1x128", "q8_dequantize 128", "planar_v4 1x1x1x128"}},
      {Kind::Planar3, 64, {"q8_quantize 1x1x2x64", "q8_dequantize 128", "planar_v3 1x1x2x64"}},
      {Kind::K8V8, 128, {"q8_quantize 1x1x1x128", "q8_dequantize 128"}},
      {KvQuant::mixed(8, 4, 64, 64), 128, {"q8_quantize 1x1x1x128", "q8_dequantize 128"}},
      // QJL is off unless switched on: the symmetric rotor types take the q8 K path.
      {Kind::Rotor3Sym, 128, {"q8_quantize 1x1x1x128", "q8_dequantize 128"}},
      {Kind::K8V4, 96, {"q8_quantize 1x1x4x96", "q8_dequantize 384", "turbo_v4 1x1x4x96"}},
      {Kind::PlanarK, 128, {"q8_quantize 1x1x1x128", "q8_dequantize 128"}},
      // 80 is not a multiple of 32: no type warms its V side.
      {Kind::K8V4, 80, {"q8_quantize 1x1x8x80", "q8_dequantize 640"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quant.fmt() + " head_dim " + std::to_string(c.head_dim));
    RecordingKernels rec;
    common::LogCapture logs;
    precompile_kv_codec_msl(c.quant, c.head_dim, mlx::Device::Gpu, rec.kernels(), false);
    // Comparing whole vectors checks the order too, and that no further kernel ran.
    EXPECT_EQ(rec.calls, c.calls);
    // Completion is logged once even for types that warm the K side alone.
    EXPECT_EQ(logs.find("precompile_kv_codec_msl: MSL warm complete").size(), 1u);
  }
}

TEST(PrecompileKvCodec, SkipsWithTheReason) {
  struct Case {
    KvQuant quant;
    size_t head_dim;
    const char* message;
  };
  // The last two widths hit the cap of 32 rows: 32 x 6 = 192 and 32 x 1 = 32 elements, neither a
  // multiple of 128.
  const std::vector<Case> cases = {
      {Kind::K8V4, 0, "precompile_kv_codec_msl: skip — head_dim unknown (0)"},
      {Kind::None, 128, "precompile_kv_codec_msl: codec carries no MSL — skip"},
      {Kind::Rotor3, 128, "precompile_kv_codec_msl: CPU-hot-path codec — no shader to warm, skip"},
      {Kind::Iso4, 128, "precompile_kv_codec_msl: CPU-hot-path codec — no shader to warm, skip"},
      {Kind::IsoKOnly3, 128, "precompile_kv_codec_msl: K-only iso/rotor codec"},
      {Kind::K8V4, 6, "precompile_kv_codec_msl: warm shape not group-aligned"},
      {Kind::K8V4, 1, "precompile_kv_codec_msl: warm shape not group-aligned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RecordingKernels rec;
    common::LogCapture logs;
    // Lets events down to Debug through, so a skip logged below Info is captured as well.
    common::set_min_log_level(common::LogLevel::Debug);
    precompile_kv_codec_msl(c.quant, c.head_dim, mlx::Device::Gpu, rec.kernels(), false);
    EXPECT_TRUE(rec.calls.empty());
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // and the rest of the message is free to vary.
    EXPECT_EQ(events[0].message.rfind(c.message, 0), 0u) << events[0].message;
    EXPECT_EQ(events[0].target, "tessel_kv_quant::precompile");
  }
}

// Unlike the skips above, a CPU device leaves no log line at all, even at Debug level.
TEST(PrecompileKvCodec, CpuDeviceDoesNothing) {
  RecordingKernels rec;
  common::LogCapture logs;
  common::set_min_log_level(common::LogLevel::Debug);
  precompile_kv_codec_msl(Kind::K8V4, 128, mlx::Device::Cpu, rec.kernels(), false);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(logs.events().empty());
  common::set_min_log_level(common::LogLevel::Info);
}

TEST(PrecompileKvCodec, TheRotorResidualSwitchMovesTheRotorTypesToTheCpu) {
  struct Case {
    Kind kind;
    const char* reason_start;
  };
  // With the switch off, Rotor3Sym takes the q8 path in the table above; with it on, no kernel may
  // be called.
  const Case cases[] = {{Kind::Rotor3Sym, "RotorQuant (Clifford Cl(3,0)) symmetric with QJL enabled"},
                        {Kind::RotorKOnly4, "RotorQuant (Clifford Cl(3,0)) K-only with QJL enabled"}};
  for (const Case& c : cases) {
    RecordingKernels rec;
    common::LogCapture logs;
    common::set_min_log_level(common::LogLevel::Debug);
    precompile_kv_codec_msl(c.kind, 128, mlx::Device::Gpu, rec.kernels(), true);
    EXPECT_TRUE(rec.calls.empty());
    const auto events = logs.find("CPU-hot-path codec");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("reason")->rfind(c.reason_start, 0), 0u);
    common::set_min_log_level(common::LogLevel::Info);
  }
}

// The device's own kernels: the warm-up builds the q8 pair and the type's V encoder, so the first
// request finds them built.
TEST(PrecompileKvCodec, WarmsThisDevicesKernels) {
  for (Kind kind : {Kind::K8V4, Kind::Planar, Kind::Planar3}) {
    SCOPED_TRACE(KvQuant(kind).fmt());
    common::LogCapture logs;
    precompile_kv_codec_msl(kind, 128, mlx::Device::Gpu);
    EXPECT_TRUE(logs.find("failed").empty());
    const auto done = logs.find("precompile_kv_codec_msl: MSL warm complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(*done[0].field("kv_heads"), "1");
    EXPECT_EQ(*done[0].field("head_dim"), "128");
  }
  EXPECT_TRUE(q8_quant_kernel());
  EXPECT_TRUE(pq4_quant_kernel());
  EXPECT_TRUE(pq3_quant_kernel());
  EXPECT_TRUE(tq4_quant_kernel());
}

// A kernel whose build fails during the warm-up keeps the failure: its first real use reports
// the same kernel-init error.
TEST(PrecompileKvCodec, AKernelThatFailsToBuildFailsAlikeAtItsFirstUse) {
  // Static storage lets the captureless lambda below name this object; an ordinary local would
  // have to be captured.
  static CodecKernel broken("q8_quantize", "tessel_warm_missing_quantize", "", "/* body */", {"inp"},
                            {"codes", "scales"}, std::nullopt);
  CodecWarmKernels kernels = *gpu_codec_kernels();
  kernels.q8_quantize = [](const mlx::Array&) -> Result<std::pair<mlx::Array, mlx::Array>> {
    // TRY hands the build error back to the warm-up. Were the build to succeed, the "unreachable"
    // text would come back instead and the comparison below would fail.
    const mlx::MetalKernel* k = TRY(broken.get());
    (void)k;
    return common::fail(Error::mlx("unreachable"));
  };
  common::LogCapture logs;
  precompile_kv_codec_msl(Kind::K8V4, 128, mlx::Device::Gpu, kernels, false);
  const auto warn = logs.find("q8 K-side warm failed (non-fatal)");
  ASSERT_EQ(warn.size(), 1u);
  auto first_use = broken.get();
  ASSERT_FALSE(first_use);
  EXPECT_EQ(*warn[0].field("error"), first_use.error().display());
  EXPECT_NE(first_use.error().display().find("q8_quantize kernel init: "), std::string::npos);
}

// Without codes from the quantizer there is nothing to dequantize, so that call drops out of the
// list, while the V encoder still runs and completion is still logged.
TEST(PrecompileKvCodec, AFailedKSideStillWarmsTheVSide) {
  RecordingKernels rec;
  rec.fail_k = true;
  common::LogCapture logs;
  precompile_kv_codec_msl(Kind::K8V4, 128, mlx::Device::Gpu, rec.kernels(), false);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"q8_quantize 1x1x1x128", "turbo_v4 1x1x1x128"}));
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "q8 K-side warm failed (non-fatal)"));
  EXPECT_EQ(logs.find("MSL warm complete").size(), 1u);
}

}  // namespace
}  // namespace tessel::kv_quant
