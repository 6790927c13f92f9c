// The iso kernels: headers, bodies, the CPU implementations behind their names and the wrappers.

#include <cmath>
#include <limits>
#include <string>

#include "codec_math.h"
#include "kernel_buffers.h"
#include "tessel/kv-quant/codec_kernel.h"
#include "tessel/kv-quant/isoquant_gpu.h"
#include "tessel/kv-quant/turboquant.h"
#include "common/log.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Dtype;

namespace {

// One width's names and texts.
struct Width {
  int bits;
  const char* prefix;       // "ISO3"
  const char* encode_fn;    // "iso_quantize_v3_gpu"
  const char* readback_fn;  // "iso3_gpu_outputs_to_cpu"
  const char* group_name;   // "ISO3_GROUP_SIZE"
  // How many whole codes fit in 32 bits: 10 of 3 bits use 30, 8 of 4 bits use all 32. A group has
  // only four elements, so its codes fit in one word at both widths.
  int values_per_word;
};

constexpr Width kIso3{3, "ISO3", "iso_quantize_v3_gpu", "iso3_gpu_outputs_to_cpu", "ISO3_GROUP_SIZE", 10};
constexpr Width kIso4{4, "ISO4", "iso_quantize_v4_gpu", "iso4_gpu_outputs_to_cpu", "ISO4_GROUP_SIZE", 8};

std::string constant_float(const std::string& name, float value) {
  return "constant float " + name + " = " + float_bits_literal(value) + ";\n";
}

std::string constant_uint(const std::string& name, int value) {
  return "constant uint  " + name + " = " + std::to_string(value) + "u;\n";
}

// The constants come from the same functions the CPU code calls, so shader and CPU share one set
// of numbers. The names built here are used by the kernel bodies: quantize_body() through its P_
// placeholder, kDequantizeBody spelled out with ISO3_. Renaming one means changing both.
std::string header_text(const Width& w) {
  const std::string p = w.prefix;
  const auto& q = iso_fixed_quat();
  const std::span<const float> cb = iso_codebook(static_cast<uint8_t>(w.bits));
  const std::vector<float> bounds = turbo_boundaries(cb);
  const float cb_max = codec::abs_max(cb.data(), static_cast<int64_t>(cb.size()));
  std::string out = "\n// The fixed unit quaternion q_L (golden-ratio construction), as bit patterns of the CPU codec.\n";
  out += constant_float(p + "_QW", q[0]) + constant_float(p + "_QX", q[1]) + constant_float(p + "_QY", q[2]) +
         constant_float(p + "_QZ", q[3]);
  out += "\n// The conjugate's vector part, for the inverse rotation (its scalar part is " + p + "_QW).\n";
  out += constant_float(p + "_CX", -q[1]) + constant_float(p + "_CY", -q[2]) + constant_float(p + "_CZ", -q[3]);
  out += "\n// The Lloyd-Max codebook of a standard normal, ascending.\n" + float_table_text((p + "_CB").c_str(), cb);
  out += "\n// Decision boundaries: the midpoints of neighbouring levels.\n" +
         float_table_text((p + "_BOUNDS").c_str(), bounds);
  out += "\n// The largest level magnitude: scale = group absmax / CB_MAX.\n" + constant_float(p + "_CB_MAX", cb_max);
  out += "\n// Elements per group, values per 32-bit word, words per group.\n";
  out += constant_uint(p + "_GS", 4) + constant_uint(p + "_VPW", w.values_per_word) + constant_uint(p + "_WPG", 1);
  return out;
}

// One thread handles one group: with 32 groups per vector, gid 70 is group 6 of vector 2. Each
// thread sums its whole vector again for the norm. The index is the number of boundaries strictly
// below the scaled value, so a value equal to a boundary takes the lower level. The codes are ORed
// in, which relies on codes_out starting at zero.
std::string quantize_body(const Width& w) {
  std::string body = R"(
    uint gid = thread_position_in_grid.x;
    uint ng = n_groups[0];
    uint token = gid / ng;
    uint grp = gid % ng;
    uint hd = ng * 4;
    float norm2 = 0.0f;
    for (uint i = 0; i < hd; ++i) { float x = inp[token * hd + i]; norm2 += x * x; }
    float norm = sqrt(norm2);
    if (norm < 1e-8f) norm = 1e-8f;
    norms_out[gid] = norm;
    float v0 = inp[token * hd + grp * 4 + 0] / norm;
    float v1 = inp[token * hd + grp * 4 + 1] / norm;
    float v2 = inp[token * hd + grp * 4 + 2] / norm;
    float v3 = inp[token * hd + grp * 4 + 3] / norm;
    float r[4];
    r[0] = P_QW * v0 - P_QX * v1 - P_QY * v2 - P_QZ * v3;
    r[1] = P_QW * v1 + P_QX * v0 + P_QY * v3 - P_QZ * v2;
    r[2] = P_QW * v2 - P_QX * v3 + P_QY * v0 + P_QZ * v1;
    r[3] = P_QW * v3 + P_QX * v2 - P_QY * v1 + P_QZ * v0;
    float abs_max = max(max(fabs(r[0]), fabs(r[1])), max(fabs(r[2]), fabs(r[3])));
    float scale = abs_max < 1e-12f ? 1e-12f : abs_max / P_CB_MAX;
    scales_out[gid] = scale;
    for (uint e = 0; e < 4; ++e) {
        float t = scale > 0.0f ? r[e] / scale : 0.0f;
        uint idx = 0;
        for (uint b = 0; b < NBOUNDS; ++b) idx += t > P_BOUNDS[b] ? 1u : 0u;
        uint shift = (e % P_VPW) * BITS;
        atomic_fetch_or_explicit((device atomic_uint*)&codes_out[gid * P_WPG + e / P_VPW],
                                 (idx & MASK) << shift, memory_order_relaxed);
    }
)";
  const std::string p = w.prefix;
  // At 3 bits NBOUNDS, BITS and MASK become 7u, 3u and 7u; at 4 bits 15u, 4u and 15u. The search
  // is for plain substrings, not whole words, so a new identifier in the body that contains one of
  // these strings would be rewritten too.
  const std::pair<std::string, std::string> renames[] = {
      {"P_", p + "_"},
      {"NBOUNDS", std::to_string((1 << w.bits) - 1) + "u"},
      {"BITS", std::to_string(w.bits) + "u"},
      {"MASK", std::to_string((1 << w.bits) - 1) + "u"}};
  for (const auto& [from, to] : renames)
    for (size_t at = body.find(from); at != std::string::npos; at = body.find(from, at + to.size()))
      body.replace(at, from.size(), to);
  return body;
}

