// The rotor encode kernels: headers, body, the CPU implementation behind the names and the
// wrappers.

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "codec_math.h"
#include "common/log.h"
#include "kernel_buffers.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/codec_kernel.h"
#include "tessel/kv-quant/rotorquant_gpu.h"
#include "tessel/kv-quant/turboquant.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Dtype;

namespace {

// Runs once per cell, a cell being one group of one token: with n_groups 3, gid 7 is token 2,
// group 1. Each cell sums the squares of its token's whole row again, so the cells of a token
// store equal norms and need nothing from one another. The codes are OR-ed into the output word,
// which therefore has to start at zero. P_, NBOUNDS, MASK and BITS are placeholders that body_text
// fills in. The arithmetic has to stay in step with quantize_rows, which computes the same codes
// on the CPU.
constexpr const char* kBody = R"(
    uint gid = thread_position_in_grid.x;
    uint token = gid / n_groups[0];
    uint grp = gid % n_groups[0];
    uint hd = head_dim[0];
    float norm2 = 0.0f;
    for (uint i = 0; i < hd; ++i) { float x = inp[token * hd + i]; norm2 += x * x; }
    float norm = sqrt(norm2);
    if (norm < 1e-8f) norm = 1e-8f;
    norms_out[gid] = norm;
    float v[3];
    for (uint k = 0; k < P_GS; ++k) {
        uint c = grp * P_GS + k;
        v[k] = c < hd ? inp[token * hd + c] / norm : 0.0f;
    }
    float s = rotors_in[4 * grp], b12 = rotors_in[4 * grp + 1], b13 = rotors_in[4 * grp + 2], b23 = rotors_in[4 * grp + 3];
    float s2 = s * s;
    float r1 = (s2 - b12 * b12 - b13 * b13 + b23 * b23) * v[0] + (2 * s * b12 - 2 * b13 * b23) * v[1] + (2 * s * b13 + 2 * b12 * b23) * v[2];
    float r2 = (-2 * s * b12 - 2 * b23 * b13) * v[0] + (s2 - b12 * b12 - b23 * b23 + b13 * b13) * v[1] + (2 * s * b23 - 2 * b12 * b13) * v[2];
    float r3 = (-2 * s * b13 + 2 * b23 * b12) * v[0] + (-2 * s * b23 - 2 * b13 * b12) * v[1] + (s2 - b13 * b13 - b23 * b23 + b12 * b12) * v[2];
    float mv[P_MV] = {0.0f, r1, r2, r3, 0.0f, 0.0f, 0.0f, 0.0f};
    float amax = max(fabs(r1), max(fabs(r2), fabs(r3)));
    float scale = amax < 1e-12f ? 1e-12f : amax / P_CB_MAX;
    scales_out[gid] = scale;
    for (uint e = 0; e < P_MV; ++e) {
        float y = scale > 0.0f ? mv[e] / scale : 0.0f;
        uint idx = 0;
        for (uint i = 0; i < NBOUNDS; ++i) idx += y > P_BOUNDS[i] ? 1u : 0u;
        atomic_fetch_or_explicit((device atomic_uint*)&codes_out[gid * P_WPG], (idx & MASK) << (BITS * e),
                                 memory_order_relaxed);
    }
)";

// Any width other than 3 is taken as 4, so an unexpected value selects the 4-bit kernel instead of
// failing.
int width_bits(uint8_t bits) { return bits == 3 ? 3 : 4; }

