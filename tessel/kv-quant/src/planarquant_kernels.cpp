// The planar kernels: their headers and bodies, the CPU implementations behind their names and
// the wrappers.

#include <cstring>
#include <stdexcept>
#include <string>

#include "kernel_buffers.h"
#include "planar_tables.h"
#include "tessel/kv-quant/codec_kernel.h"
#include "tessel/kv-quant/planarquant.h"
#include "tessel/kv-quant/planarquant_gpu.h"
#include "tessel/kv-quant/turboquant.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Dtype;

namespace {

// One width's names and texts.
struct Width {
  int bits;
  const char* quantize_fn;    // "planar_quantize_v4_gpu"
  const char* dequantize_fn;  // "planar_dequantize_v4_gpu"
};

constexpr Width kV4{4, "planar_quantize_v4_gpu", "planar_dequantize_v4_gpu"};
constexpr Width kV3{3, "planar_quantize_v3_gpu", "planar_dequantize_v3_gpu"};

std::string rotation_table_text(const char* name) {
  const auto& rot = planar_rotation_codebook();
  std::string out = "constant float " + std::string(name) + "[" + std::to_string(rot.size()) + "][4] = {\n";
  for (size_t k = 0; k < rot.size(); ++k) {
    out += "    {";
    for (size_t j = 0; j < 4; ++j) out += (j ? ", " : "") + float_bits_literal(rot[k][j]);
    out += k + 1 < rot.size() ? "},\n" : "}\n";
  }
  return out + "};\n";
}

// Pair p's code words and bits (3-bit groups hold ten codes a word, 4-bit eight), its rotation
// nibble, the search from 1.0e38 with the shared boundary rule.
constexpr const char* kQuantizeBody = R"(
    uint pair_id = thread_position_in_grid.x;
    uint group_id = pair_id / PAIRS_PER_GROUP_C;
    uint pair_in_g = pair_id % PAIRS_PER_GROUP_C;
    float a = inp[2 * pair_id];
    float b = inp[2 * pair_id + 1];
    float best_err = 1.0e38f;
    uint best_rot = 0;
    float best_scale = 0.0f;
    uint best_ia = 0, best_ib = 0;
    for (uint k = 0; k < 16; ++k) {
        float c = ROT_CB[k][0], neg_s = ROT_CB[k][1], sv = ROT_CB[k][2], c2 = ROT_CB[k][3];
        float ya = fma(c, a, neg_s * b);
        float yb = fma(sv, a, c2 * b);
        float abs_max = fmax(fabs(ya), fabs(yb));
        float scale = abs_max > 0.0f ? abs_max / CB_MAX : 0.0f;
        float inv_s = scale > 0.0f ? 1.0f / scale : 0.0f;
        uint ia = 0, ib = 0;
        for (uint j = 0; j < 15; ++j) {
            ia += (ya * inv_s) > BOUNDARIES[j] ? 1u : 0u;
            ib += (yb * inv_s) > BOUNDARIES[j] ? 1u : 0u;
        }
        float err = fmax(fabs(ya - CB[ia] * scale), fabs(yb - CB[ib] * scale));
        if (err < best_err) {
            best_err = err; best_rot = k; best_scale = scale; best_ia = ia; best_ib = ib;
        }
    }
    scales[pair_id] = best_scale;
    atomic_fetch_or_explicit((device atomic_uint*)&rot32[group_id * 2 + pair_in_g / 8],
                             (best_rot & 0xFu) << (4 * (pair_in_g % 8)), memory_order_relaxed);
    uint elem_a = 2 * pair_in_g, elem_b = elem_a + 1;
    atomic_fetch_or_explicit((device atomic_uint*)&codes[group_id * 4 + elem_a / 8],
                             (best_ia & 0xFu) << (4 * (elem_a % 8)), memory_order_relaxed);
    atomic_fetch_or_explicit((device atomic_uint*)&codes[group_id * 4 + elem_b / 8],
                             (best_ib & 0xFu) << (4 * (elem_b % 8)), memory_order_relaxed);
)";