// The text is fixed to 3 bits and goes to the kernel without renaming. It multiplies by the
// conjugate from the left, using _QW with _CX, _CY and _CZ. The output place token * hd + grp * 4
// equals gid * 4, since hd is ng * 4.
constexpr const char* kDequantizeBody = R"(
    uint gid = thread_position_in_grid.x;
    uint ng = n_groups[0];
    uint token = gid / ng;
    uint grp = gid % ng;
    uint hd = ng * 4;
    float scale = scales_in[gid];
    float norm = norms_in[gid];
    float r[4];
    for (uint e = 0; e < 4; ++e) {
        uint idx = (codes_in[gid * ISO3_WPG + e / ISO3_VPW] >> ((e % ISO3_VPW) * 3u)) & 7u;
        r[e] = ISO3_CB[idx] * scale;
    }
    float v0 = ISO3_QW * r[0] - ISO3_CX * r[1] - ISO3_CY * r[2] - ISO3_CZ * r[3];
    float v1 = ISO3_QW * r[1] + ISO3_CX * r[0] + ISO3_CY * r[3] - ISO3_CZ * r[2];
    float v2 = ISO3_QW * r[2] - ISO3_CX * r[3] + ISO3_CY * r[0] + ISO3_CZ * r[1];
    float v3 = ISO3_QW * r[3] + ISO3_CX * r[2] - ISO3_CY * r[1] + ISO3_CZ * r[0];
    out[token * hd + grp * 4 + 0] = v0 * norm;
    out[token * hd + grp * 4 + 1] = v1 * norm;
    out[token * hd + grp * 4 + 2] = v2 * norm;
    out[token * hd + grp * 4 + 3] = v3 * norm;
)";