// Turns the placeholders of kBody into text for one width: for 3 bits, P_CB_MAX becomes
// ROTOR3_CB_MAX and NBOUNDS and MASK become 7u; for 4 bits both are 15u. The prefix has to match
// the one build_msl_header gives its constants.
std::string body_text(int bits) {
  std::string body = kBody;
  const std::pair<std::string, std::string> renames[] = {{"P_", "ROTOR" + std::to_string(bits) + "_"},
                                                         {"NBOUNDS", std::to_string((1 << bits) - 1) + "u"},
                                                         {"MASK", std::to_string((1 << bits) - 1) + "u"},
                                                         {"BITS", std::to_string(bits) + "u"}};
  // Plain substring replacement, with no notion of tokens: a new identifier in kBody that happens
  // to contain one of the four placeholders would be rewritten too. The search resumes behind the
  // inserted text, so a replacement is not scanned again for its own placeholder.
  for (const auto& [from, to] : renames)
    for (size_t at = body.find(from); at != std::string::npos; at = body.find(from, at + to.size()))
      body.replace(at, from.size(), to);
  return body;
}

// The header slots keep the text, or the text of the error that prevented it.
struct HeaderSlot {
  std::once_flag once;
  std::string text;
  std::optional<std::string> error;
};

// Gives the process-wide slot of one width, filled on first use. Concurrent first callers wait for
// the one build, and later callers read the slot without a lock because nothing writes it
// afterwards. A build that returns an error is remembered as well and is not tried again.
HeaderSlot& header_slot(int bits) {
  static HeaderSlot three, four;
  HeaderSlot& slot = bits == 3 ? three : four;
  std::call_once(slot.once, [&] {
    auto built = build_msl_header(static_cast<uint8_t>(bits));
    if (built.ok()) slot.text = std::move(built).value();
    else slot.error = std::string(built.error().text());
  });
  return slot;
}

Result<std::string> header_of(int bits) {
  const HeaderSlot& slot = header_slot(bits);
  if (slot.error) return common::fail(Error::mlx(*slot.error));
  return slot.text;
}

// Eight groups side by side: the lanes of one vector register.
using Lanes = float __attribute__((vector_size(32)));
using LaneInts = int32_t __attribute__((vector_size(32)));
// Has to equal the 32 bytes of a vector divided by the 4 bytes of a float; the padding and the
// whole-register loads below both depend on it.
constexpr int kLanes = 8;

// The closed-form matrix of each group's rotor (clifford.h's rotor_rotate, the same expressions),
// coefficient-major so eight groups load side by side.
std::vector<float> rotation_matrices(const float* rotors, uint32_t ng) {
  // Rounds the group count up to whole registers: 11 groups give 16. The extra columns stay zero,
  // so loading the last block reads inside the table, and those lanes are not written out.
  const uint32_t padded = (ng + kLanes - 1) / kLanes * kLanes;
  std::vector<float> m(9 * size_t{padded}, 0.0f);
  for (uint32_t g = 0; g < ng; ++g) {
    const float s = rotors[4 * g], b12 = rotors[4 * g + 1], b13 = rotors[4 * g + 2], b23 = rotors[4 * g + 3];
    const float s2 = s * s, p = b12 * b12, q = b13 * b13, t = b23 * b23;
    // The 3x3 matrix row by row, so row[3 * i + j] weighs input component j in output component i.
    // quantize_rows multiplies in that order.
    const float row[9] = {s2 - p - q + t,         2 * s * b12 - 2 * b13 * b23,  2 * s * b13 + 2 * b12 * b23,
                          -2 * s * b12 - 2 * b23 * b13, s2 - p - t + q,          2 * s * b23 - 2 * b12 * b13,
                          -2 * s * b13 + 2 * b23 * b12, -2 * s * b23 - 2 * b13 * b12, s2 - q - t + p};
    // Coefficient c of all groups lies in one run: with 16 padded groups, coefficient 2 of group 5
    // is at 2 * 16 + 5 = 37.
    for (int c = 0; c < 9; ++c) m[c * size_t{padded} + g] = row[c];
  }
  return m;
}