constexpr const char* kDequantizeBody = R"(
    uint pair_id = thread_position_in_grid.x;
    uint group_id = pair_id / PAIRS_PER_GROUP_C;
    uint pair_in_g = pair_id % PAIRS_PER_GROUP_C;
    uint rot_idx = (rot32[group_id * 2 + pair_in_g / 8] >> (4 * (pair_in_g % 8))) & 0xFu;
    uint elem_a = 2 * pair_in_g, elem_b = elem_a + 1;
    uint idx_a = (codes[group_id * 4 + elem_a / 8] >> (4 * (elem_a % 8))) & 0xFu;
    uint idx_b = (codes[group_id * 4 + elem_b / 8] >> (4 * (elem_b % 8))) & 0xFu;
    float scale = scales[pair_id];
    float ya = CB[idx_a] * scale;
    float yb = CB[idx_b] * scale;
    float c = ROT_CB[rot_idx][0], neg_s = ROT_CB[rot_idx][1], sv = ROT_CB[rot_idx][2], c2 = ROT_CB[rot_idx][3];
    out[2 * pair_id] = fma(c, ya, sv * yb);
    out[2 * pair_id + 1] = fma(neg_s, ya, c2 * yb);
)";

// The 3-bit bodies: the same with the 3-bit tables and ten codes a word.
std::string v3_body(std::string body) {
  const std::pair<const char*, const char*> renames[] = {
      {"ROT_CB[", "ROT_CB3["},          {"CB[", "CB3["},
      {"BOUNDARIES[", "BOUNDARIES3["},  {"CB_MAX", "CB_MAX_3"},
      {"PAIRS_PER_GROUP_C", "PAIRS_PER_GROUP_C3"},
      {"j < 15", "j < 7"},              {"0xFu) << (4 * (elem_a % 8))", "0x7u) << (3 * (elem_a % 10))"},
      {"0xFu) << (4 * (elem_b % 8))", "0x7u) << (3 * (elem_b % 10))"},
      {"elem_a / 8]", "elem_a / 10]"},  {"elem_b / 8]", "elem_b / 10]"},
      {">> (4 * (elem_a % 8))) & 0xFu", ">> (3 * (elem_a % 10))) & 0x7u"},
      {">> (4 * (elem_b % 8))) & 0xFu", ">> (3 * (elem_b % 10))) & 0x7u"},
  };
  for (const auto& [from, to] : renames) {
    const std::string f(from), t(to);
    for (size_t at = body.find(f); at != std::string::npos; at = body.find(f, at + t.size())) body.replace(at, f.size(), t);
  }
  return body;
}

// grid (n / 2) threads in thread groups of one: a pair each, searched a group of 16 at a time.
int64_t pair_groups(const mlx::KernelLaunch& launch) {
  const int64_t pairs = kernel_groups(launch, 1);
  if (pairs % kPlanarPairsPerGroup != 0)
    throw std::runtime_error("planar kernel: " + std::to_string(pairs) + " pairs are not whole groups of 16");
  return pairs / kPlanarPairsPerGroup;
}

void run_quantize(int bits, const mlx::KernelLaunch& launch) {
  const int64_t groups = pair_groups(launch);
  const float* in = input_of<float>(launch, 0, Dtype::F32, groups * kPlanarGroupSize);
  auto* codes = output_of<uint32_t>(launch, 0, Dtype::U32, groups * 4);
  auto* scales = output_of<float>(launch, 1, Dtype::F32, groups * kPlanarPairsPerGroup);
  auto* rotations = output_of<uint32_t>(launch, 2, Dtype::U32, groups * 2);
  const planar_math::Tables& tables = planar_tables(static_cast<uint8_t>(bits));
  launch.parallel_for(groups, 64, [&](int64_t begin, int64_t end) {
    for (int64_t g = begin; g < end; ++g)
      planar_math::encode_group(tables, planar_math::Search::FromKernelLimit, in + g * kPlanarGroupSize, codes + g * 4,
                                scales + g * kPlanarPairsPerGroup, rotations + g * 2);
  });
}