// Eight groups side by side: the lanes of one vector register.
using Lanes = float __attribute__((vector_size(32)));
using LaneInts = int32_t __attribute__((vector_size(32)));
// Must match the vector types above: 32 bytes hold eight 4-byte lanes.
constexpr int kLanes = 8;

// The kernel's arithmetic over whole vectors, eight groups at a time with the same operations in
// the same order per lane: each vector's norm once (the shader recomputes it per group with the
// same summation order, so the bits agree).
template <int Bits>
void quantize_vectors(const float* in, int64_t begin, int64_t end, uint32_t ng, uint32_t* codes, float* scales,
                      float* norms) {
  // Eight levels have 7 boundaries and sixteen have 15. The copy below does not check the length,
  // so turbo_boundaries() must return exactly this many.
  constexpr int kBounds = (1 << Bits) - 1;
  const std::span<const float> cb = iso_codebook(Bits);
  const std::vector<float> bound_list = turbo_boundaries(cb);
  float bounds[kBounds];
  std::copy(bound_list.begin(), bound_list.end(), bounds);
  const float cb_max = codec::abs_max(cb.data(), static_cast<int64_t>(cb.size()));
  const std::array<float, 4>& q = iso_fixed_quat();
  const int64_t hd = int64_t{ng} * 4;
  for (int64_t t = begin; t < end; ++t) {
    const float* x = in + t * hd;
    float norm2 = 0.0f;
    for (int64_t i = 0; i < hd; ++i) norm2 += x[i] * x[i];
    float norm = std::sqrt(norm2);
    if (norm < 1e-8f) norm = 1e-8f;
    // With ng = 10 the first pass takes 8 groups and the second the remaining 2.
    for (uint32_t g0 = 0; g0 < ng; g0 += kLanes) {
      const int lanes = static_cast<int>(std::min<uint32_t>(kLanes, ng - g0));
      // The layout is turned around: v[k] holds component k of up to eight groups. Unused lanes
      // stay zero, pass through the arithmetic with the floor scale and are not copied out.
      Lanes v[4] = {};
      for (int l = 0; l < lanes; ++l)
        for (int k = 0; k < 4; ++k) v[k][l] = x[4 * (g0 + l) + k];
      for (Lanes& c : v) c = c / norm;
      Lanes r[4];
      // The same product as hamilton(q, v), written out because that function takes four floats,
      // not four vectors. Keep the order of the terms, since float sums depend on it.
      r[0] = q[0] * v[0] - q[1] * v[1] - q[2] * v[2] - q[3] * v[3];
      r[1] = q[0] * v[1] + q[1] * v[0] + q[2] * v[3] - q[3] * v[2];
      r[2] = q[0] * v[2] - q[1] * v[3] + q[2] * v[0] + q[3] * v[1];
      r[3] = q[0] * v[3] + q[1] * v[2] - q[2] * v[1] + q[3] * v[0];
      Lanes a[4];
      // The conditional operator on vectors chooses per lane, so this is an absolute value for
      // eight groups at once, and the maxima below work the same way.
      for (int k = 0; k < 4; ++k) a[k] = r[k] < 0.0f ? -r[k] : r[k];
      const Lanes m01 = a[0] > a[1] ? a[0] : a[1], m23 = a[2] > a[3] ? a[2] : a[3];
      const Lanes abs_max = m01 > m23 ? m01 : m23;
      // Adding the constant to a zero vector spreads it over all lanes, as both arms of the choice
      // must be vectors.
      const Lanes scale = abs_max < 1e-12f ? Lanes{} + 1e-12f : abs_max / cb_max;
      LaneInts word = {};
      for (int e = 0; e < 4; ++e) {
        const Lanes y = r[e] / scale;
        LaneInts idx = {};
        // A vector comparison gives -1 in each lane where it holds, so subtracting it counts up by
        // one. A lane above 5 of the boundaries ends at index 5, which is the nearest level
        // because the boundaries are the midpoints of ascending levels.
        for (int b = 0; b < kBounds; ++b) idx -= y > bounds[b];
        // No mask is needed, as idx is at most kBounds and so fits in Bits bits. At 4 bits, index
        // 5 for element 2 adds 5 << 8 = 1280.
        word |= idx << (e * Bits);
      }
      // Only the filled lanes are stored; storing all eight would run into the next vector's slots
      // or past the end of the outputs.
      for (int l = 0; l < lanes; ++l) {
        const int64_t gid = t * ng + g0 + l;
        codes[gid] = static_cast<uint32_t>(word[l]);
        scales[gid] = scale[l];
        // The norm is repeated for every group, so the dequantizer can work on a group by itself.
        norms[gid] = norm;
      }
    }
  }
}