// Encodes the rows [begin, end), eight groups at a time. Input and outputs are indexed by the
// absolute row number, so calls on separate ranges write separate cells and need no locking. The
// matrices must come from rotation_matrices with the same ng, since the stride is worked out again
// here.
template <int Bits>
void quantize_rows(const float* in, int64_t begin, int64_t end, uint32_t hd, uint32_t ng, const float* matrices,
                   uint32_t* codes, float* scales, float* norms) {
  constexpr int kBounds = (1 << Bits) - 1;
  const std::span<const float> cb = turbo_codebook(Bits);
  const std::vector<float> bound_list = turbo_boundaries(cb);
  // One boundary fewer than there are levels: 7 for 3 bits, 15 for 4 bits.
  float bounds[kBounds];
  std::copy(bound_list.begin(), bound_list.end(), bounds);
  const float cb_max = codec::abs_max(cb.data(), static_cast<int64_t>(cb.size()));
  // The five slots outside the vector part are exact zeros: the index just below zero.
  const uint32_t zero_idx = codec::boundary_index(0.0f, bounds, kBounds);
  uint32_t base = 0;
  // These slots are the same for every group, so their bits are set up once. If zero_idx is 3 at 3
  // bits, slot 4 contributes 3 << 12. Slots 1 to 3 stay clear for the rotated components.
  for (int e : {0, 4, 5, 6, 7}) base |= zero_idx << (Bits * e);
  const uint32_t padded = (ng + kLanes - 1) / kLanes * kLanes;
  for (int64_t t = begin; t < end; ++t) {
    const float* x = in + t * hd;
    float norm2 = 0.0f;
    for (uint32_t i = 0; i < hd; ++i) norm2 += x[i] * x[i];
    float norm = std::sqrt(norm2);
    // An all-zero row would otherwise divide by zero. The floor itself is what gets stored as the
    // norm.
    if (norm < 1e-8f) norm = 1e-8f;
    for (uint32_t g0 = 0; g0 < ng; g0 += kLanes) {
      // The last block may be partly filled: with 11 groups, the block at g0 = 8 has 3 live lanes.
      const int lanes = static_cast<int>(std::min<uint32_t>(kLanes, ng - g0));
      Lanes v[3] = {};
      for (int l = 0; l < lanes; ++l)
        for (uint32_t k = 0; k < 3; ++k) {
          const uint32_t c = 3 * (g0 + l) + k;
          // The last group can reach past the end of the row when hd is not a multiple of 3. Such
          // components keep the zero from the initializer, as in the shader: with hd = 8,
          // component 2 of group 2 would be index 8 and stays 0.
          if (c < hd) v[k][l] = x[c];
        }
      for (Lanes& c : v) c = c / norm;
      Lanes m[9];
      // Copies eight floats even for a partial block, which the padded stride allows. memcpy also
      // spares the table any alignment requirement.
      for (int c = 0; c < 9; ++c) std::memcpy(&m[c], matrices + c * size_t{padded} + g0, sizeof(Lanes));
      const Lanes r[3] = {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
                          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
      Lanes a[3];
      for (int k = 0; k < 3; ++k) a[k] = r[k] < 0.0f ? -r[k] : r[k];
      const Lanes a23 = a[1] > a[2] ? a[1] : a[2];
      const Lanes amax = a[0] > a23 ? a[0] : a23;
      // Dividing by this scale puts the group's largest component at magnitude cb_max, so the
      // whole range of levels is used. A group that is practically zero gets the fixed tiny scale
      // instead, which keeps the division below from being 0 / 0.
      const Lanes scale = amax < 1e-12f ? Lanes{} + 1e-12f : amax / cb_max;
      LaneInts word = LaneInts{} + static_cast<int32_t>(base);
      for (int e = 1; e <= 3; ++e) {
        const Lanes y = r[e - 1] / scale;
        LaneInts idx = {};
        // A true vector comparison is -1 in its lane, so subtracting it counts the boundaries
        // below y: a value above five of them gets index 5. The comparison is strict, so a value
        // exactly on a boundary takes the lower index, as in the shader.
        for (int b = 0; b < kBounds; ++b) idx -= y > bounds[b];
        // Plain OR is enough because these fields are still clear in the word. At 4 bits the eight
        // fields fill all 32 bits, at 3 bits the low 24.
        word |= idx << (Bits * e);
      }
      for (int l = 0; l < lanes; ++l) {
        const int64_t gid = t * ng + g0 + l;
        codes[gid] = static_cast<uint32_t>(word[l]);
        scales[gid] = scale[l];
        // Repeated for every group of the row, to match the shader's output shape;
        // rotor_gpu_outputs_to_cpu later keeps one per token.
        norms[gid] = norm;
      }
    }
  }
}

// The CPU side of the kernel launch. The two one-element inputs are read first because the
// expected sizes of all the other buffers follow from them.
void run_quantize(int bits, const mlx::KernelLaunch& launch) {
  const int64_t cells = kernel_groups(launch, 1);
  const uint32_t ng = *input_of<uint32_t>(launch, 2, Dtype::U32, 1);
  const uint32_t hd = *input_of<uint32_t>(launch, 3, Dtype::U32, 1);
  // The zero tests come first so that the remainder is not taken by zero. The last test ties the
  // group count to the head size, which the row and rotor buffer sizes below rely on.
  if (ng == 0 || hd == 0 || cells % ng != 0 || ng != rotor_n_groups(hd))
    throw std::runtime_error("rotor kernel: grid is not whole rows of n_groups");
  const int64_t rows = cells / ng;
  const float* in = input_of<float>(launch, 0, Dtype::F32, rows * hd);
  // Built once per launch, since the rotors depend on the group and not on the token; all row
  // ranges read the same table.
  const std::vector<float> matrices = rotation_matrices(input_of<float>(launch, 1, Dtype::F32, 4 * int64_t{ng}), ng);
  auto* codes = output_of<uint32_t>(launch, 0, Dtype::U32, cells);
  auto* scales = output_of<float>(launch, 1, Dtype::F32, cells);
  auto* norms = output_of<float>(launch, 2, Dtype::F32, cells);
  launch.parallel_for(rows, 8, [&](int64_t begin, int64_t end) {
    if (bits == 3) quantize_rows<3>(in, begin, end, hd, ng, matrices.data(), codes, scales, norms);
    else quantize_rows<4>(in, begin, end, hd, ng, matrices.data(), codes, scales, norms);
  });
}

// The order is a contract: run_quantize fetches inputs by these positions and
// rotor_quantize_gpu_impl passes its arrays in the same order.
const std::vector<std::string> kInputs = {"inp", "rotors_in", "n_groups", "head_dim"};
const std::vector<std::string> kOutputs = {"codes_out", "scales_out", "norms_out"};

// A kernel slot whose build first needs its header.
struct KernelSlot {
  std::once_flag once;
  std::optional<CodecKernel> kernel;
  std::string header_error;
};

// Builds the kernel of one width on first use and hands out a pointer from the same static slot
// afterwards. A header error leaves the kernel empty, and every later call reports that stored
// message.
Result<const mlx::MetalKernel*> quant_kernel(int bits) {
  static KernelSlot three, four;
  KernelSlot& slot = bits == 3 ? three : four;
  const std::string name = "rotor" + std::to_string(bits);
  std::call_once(slot.once, [&] {
    const HeaderSlot& header = header_slot(bits);
    if (header.error) {
      slot.header_error = name + " MSL header init: " + *header.error;
      return;
    }
    slot.kernel.emplace(bits == 3 ? "rotor3_quantize" : "rotor4_quantize", "tessel_" + name + "_quantize", header.text,
                        body_text(bits), kInputs, kOutputs,
                        mlx::KernelImplementation{kInputs, kOutputs,
                                                  [bits](const mlx::KernelLaunch& l) { run_quantize(bits, l); }});
  });
  if (!slot.kernel) return common::fail(Error::mlx(name + "_quantize kernel init: " + slot.header_error));
  return slot.kernel->get();
}

Result<Array> u32_scalar(uint32_t value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  return Array::from_bytes(std::span<const uint8_t>(p, 4), {1}, Dtype::U32);
}

// Works only for element types of 4 bytes, as both the count and the copy assume that size. The
// array is evaluated first so that its bytes exist when they are read.
template <class T>
Result<std::vector<T>> read_back(const Array& a) {
  TRY_VOID(a.eval());
  const std::vector<uint8_t> bytes = TRY(a.to_bytes());
  std::vector<T> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

}  // namespace

Result<std::string> build_msl_header(uint8_t bits_in) {
  const int bits = width_bits(bits_in);
  const std::string p = "ROTOR" + std::to_string(bits);
  const std::span<const float> cb = turbo_codebook(static_cast<uint8_t>(bits));
  // Also keeps cb.size() - 1 below from wrapping around.
  if (cb.empty()) return common::fail(Error::mlx("rotor MSL header: " + std::to_string(bits) + "-bit codebook is empty"));
  const std::vector<float> bounds = turbo_boundaries(cb);
  if (bounds.size() != cb.size() - 1)
    return common::fail(Error::mlx("rotor MSL header: " + std::to_string(bits) + "-bit boundaries length " +
                                   std::to_string(bounds.size()) + " != expected " + std::to_string(cb.size() - 1)));
  // The level of largest magnitude, the last one on a tie: the positive top level.
  float cb_max = 0.0f;
  for (float level : cb)
    if (std::fabs(level) >= std::fabs(cb_max)) cb_max = level;
  std::string out = "\n// The " + std::to_string(bits) + "-bit Lloyd-Max codebook of a standard normal, ascending.\n" +
                    float_table_text((p + "_CB").c_str(), cb);
  out += "\n// Decision boundaries: midpoints of neighbouring levels (a value on one takes the lower index).\n" +
         float_table_text((p + "_BOUNDS").c_str(), bounds);
  out += "\n// The largest level: scale = group absmax / CB_MAX.\nconstant float " + p + "_CB_MAX = " +
         float_bits_literal(cb_max) + ";\n";
  out += "// Multivector slots quantized per group.\nconstant uint  " + p + "_MV = 8u;\n";
  out += "// Components per group.\nconstant uint  " + p + "_GS = 3u;\n";
  // The whole fields that fit in 32 bits: 32 / 3 gives 10, 32 / 4 gives 8. Either holds the eight
  // slots of a group, hence one word per group.
  out += "// Values per 32-bit word.\nconstant uint  " + p + "_VPW = " + (bits == 3 ? "10" : "8") + "u;\n";
  out += "// Words per group.\nconstant uint  " + p + "_WPG = 1u;\n";
  return out;
}

Result<std::string> kernel_header_rotor3() { return header_of(3); }
Result<std::string> kernel_header_rotor4() { return header_of(4); }
Result<const mlx::MetalKernel*> rotor3_quant_kernel() { return quant_kernel(3); }
Result<const mlx::MetalKernel*> rotor4_quant_kernel() { return quant_kernel(4); }

Result<Array> rotor_table_to_array(std::span<const float> table) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(table.data()), table.size() * 4);
  return Array::from_bytes(bytes, {static_cast<int32_t>(table.size())}, Dtype::F32);
}