void run_dequantize(int bits, const mlx::KernelLaunch& launch) {
  const int64_t groups = pair_groups(launch);
  const auto* codes = input_of<uint32_t>(launch, 0, Dtype::U32, groups * 4);
  const auto* scales = input_of<float>(launch, 1, Dtype::F32, groups * kPlanarPairsPerGroup);
  const auto* rotations = input_of<uint32_t>(launch, 2, Dtype::U32, groups * 2);
  auto* out = output_of<float>(launch, 0, Dtype::F32, groups * kPlanarGroupSize);
  const planar_math::Tables& tables = planar_tables(static_cast<uint8_t>(bits));
  launch.parallel_for(groups, 256, [&](int64_t begin, int64_t end) {
    for (int64_t g = begin; g < end; ++g)
      planar_math::decode_group(tables, codes + g * 4, scales + g * kPlanarPairsPerGroup, rotations + g * 2,
                                out + g * kPlanarGroupSize);
  });
}

mlx::KernelImplementation quantize_implementation(int bits) {
  return {{"inp"}, {"codes", "scales", "rot32"}, [bits](const mlx::KernelLaunch& l) { run_quantize(bits, l); }};
}

mlx::KernelImplementation dequantize_implementation(int bits) {
  return {{"codes", "scales", "rot32"}, {"out"}, [bits](const mlx::KernelLaunch& l) { run_dequantize(bits, l); }};
}

CodecKernel& slot(int bits, bool quantize) {
  static CodecKernel q4("pq4_quantize", "tessel_pq4_quantize", planar_kernel_header(), kQuantizeBody, {"inp"},
                        {"codes", "scales", "rot32"}, quantize_implementation(4));
  static CodecKernel d4("pq4_dequantize", "tessel_pq4_dequantize", planar_kernel_header(), kDequantizeBody,
                        {"codes", "scales", "rot32"}, {"out"}, dequantize_implementation(4));
  static CodecKernel q3("pq3_quantize", "tessel_pq3_quantize", planar_kernel_header_v3(), v3_body(kQuantizeBody),
                        {"inp"}, {"codes", "scales", "rot32"}, quantize_implementation(3));
  static CodecKernel d3("pq3_dequantize", "tessel_pq3_dequantize", planar_kernel_header_v3(),
                        v3_body(kDequantizeBody), {"codes", "scales", "rot32"}, {"out"}, dequantize_implementation(3));
  if (bits == 4) return quantize ? q4 : d4;
  return quantize ? q3 : d3;
}

Result<PlanarGpuCodes> quantize(const Width& width, const Array& x) {
  const int64_t n = element_count(x);
  if (n % kPlanarGroupSize != 0)
    return common::fail(Error::quant(std::string(width.quantize_fn) + ": total elements " + std::to_string(n) +
                                     " not a multiple of GROUP_SIZE=" + std::to_string(kPlanarGroupSize)));
  const Array input = TRY(flat_f32(x, n));
  const mlx::MetalKernel* kernel = TRY(slot(width.bits, true).get());
  KernelCall call;
  call.inputs = {&input};
  call.outputs = {{{static_cast<int32_t>(n / 8)}, Dtype::U32},
                  {{static_cast<int32_t>(n / 2)}, Dtype::F32},
                  {{static_cast<int32_t>(n / 16)}, Dtype::U32}};
  // No init value: the implementation writes every word of every output whole (a GPU shader
  // ORs its bits into zeroed words instead), and zero-filled outputs are fresh pages whose first
  // writes fault, which made the launch several times slower than the encode itself.
  call.grid = {static_cast<int32_t>(n / 2), 1, 1};
  call.thread_group = {1, 1};
  std::vector<Array> out = TRY(run_kernel(*kernel, call));
  if (out.size() < 3) return common::fail(Error::mlx(std::string(width.quantize_fn) + ": expected 3 outputs"));
  return PlanarGpuCodes{std::move(out[0]), std::move(out[1]), std::move(out[2])};
}