// The CPU counterpart of quantize_body(). The grid counts groups, so a grid of 128 with n_groups =
// 32 means 4 vectors.
void run_quantize(int bits, const mlx::KernelLaunch& launch) {
  const int64_t groups = kernel_groups(launch, 1);
  const uint32_t ng = *input_of<uint32_t>(launch, 1, Dtype::U32, 1);
  // ng is tested for zero first because it is the divisor of the remainder. Part of a vector
  // cannot be encoded, since the norm needs all of its elements.
  if (ng == 0 || groups % ng != 0) throw std::runtime_error("iso kernel: grid is not whole vectors of n_groups");
  const int64_t vectors = groups / ng;
  const float* in = input_of<float>(launch, 0, Dtype::F32, groups * 4);
  auto* codes = output_of<uint32_t>(launch, 0, Dtype::U32, groups);
  auto* scales = output_of<float>(launch, 1, Dtype::F32, groups);
  auto* norms = output_of<float>(launch, 2, Dtype::F32, groups);
  // The work is split by vector, not by group, so that each norm is computed once and no vector is
  // shared between ranges.
  launch.parallel_for(vectors, 16, [&](int64_t begin, int64_t end) {
    // The width becomes a template argument here, which makes the number of boundaries and the
    // shifts constants in the inner loops.
    if (bits == 4) quantize_vectors<4>(in, begin, end, ng, codes, scales, norms);
    else quantize_vectors<3>(in, begin, end, ng, codes, scales, norms);
  });
}

// The fourth input, n_groups, is not read: group gid always writes the four floats from gid * 4,
// whichever vector it belongs to.
void run_dequantize(const mlx::KernelLaunch& launch) {
  const int64_t groups = kernel_groups(launch, 1);
  const auto* codes = input_of<uint32_t>(launch, 0, Dtype::U32, groups);
  const auto* scales = input_of<float>(launch, 1, Dtype::F32, groups);
  const auto* norms = input_of<float>(launch, 2, Dtype::F32, groups);
  auto* out = output_of<float>(launch, 0, Dtype::F32, groups * 4);
  const std::span<const float> cb = iso_codebook(3);
  const std::array<float, 4>& q = iso_fixed_quat();
  const std::array<float, 4> conj = {q[0], -q[1], -q[2], -q[3]};
  // Each group carries its own copy of the scale and norm, so groups can be split freely without
  // regard to vector borders.
  launch.parallel_for(groups, 256, [&](int64_t begin, int64_t end) {
    for (int64_t gid = begin; gid < end; ++gid) {
      std::array<float, 4> r;
      // For the word 1477 and e = 2, 1477 >> 6 is 23 and 23 & 7 gives code 7.
      for (int e = 0; e < 4; ++e) r[e] = cb[(codes[gid] >> (3 * e)) & 7u] * scales[gid];
      const std::array<float, 4> v = hamilton(conj, r);
      for (int k = 0; k < 4; ++k) out[gid * 4 + k] = v[k] * norms[gid];
    }
  });
}

// The order is part of the contract. The shader text uses the names, but quantize() fills its
// inputs and run_quantize() reads them by position, so all three must change together. The same
// holds for the outputs and for the dequantizer's list.
const std::vector<std::string> kQuantInputs = {"inp", "n_groups"};
const std::vector<std::string> kQuantOutputs = {"codes_out", "scales_out", "norms_out"};
const std::vector<std::string> kDequantInputs = {"codes_in", "scales_in", "norms_in", "n_groups"};