// Checks the shapes, flattens both inputs to f32 and launches one grid cell per token and group.
// The three outputs are flat and token-major, so the entry of token t and group g is at t *
// n_groups + g.
Result<RotorGpuCodes> rotor_quantize_gpu_impl(const Array& rows, const Array& rotors, size_t head_dim, uint8_t bits_in) {
  if (head_dim == 0) return common::fail(Error::quant("rotor_quantize_gpu: head_dim must be > 0"));
  const int64_t total = element_count(rows);
  if (total % static_cast<int64_t>(head_dim) != 0)
    return common::fail(Error::quant("rotor_quantize_gpu: total elements " + std::to_string(total) +
                                     " not a multiple of head_dim=" + std::to_string(head_dim)));
  const int64_t n_tokens = total / static_cast<int64_t>(head_dim);
  const int64_t n_groups = static_cast<int64_t>(rotor_n_groups(head_dim));
  const int64_t table = element_count(rotors);
  // Four coefficients per group, in the order s, b12, b13, b23 that the kernel reads.
  if (table != 4 * n_groups)
    return common::fail(Error::quant("rotor MSL: rotors length " + std::to_string(table) + " != expected " +
                                     std::to_string(4 * n_groups) + " (n_groups=" + std::to_string(n_groups) +
                                     " \xC3\x97 4)"));
  const int bits = width_bits(bits_in);
  if (common::log_enabled(common::LogLevel::Debug))
    common::log(common::LogLevel::Debug, bits == 3 ? "tessel::kv_quant::rotor3" : "tessel::kv_quant::rotor4",
                bits == 3 ? "rotor3 GPU encode block" : "rotor4 GPU encode block",
                {common::LogField::number("n_tokens", n_tokens), common::LogField::number("n_groups", n_groups),
                 common::LogField::number("head_dim", head_dim)});
  const Array input = TRY(flat_f32(rows, total));
  const Array table_in = TRY(flat_f32(rotors, table));
  const Array groups_in = TRY(u32_scalar(static_cast<uint32_t>(n_groups)));
  const Array dim_in = TRY(u32_scalar(static_cast<uint32_t>(head_dim)));
  const mlx::MetalKernel* kernel = TRY(quant_kernel(bits));
  KernelCall call;
  call.inputs = {&input, &table_in, &groups_in, &dim_in};
  const int32_t cells = static_cast<int32_t>(n_tokens * n_groups);
  call.outputs = {{{cells}, Dtype::U32}, {{cells}, Dtype::F32}, {{cells}, Dtype::F32}};
  // No init value: the implementation writes every word whole (a shader ORs the fields into
  // zeroed words instead), and zero-filled outputs are fresh pages faulted in twice.
  call.grid = {cells, 1, 1};
  call.thread_group = {1, 1};
  std::vector<Array> out = TRY(run_kernel(*kernel, call));
  if (out.size() < 3) return common::fail(Error::mlx("rotor_quantize_gpu: expected 3 outputs"));
  return RotorGpuCodes{std::move(out[0]), std::move(out[1]), std::move(out[2])};
}