Result<Array> dequantize(const Width& width, const Array& codes, const Array& scales, const Array& rotations,
                         const std::array<int32_t, 4>& shape) {
  const int64_t pairs = element_count(scales);
  int64_t product = 1;
  for (int32_t d : shape) product *= d;
  if (product != 2 * pairs)
    return common::fail(Error::quant(std::string(width.dequantize_fn) + ": shape product " + std::to_string(product) +
                                     " != " + std::to_string(2 * pairs)));
  const Array flat_codes = TRY(codes.reshape({static_cast<int32_t>(pairs / 16 * 4)}, mlx::Device::Gpu));
  const Array flat_scales = TRY(scales.reshape({static_cast<int32_t>(pairs)}, mlx::Device::Gpu));
  const Array flat_rotations = TRY(rotations.reshape({static_cast<int32_t>(pairs / 16 * 2)}, mlx::Device::Gpu));
  const mlx::MetalKernel* kernel = TRY(slot(width.bits, false).get());
  KernelCall call;
  call.inputs = {&flat_codes, &flat_scales, &flat_rotations};
  call.outputs = {{{static_cast<int32_t>(2 * pairs)}, Dtype::F32}};
  call.grid = {static_cast<int32_t>(pairs), 1, 1};
  call.thread_group = {1, 1};
  std::vector<Array> out = TRY(run_kernel(*kernel, call));
  if (out.empty()) return common::fail(Error::mlx(std::string(width.dequantize_fn) + ": expected 1 output"));
  return out[0].reshape(std::vector<int32_t>(shape.begin(), shape.end()), mlx::Device::Gpu);
}

}  // namespace

const std::string& planar_kernel_header() {
  static const std::string header = [] {
    const auto cb = turbo_codebook(4);
    const auto boundaries = turbo_boundaries(cb);
    return "\n// The 16 Givens rotations at theta_k = k*pi/16, generated from planar_rotation_codebook:\n"
           "// bit-exact with the CPU path. Each entry is [cos t, -sin t, sin t, cos t], the 2x2 rotation\n"
           "// matrix in row-major order.\n" +
           rotation_table_text("ROT_CB") +
           "\n// The 4-bit Lloyd-Max codebook of a standard normal (16 entries, shared with the turbo codec),\n"
           "// computed by Lloyd's algorithm with sigma 1.0 and 100 iterations.\n"
           "// Values are scaled per pair by scale = max(|y0|, |y1|) / CB_MAX.\n" +
           float_table_text("CB", cb) + "\n// 15 midpoint decision boundaries.\n" +
           float_table_text("BOUNDARIES", boundaries) + "\nconstant float CB_MAX = " +
           float_bits_literal(planar_tables(4).cb_max) + ";\nconstant uint  PAIRS_PER_GROUP_C = 16u;\n";
  }();
  return header;
}

const std::string& planar_kernel_header_v3() {
  static const std::string header = [] {
    const auto cb = turbo_codebook(3);
    const auto boundaries = turbo_boundaries(cb);
    return "\n// The same 16 Givens rotations as the 4-bit header (theta_k = k*pi/16, bit-exact with the CPU path).\n" +
           rotation_table_text("ROT_CB3") + "\n// The 3-bit Lloyd-Max codebook of a standard normal (8 entries).\n" +
           float_table_text("CB3", cb) + "\n// 7 midpoint decision boundaries for 3-bit codebook.\n" +
           float_table_text("BOUNDARIES3", boundaries) + "\nconstant float CB_MAX_3 = " +
           float_bits_literal(planar_tables(3).cb_max) + ";\nconstant uint  PAIRS_PER_GROUP_C3 = 16u;\n";
  }();
  return header;
}

Result<const mlx::MetalKernel*> pq4_quant_kernel() { return slot(4, true).get(); }
Result<const mlx::MetalKernel*> pq4_dequant_kernel() { return slot(4, false).get(); }
Result<const mlx::MetalKernel*> pq3_quant_kernel() { return slot(3, true).get(); }
Result<const mlx::MetalKernel*> pq3_dequant_kernel() { return slot(3, false).get(); }

Result<PlanarGpuCodes> planar_quantize_v4_gpu(const Array& x) { return quantize(kV4, x); }
Result<PlanarGpuCodes> planar_quantize_v3_gpu(const Array& x) { return quantize(kV3, x); }

Result<Array> planar_dequantize_v4_gpu(const Array& codes, const Array& scales, const Array& rotations,
                                       const std::array<int32_t, 4>& shape) {
  return dequantize(kV4, codes, scales, rotations, shape);
}

Result<Array> planar_dequantize_v3_gpu(const Array& codes, const Array& scales, const Array& rotations,
                                       const std::array<int32_t, 4>& shape) {
  return dequantize(kV3, codes, scales, rotations, shape);
}

}  // namespace tessel::kv_quant