// Both widths are set up on the first call, whichever one is asked for. They are function statics,
// so that happens once even with several threads, and the returned reference stays valid.
CodecKernel& quant_slot(int bits) {
  static CodecKernel q3("iso3_quantize", "tessel_iso3_quantize", build_msl_header_iso3(), quantize_body(kIso3),
                        kQuantInputs, kQuantOutputs,
                        mlx::KernelImplementation{kQuantInputs, kQuantOutputs, [](const mlx::KernelLaunch& l) { run_quantize(3, l); }});
  static CodecKernel q4("iso4_quantize", "tessel_iso4_quantize", kernel_header_iso4(), quantize_body(kIso4),
                        kQuantInputs, kQuantOutputs,
                        mlx::KernelImplementation{kQuantInputs, kQuantOutputs, [](const mlx::KernelLaunch& l) { run_quantize(4, l); }});
  return bits == 4 ? q4 : q3;
}

CodecKernel& dequant_slot() {
  static CodecKernel d3("iso3_dequantize", "tessel_iso3_dequantize", build_msl_header_iso3(), kDequantizeBody,
                        kDequantInputs, {"out"},
                        mlx::KernelImplementation{kDequantInputs, {"out"}, [](const mlx::KernelLaunch& l) { run_dequantize(l); }});
  return d3;
}

// The value travels as a one-element array because the shaders read it as n_groups[0].
Result<Array> u32_scalar(uint32_t value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  return Array::from_bytes(std::span<const uint8_t>(p, 4), {1}, Dtype::U32);
}

// The shape of x does not matter, only its element count: it is read as consecutive vectors of
// head_dim floats. For 1024 elements and head_dim = 128 that is 8 vectors and 256 groups, giving
// 256 codes, scales and norms and 1024 quaternion floats.
Result<IsoGpuCodes> quantize(const Width& w, const Array& x, size_t head_dim) {
  // This has to come first, as head_dim is a divisor in the checks and counts that follow.
  if (head_dim == 0 || head_dim % kIsoGroupSize != 0)
    return common::fail(Error::quant(std::string(w.encode_fn) + ": head_dim=" + std::to_string(head_dim) +
                                     " must be a positive multiple of " + w.group_name + "=4"));
  const int64_t total = element_count(x);
  if (total % static_cast<int64_t>(head_dim) != 0)
    return common::fail(Error::quant(std::string(w.encode_fn) + ": total elements " + std::to_string(total) +
                                     " not a multiple of head_dim=" + std::to_string(head_dim)));
  const int64_t vectors = total / static_cast<int64_t>(head_dim), groups = total / kIsoGroupSize;
  if (w.bits == 4 && common::log_enabled(common::LogLevel::Debug))
    common::log(common::LogLevel::Debug, "tessel_kv_quant::isoquant_msl_v4", "iso4 GPU encode block",
                {common::LogField::number("n_tokens", vectors), common::LogField::number("n_groups", head_dim / 4),
                 common::LogField::number("head_dim", head_dim)});
  const Array input = TRY(flat_f32(x, total));
  const Array n_groups = TRY(u32_scalar(static_cast<uint32_t>(head_dim / 4)));
  const mlx::MetalKernel* kernel = TRY(quant_slot(w.bits).get());
  KernelCall call;
  // The call holds pointers to these local arrays, so they must stay alive until run_kernel() has
  // returned; a temporary would not do. The order follows kQuantInputs.
  call.inputs = {&input, &n_groups};
  const int32_t g = static_cast<int32_t>(groups);
  // In the order of kQuantOutputs, with one entry per group for each, norms included.
  call.outputs = {{{g}, Dtype::U32}, {{g}, Dtype::F32}, {{g}, Dtype::F32}};
  // No init value: the implementation writes every word whole (a shader ORs the fields into
  // zeroed words instead), and zero-filled outputs are fresh pages faulted in twice.
  call.grid = {g, 1, 1};
  call.thread_group = {1, 1};
  std::vector<Array> out = TRY(run_kernel(*kernel, call));
  // The count is checked before out[0] to out[2] are used below.
  if (out.size() < 3) return common::fail(Error::mlx(std::string(w.encode_fn) + ": expected 3 outputs"));
  // The fixed quaternion per group, made on the host as one quaternion and broadcast: the ring
  // and block paths drop it unread, so it costs nothing unless a caller evaluates it.
  const auto& q = iso_fixed_quat();
  const Array one = TRY(Array::from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(q.data()), 16), {1, 4},
                                          Dtype::F32));
  const Array per_group = TRY(mlx::ops::arith::broadcast_to(one, {g, 4}, mlx::Device::Gpu));
  // Flattened to four floats in a row per group, the layout iso_encode_fast also produces.
  Array quaternions = TRY(per_group.reshape({4 * g}, mlx::Device::Gpu));
  // The field order differs from the kernel's: the quaternions go third and the kernel's third
  // output, the norms, goes last.
  return IsoGpuCodes{std::move(out[0]), std::move(out[1]), std::move(quaternions), std::move(out[2])};
}