// Copies the outputs of the encode into host vectors, and shrinks the norms from one per group to
// one per token.
Result<RotorEncoded> rotor_gpu_outputs_to_cpu(const Array& codes, const Array& scales, const Array& norms,
                                              size_t n_tokens, size_t n_groups) {
  size_t n = 0;
  // An overflowing product becomes the largest size_t, which no real buffer length equals, so the
  // length checks below refuse it instead of comparing with a wrapped number.
  if (__builtin_mul_overflow(n_tokens, n_groups, &n)) n = std::numeric_limits<size_t>::max();
  if (n == 0) return common::fail(Error::quant("rotor_gpu_outputs_to_cpu: n_tokens * n_groups must be > 0"));
  RotorEncoded out;
  out.codes_packed = TRY(read_back<uint32_t>(codes));
  out.scales = TRY(read_back<float>(scales));
  const std::vector<float> group_norms = TRY(read_back<float>(norms));
  const auto check = [n](const char* what, size_t len) -> Result<void> {
    if (len == n) return {};
    return common::fail(Error::quant(std::string("rotor_gpu_outputs_to_cpu: ") + what + " len " + std::to_string(len) +
                                     " != expected " + std::to_string(n)));
  };
  TRY_VOID(check("codes", out.codes_packed.size()));
  TRY_VOID(check("scales", out.scales.size()));
  TRY_VOID(check("norms", group_norms.size()));
  out.norms.resize(n_tokens);
  // All groups of a token carry the same norm, so the first one stands for the token: with 43
  // groups, token 2 reads index 86.
  for (size_t t = 0; t < n_tokens; ++t) out.norms[t] = group_norms[t * n_groups];
  return out;
}

}  // namespace tessel::kv_quant