// T must be four bytes wide, as the element count is the byte count divided by 4. The array's own
// element type is not compared with T, so the caller has to name the right one. Evaluation comes
// first because the array may still be pending work.
template <class T>
Result<std::vector<T>> read_back(const Array& a) {
  TRY_VOID(a.eval());
  const std::vector<uint8_t> bytes = TRY(a.to_bytes());
  std::vector<T> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Turns the per-group kernel outputs into the layout of iso_encode_fast, with one norm per vector.
// The width affects only the name in error messages: codes of both widths have equal lengths, so a
// mix-up goes unnoticed here.
Result<IsoEncoded> outputs_to_cpu(const Width& w, const Array& codes, const Array& scales, const Array& norms,
                                  size_t n_tokens, size_t n_groups) {
  size_t h = 0;
  // If the product overflows, the largest size_t takes its place, so the length checks below fail.
  // A wrapped product could be small and match an array by chance.
  if (__builtin_mul_overflow(n_tokens, n_groups, &h)) h = std::numeric_limits<size_t>::max();
  const std::string fn = w.readback_fn;
  // From here on both factors are known to be at least 1.
  if (h == 0) return common::fail(Error::quant(fn + ": n_tokens * n_groups must be > 0"));
  IsoEncoded out;
  out.codes_packed = TRY(read_back<uint32_t>(codes));
  out.scales = TRY(read_back<float>(scales));
  std::vector<float> group_norms = TRY(read_back<float>(norms));
  // Lengths must match exactly, unlike in iso_decode_fast, which accepts longer spans. The checks
  // run before the resize and the indexing that depend on h.
  const auto check = [&](const char* what, size_t len) -> Result<void> {
    if (len == h) return {};
    return common::fail(Error::quant(fn + ": " + what + " len " + std::to_string(len) + " != expected " + std::to_string(h)));
  };
  TRY_VOID(check("codes", out.codes_packed.size()));
  TRY_VOID(check("scales", out.scales.size()));
  TRY_VOID(check("norms", group_norms.size()));
  out.quaternions.resize(4 * h);
  // The quaternions are filled in from the constant, which is why the function takes no array for
  // them.
  for (size_t i = 0; i < out.quaternions.size(); ++i) out.quaternions[i] = iso_fixed_quat()[i % 4];
  out.norms.resize(n_tokens);
  // All groups of a vector hold the same norm, so the first one is taken: with 32 groups, vector 2
  // reads entry 64.
  for (size_t i = 0; i < n_tokens; ++i) out.norms[i] = group_norms[i * n_groups];
  return out;
}

}  // namespace

// Built on the first call and kept for the life of the program. The 3-bit quantize and dequantize
// kernels share this text.
const std::string& build_msl_header_iso3() {
  static const std::string header = header_text(kIso3);
  return header;
}

const std::string& kernel_header_iso4() {
  static const std::string header = header_text(kIso4);
  return header;
}

Result<const mlx::MetalKernel*> iso3_quant_kernel() { return quant_slot(3).get(); }
Result<const mlx::MetalKernel*> iso3_dequant_kernel() { return dequant_slot().get(); }
Result<const mlx::MetalKernel*> iso4_quant_kernel() { return quant_slot(4).get(); }

Result<IsoGpuCodes> iso_quantize_v3_gpu(const Array& x, size_t head_dim) { return quantize(kIso3, x, head_dim); }
Result<IsoGpuCodes> iso_quantize_v4_gpu(const Array& x, size_t head_dim) { return quantize(kIso4, x, head_dim); }

// The total number of groups is taken from norms, and the other two arrays must agree with it. No
// quaternions are passed, as the kernel has the fixed rotation built in. With head_dim = 128 and
// 256 norms the result is one flat array of 1024 floats, for the caller to reshape.
Result<Array> iso_dequantize_v3_gpu(const Array& codes, const Array& scales, const Array& norms, size_t head_dim) {
  if (head_dim == 0 || head_dim % kIsoGroupSize != 0)
    return common::fail(Error::quant("iso_dequantize_v3_gpu: head_dim=" + std::to_string(head_dim) +
                                     " must be a positive multiple of ISO3_GROUP_SIZE=4"));
  const int64_t g = element_count(norms), ng = static_cast<int64_t>(head_dim / 4);
  // Empty input is an error here. After this check g / ng is a whole number of vectors, at least
  // one.
  if (g == 0 || g % ng != 0)
    return common::fail(Error::quant("iso_dequantize_v3_gpu: norms length " + std::to_string(g) +
                                     " not a multiple of n_groups=" + std::to_string(ng)));
  // The kernel indexes codes, scales and norms with the same group number, so each needs exactly g
  // entries.
  if (element_count(codes) != g)
    return common::fail(Error::quant("iso_dequantize_v3_gpu: codes length " + std::to_string(element_count(codes)) +
                                     " != expected " + std::to_string(g)));
  if (element_count(scales) != g)
    return common::fail(Error::quant("iso_dequantize_v3_gpu: scales length " + std::to_string(element_count(scales)) +
                                     " != total_groups " + std::to_string(g)));
  const Array c = TRY(flat(codes, g)), s = TRY(flat(scales, g)), n = TRY(flat(norms, g));
  const Array n_groups = TRY(u32_scalar(static_cast<uint32_t>(ng)));
  const mlx::MetalKernel* kernel = TRY(dequant_slot().get());
  KernelCall call;
  // In the order of kDequantInputs, again as pointers to locals that must outlive the call.
  call.inputs = {&c, &s, &n, &n_groups};
  // head_dim * (g / ng) is the same as 4 * g, four floats per group.
  call.outputs = {{{static_cast<int32_t>(head_dim * (g / ng))}, Dtype::F32}};
  call.grid = {static_cast<int32_t>(g), 1, 1};
  call.thread_group = {1, 1};
  std::vector<Array> out = TRY(run_kernel(*kernel, call));
  if (out.empty()) return common::fail(Error::mlx("iso_dequantize_v3_gpu: expected 1 output"));
  // The explicit move is needed because an element of a vector is not moved on return by itself,
  // as a plain local would be.
  return std::move(out[0]);
}

// Takes the outputs of iso_quantize_v3_gpu. The result can go to iso_decode_fast with bits = 3.
Result<IsoEncoded> iso3_gpu_outputs_to_cpu(const Array& codes, const Array& scales, const Array& norms,
                                           size_t n_tokens, size_t n_groups) {
  return outputs_to_cpu(kIso3, codes, scales, norms, n_tokens, n_groups);
}

// The counterpart for iso_quantize_v4_gpu, whose result needs bits = 4 when decoded.
Result<IsoEncoded> iso4_gpu_outputs_to_cpu(const Array& codes, const Array& scales, const Array& norms,
                                           size_t n_tokens, size_t n_groups) {
  return outputs_to_cpu(kIso4, codes, scales, norms, n_tokens, n_groups);
}

}  // namespace tessel::kv_quant
