/*
 * Computes attention for a single query token per head straight from a packed key store, with
 * values either dense or packed too. Each entry point checks its dimensions, derives the sizes,
 * flattens its arrays to one dimension and lists them in the order its kernel expects. The shared
 * launch step then adds the query, mask, scale and dimensions and runs two kernels: the first
 * writes partial results per tile of tokens, the second folds the tiles into one vector per query
 * head. Errors travel back as a Result, and nothing is dispatched before the dimension checks
 * pass.
 */
#include "tessel/kv-quant/flash_decode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <limits>
#include <string>
#include <vector>

#include "common/log.h"
#include "flash_decode_kernels.h"
#include "tessel/kv-quant/codec_kernel.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/rotorquant.h"
#include "tessel/mlx/dtype.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

std::string num(int64_t v) { return std::to_string(v); }

// The constants that tell one kernel family from another. The strings only feed messages and log
// lines; the two flags steer the checks in validate and the group count in sizes_of, and with both
// flags false the rotor rules apply.
struct Family {
  const char* prefix;     // "rotor_flash_decode"
  const char* cap_name;   // "ROTOR_FLASH_HEAD_DIM_MAX"
  const char* file;       // "metal/rotor_flash_decode_p1.metal"
  bool iso;
  // Defaults to false so that the rotor and iso tables can leave it out; a planar family also
  // keeps iso false.
  bool planar = false;
};

constexpr Family kRotor{"rotor_flash_decode", "ROTOR_FLASH_HEAD_DIM_MAX", "metal/rotor_flash_decode_p1.metal", false};
constexpr Family kRotorSymv{"rotor_flash_decode_symv", "ROTOR_FLASH_HEAD_DIM_MAX",
                            "metal/rotor_flash_decode_symv_p1.metal", false};
constexpr Family kIso{"iso_flash_decode", "ISO_FLASH_HEAD_DIM_MAX", "metal/iso_flash_decode_p1.metal", true};
constexpr Family kPlanar{"planar_flash_decode", "PLANAR_FLASH_HEAD_DIM_MAX", "metal/planar_flash_decode_p1.metal", false,
                         true};
constexpr Family kIsoSymv{"iso_flash_decode_symv", "ISO_FLASH_HEAD_DIM_MAX", "metal/iso_flash_decode_symv_p1.metal",
                          true};

// Runs before sizes_of, which relies on positive dimensions. The planar block does not return on
// success: a planar launch must pass its own checks and then the shared ones as well, including
// the shared head_dim cap.
Result<void> validate(const Family& f, const FlashDecodeDims& d) {
  const std::string p = f.prefix;
  if (f.planar) {
    // Being a multiple of 32 is not enough on its own: 96 passes here, but 96 & 95 is 64, so the
    // power-of-two test below rejects it.
    if (d.head_dim < 1 || d.head_dim % 32 != 0)
      return common::fail(Error::quant(p + ": head_dim=" + num(d.head_dim) + " must be a positive multiple of GROUP_SIZE=32"));
    if ((d.head_dim & (d.head_dim - 1)) != 0)
      return common::fail(Error::quant(p + ": head_dim=" + num(d.head_dim) +
                                       " must be a power of two for the tree reduction; caller falls back to the planar "
                                       "fused-QK chain"));
    if (d.head_dim > kPlanarFlashHeadDimMax)
      return common::fail(Error::quant(p + ": head_dim=" + num(d.head_dim) + " exceeds " + f.cap_name + "=" +
                                       num(kPlanarFlashHeadDimMax) + "; raise the static threadgroup-array sizes in " +
                                       f.file + " to support it"));
  }
  // Zero has to be refused before the bit test, because 0 & -1 is 0 and would pass for a power of
  // two.
  if (d.head_dim < 1) return common::fail(Error::quant(p + ": head_dim=" + num(d.head_dim) + " must be positive"));
  if ((d.head_dim & (d.head_dim - 1)) != 0)
    return common::fail(Error::quant(p + ": head_dim=" + num(d.head_dim) +
                                     " must be a power of two for the tree reduction; caller falls back to the CPU "
                                     "dequant path"));
  if (d.head_dim > kFlashHeadDimMax)
    return common::fail(Error::quant(p + ": head_dim=" + num(d.head_dim) + " exceeds " + f.cap_name + "=" +
                                     num(kFlashHeadDimMax) + "; raise the static threadgroup-array sizes in " +
                                     f.file + " to support it"));
  // Small powers of two can still fall short of a whole block: with blocks of four, a head_dim of
  // 1 or 2 gets this far and is refused here.
  if (f.iso && d.head_dim % kIsoGroupSize != 0)
    return common::fail(Error::quant(p + ": head_dim=" + num(d.head_dim) +
                                     " must be a multiple of the quaternion block size " + num(kIsoGroupSize)));
  if (d.heads_per_kv < 1)
    return common::fail(Error::quant(p + ": heads_per_kv must be > 0, got " + num(d.heads_per_kv)));
  // With all three at least 1, every launch has at least one token, one tile and one query head,
  // so no array length or grid side derived from them starts out as zero.
  if (d.b < 1 || d.kv_h < 1 || d.kv_seq < 1)
    return common::fail(Error::quant(p + ": b=" + num(d.b) + ", kv_h=" + num(d.kv_h) + ", kv_seq=" + num(d.kv_seq) +
                                     " must all be > 0"));
  return {};
}

using flash_kernels::FamilyId;

constexpr const char* kTarget = "tessel_kv_quant::flash_decode";

// Views the vector's storage as bytes, four per entry, and builds a one-dimensional array from it.
// `what` names the array in the error text, which is how a failure over dims can be told from one
// over dims_p2.
Result<Array> u32_array(const std::vector<uint32_t>& values, const Family& f, const char* what) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4);
  auto a = Array::from_bytes(bytes, {static_cast<int32_t>(values.size())}, Dtype::U32);
  if (!a.ok()) return common::fail(Error::mlx(std::string(f.prefix) + " " + what + ": " + std::string(a.error().text())));
  return std::move(a).value();
}

// Copies the bit pattern of the float, so no rounding or conversion takes place; the result has
// shape [1], not rank zero.
Result<Array> f32_scalar(float value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return Array::from_bytes(bytes, {1}, Dtype::F32);
}

// The lengths that one launch shares. Query heads and stored heads are counted apart: with b = 2,
// kv_h = 4 and heads_per_kv = 3, n_q_heads is 12 and n_bh is 24, while tokens is 2 · 4 · kv_seq,
// since several query heads read the same stored rows.
struct Sizes {
  FlashDecodeDims d;
  int32_t n_q_heads, n_bh, n_tiles, n_groups;
  int32_t tokens;  // b · kv_h · kv_seq
};

// The tile count rounds up, so a single token past a full tile opens another one that is only
// partly filled. Planar gets 0 groups because it sizes its arrays from head_dim instead and its
// kernel is not given a group count.
Sizes sizes_of(const Family& f, const FlashDecodeDims& d) {
  const int32_t n_q_heads = d.kv_h * d.heads_per_kv;
  const int32_t groups = f.planar ? 0
                         : f.iso  ? d.head_dim / kIsoGroupSize
                                  : static_cast<int32_t>(rotor_n_groups(d.head_dim));
  return {d, n_q_heads, d.b * n_q_heads, (d.kv_seq + kFlashTileSize - 1) / kFlashTileSize, groups,
          d.b * d.kv_h * d.kv_seq};
}

// The arrays of one packed store, flat: codes, scales, norms (padded to the floor for the
// symmetric families) and the rotor table.
struct FlatStore {
  // For iso stores rotors stays default-constructed, so iso launches must leave it out of their
  // input list.
  Array codes, scales, norms, rotors;
};

// Ties the array lengths to the dimensions: one code word and one scale per group of each token,
// one norm per token, and four rotor components per group that all tokens share. The norms must
// come in unpadded, since the reshape asks for exactly s.tokens of them.
Result<FlatStore> flat_store(const Sizes& s, const Array& codes, const Array& scales, const Array& norms,
                             const Array* rotors, Device device) {
  FlatStore f;
  f.codes = TRY(codes.reshape({s.tokens * s.n_groups}, device));
  f.scales = TRY(scales.reshape({s.tokens * s.n_groups}, device));
  f.norms = TRY(norms.reshape({s.tokens}, device));
  if (rotors != nullptr) f.rotors = TRY(rotors->reshape({s.n_groups * 4}, device));
  return f;
}

// Borrows everything but the id and the width: the references and input pointers refer to locals
// of the entry point, so a Launch must not outlive the call that built it.
struct Launch {
  const Family& family;
  FamilyId id;
  uint8_t bits;
  const Sizes& s;
  std::vector<const Array*> inputs;  // the P1 inputs in kernel order, without the trailing three
};

// Steps shared by every family once its own inputs are flat: the query, the mask, the scale and
// the dims, both passes.
Result<Array> launch(Launch& l, const Array& query, const Array* mask, float scale, Device device) {
  const Sizes& s = l.s;
  const int32_t hd = s.d.head_dim;
  // The target length leaves room for exactly one query token per head; a longer query does not
  // fit this shape. Other element types are converted, as the kernel works on F32.
  Array q = TRY(query.reshape({s.n_bh * hd}, device));
  if (q.dtype() != Dtype::F32) q = TRY(q.astype(Dtype::F32, device));
  Array mask_flat;
  if (mask != nullptr) {
    // With b = 1, 8 query heads and kv_seq = 10, the kernel needs 80 entries. A shared mask holds
    // 10, so it is broadcast to [1, 8, 1, 10] and then flattened; one that already holds 80 is
    // only flattened. The sizes are multiplied as size_t to keep the comparison clear of 32-bit
    // overflow.
    mask_flat = mask->dtype() == Dtype::F32 ? TRY(mask->try_clone()) : TRY(mask->astype(Dtype::F32, device));
    // A mask shared by every query head ([1, 1, 1, kv_seq], as the models build them) reaches
    // each head, as it does in the standard attention.
    if (mask_flat.size() != static_cast<size_t>(s.n_bh) * static_cast<size_t>(s.d.kv_seq))
      mask_flat = TRY(mlx::ops::arith::broadcast_to(mask_flat, {s.d.b, s.n_bh / std::max(s.d.b, 1), 1, s.d.kv_seq}, device));
    mask_flat = TRY(mask_flat.reshape({s.n_bh * s.d.kv_seq}, device));
  } else {
    // The kernel's inputs are positional, so an absent mask still needs an array in its slot. One
    // zero fills it, and the mask flag in dims is 0.
    auto zero = Array::from_bytes(std::vector<uint8_t>(4, 0), {1}, Dtype::F32);
    if (!zero.ok())
      return common::fail(Error::mlx(std::string(l.family.prefix) + " dummy mask: " + std::string(zero.error().text())));
    mask_flat = std::move(zero).value();
  }
  const Array scale_arr = TRY(f32_scalar(scale));
  // The kernel knows these entries by position alone, so the order here has to match its source.
  // The seventh is the mask flag, and n_groups comes last because planar, with seven entries
  // instead of eight, goes without it.
  std::vector<uint32_t> dim_values = {uint32_t(hd), uint32_t(s.d.kv_seq), uint32_t(s.n_bh), uint32_t(s.d.kv_h),
                                      uint32_t(s.d.heads_per_kv), uint32_t(s.n_tiles), mask != nullptr ? 1u : 0u};
  if (!l.family.planar) dim_values.push_back(uint32_t(s.n_groups));
  const Array dims = TRY(u32_array(dim_values, l.family, "dims"));
  // Holds addresses, not arrays: q, mask_flat, scale_arr and dims must stay alive and in place
  // until the first kernel has run. The family's own inputs sit between the query and the trailing
  // three.
  std::vector<const Array*> inputs = {&q};
  inputs.insert(inputs.end(), l.inputs.begin(), l.inputs.end());
  inputs.insert(inputs.end(), {&mask_flat, &scale_arr, &dims});
  // MLX is lazy, so this carries out the pending reshapes and casts now and reports their errors
  // before any kernel is fetched. The placeholder mask has no pending work and is passed over.
  for (const Array* in : inputs)
    if (in != &mask_flat || mask != nullptr) TRY_VOID(in->eval());

  const std::string p = l.family.prefix;
  auto p1 = flash_kernels::p1_kernel(l.id, l.bits);
  if (!p1.ok()) return common::fail(Error::mlx(std::string(p1.error().text())));
  // Shapes are 32-bit, so the product is formed in 64 bits and checked before it is narrowed. For
  // example 4096 tiles, 1024 query heads and a head_dim of 512 give 2^31, one more than fits.
  const int64_t partial_len = int64_t{s.n_tiles} * s.n_bh * hd;
  if (partial_len > std::numeric_limits<int32_t>::max())
    return common::fail(Error::quant(p + ": partial_o length " + num(partial_len) + " exceeds i32::MAX"));
  const int64_t grid_x = int64_t{hd} * s.n_tiles;
  if (grid_x > std::numeric_limits<int32_t>::max())
    return common::fail(Error::quant(p + ": grid dimensions exceed i32::MAX (x=" + num(grid_x) + ", y=" +
                                     num(s.n_bh) + ")"));
  // The level is tested first so that the fields are built only when tracing is on; planar
  // launches do not write this line.
  if (!l.family.planar && common::log_enabled(common::LogLevel::Trace))
    common::log(common::LogLevel::Trace, kTarget, p + "_sdpa: dispatch",
                {common::LogField::number("bits", int{l.bits}), common::LogField::number("b", s.d.b),
                 common::LogField::number("n_q_heads", s.n_q_heads), common::LogField::number("kv_h", s.d.kv_h),
                 common::LogField::number("kv_seq", s.d.kv_seq), common::LogField::number("head_dim", hd),
                 common::LogField::number("has_mask", mask != nullptr ? 1 : 0),
                 common::LogField::number("n_groups", s.n_groups), common::LogField::number("n_tiles", s.n_tiles)});
  KernelCall first;
  first.inputs = inputs;
  // For each pair of tile and query head the first pass leaves one vector of head_dim floats and
  // two single floats. The second pass receives the three arrays in this same order.
  first.outputs = {{{static_cast<int32_t>(partial_len)}, Dtype::F32},
                   {{s.n_tiles * s.n_bh}, Dtype::F32},
                   {{s.n_tiles * s.n_bh}, Dtype::F32}};
  // Threads along x number head_dim per tile and groups are head_dim wide, so one group works on
  // one tile of one query head, with y choosing the head.
  first.grid = {static_cast<int32_t>(grid_x), s.n_bh, 1};
  first.thread_group = {hd, 1};
  std::vector<Array> partial = TRY(run_kernel(**p1, first));
  // Guards the indexing of partial[0] to partial[2] below.
  if (partial.size() < 3) return common::fail(Error::mlx(p + " P1: expected 3 outputs"));

  // The order differs from the first pass: here n_tiles comes second and n_bh third.
  const Array dims_p2 = TRY(u32_array({uint32_t(hd), uint32_t(s.n_tiles), uint32_t(s.n_bh)}, l.family, "dims_p2"));
  // Chosen by family alone, without the code width: the second pass reads only partial floats,
  // never packed codes.
  auto p2 = flash_kernels::p2_kernel(l.id);
  if (!p2.ok()) return common::fail(Error::mlx(std::string(p2.error().text())));
  // The tile axis is gone, leaving one group per query head. With 8 heads in all and a head_dim of
  // 128, x is 1024, which makes 8 groups and 1024 output floats.
  const int64_t p2_x = int64_t{s.n_bh} * hd;
  if (p2_x > std::numeric_limits<int32_t>::max())
    return common::fail(Error::quant(p + " P2: grid x " + num(p2_x) + " exceeds i32::MAX"));
  KernelCall second;
  second.inputs = {&partial[0], &partial[1], &partial[2], &dims_p2};
  second.outputs = {{{s.n_bh * hd}, Dtype::F32}};
  second.grid = {static_cast<int32_t>(p2_x), 1, 1};
  second.thread_group = {hd, 1};
  std::vector<Array> out = TRY(run_kernel(**p2, second));
  if (out.empty()) return common::fail(Error::mlx(p + " P2: expected 1 output"));
  return out[0].reshape({s.d.b, s.n_q_heads, 1, hd}, device);
}

// The three accepted types reach the kernel unconverted, and any other is refused rather than
// cast. Rows are per stored head, so the values are not repeated for the query heads that share
// them.
Result<Array> dense_values(const Family& f, const Sizes& s, const Array& v, Device device) {
  const Dtype t = v.dtype();
  if (t != Dtype::F32 && t != Dtype::Bf16 && t != Dtype::F16)
    return common::fail(Error::quant(std::string(f.prefix) + ": V dtype must be F32 / Bf16 / F16, got " +
                                     std::string(mlx::dtype_debug_name(t))));
  return v.reshape({s.tokens * s.d.head_dim}, device);
}

}  // namespace

// Attention over rotor-packed keys and dense values. Bits only selects the first kernel; the
// packing itself is not checked against it. k and dense are named locals because the launch keeps
// pointers to their arrays.
template <uint8_t Bits>
Result<Array> rotor_flash_decode_sdpa(const Array& query, const Array& codes, const Array& scales, const Array& norms,
                                      const Array& rotors, const Array& v, const Array* mask, float scale, int32_t b,
                                      int32_t kv_h, int32_t kv_seq, int32_t head_dim, int32_t heads_per_kv,
                                      Device device) {
  const FlashDecodeDims dims{b, kv_h, kv_seq, head_dim, heads_per_kv};
  TRY_VOID(validate(kRotor, dims));
  const Sizes s = sizes_of(kRotor, dims);
  const FlatStore k = TRY(flat_store(s, codes, scales, norms, &rotors, device));
  const Array dense = TRY(dense_values(kRotor, s, v, device));
  // The braces list the inputs in kernel order, the norms at their true length without the padding
  // that the symmetric variants add.
  Launch l{kRotor, FamilyId::Rotor, Bits, s, {&k.codes, &k.scales, &k.norms, &k.rotors, &dense}};
  return launch(l, query, mask, scale, device);
}

// Follows the rotor path but without a rotor table, so the dense values move up to the fourth
// slot.
template <uint8_t Bits>
Result<Array> iso_flash_decode_sdpa(const Array& query, const Array& codes, const Array& scales, const Array& norms,
                                    const Array& v, const Array* mask, float scale, int32_t b, int32_t kv_h,
                                    int32_t kv_seq, int32_t head_dim, int32_t heads_per_kv, Device device) {
  const FlashDecodeDims dims{b, kv_h, kv_seq, head_dim, heads_per_kv};
  TRY_VOID(validate(kIso, dims));
  const Sizes s = sizes_of(kIso, dims);
  const FlatStore k = TRY(flat_store(s, codes, scales, norms, nullptr, device));
  const Array dense = TRY(dense_values(kIso, s, v, device));
  Launch l{kIso, FamilyId::Iso, Bits, s, {&k.codes, &k.scales, &k.norms, &dense}};
  return launch(l, query, mask, scale, device);
}

// Keys and values are both packed here. One Sizes serves both, so the two stores must agree in
// token count and group count.
template <uint8_t Bits>
Result<Array> rotor_flash_decode_symv_sdpa(const Array& query, const RotorPackedView& k, const RotorPackedView& v,
                                           const Array* mask, const FlashDecodeDims& dims, Device device,
                                           float scale) {
  TRY_VOID(validate(kRotorSymv, dims));
  const Sizes s = sizes_of(kRotorSymv, dims);
  FlatStore kf = TRY(flat_store(s, *k.codes, *k.scales, *k.norms, k.rotors, device));
  FlatStore vf = TRY(flat_store(s, *v.codes, *v.scales, *v.norms, v.rotors, device));
  // Padding has to follow flat_store, which reshapes to exactly s.tokens entries and would not
  // accept a padded array.
  kf.norms = TRY(pad_norms_to_device_floor(std::move(kf.norms), s.tokens, device));
  vf.norms = TRY(pad_norms_to_device_floor(std::move(vf.norms), s.tokens, device));
  Launch l{kRotorSymv, FamilyId::RotorSymv, Bits, s,
           {&kf.codes, &kf.scales, &kf.norms, &kf.rotors, &vf.codes, &vf.scales, &vf.norms, &vf.rotors}};
  return launch(l, query, mask, scale, device);
}

// The iso form has six store inputs, three for the keys followed by three for the values, with no
// rotor slots.
template <uint8_t Bits>
Result<Array> iso_flash_decode_symv_sdpa(const Array& query, const IsoPackedView& k, const IsoPackedView& v,
                                         const Array* mask, const FlashDecodeDims& dims, Device device, float scale) {
  TRY_VOID(validate(kIsoSymv, dims));
  const Sizes s = sizes_of(kIsoSymv, dims);
  FlatStore kf = TRY(flat_store(s, *k.codes, *k.scales, *k.norms, nullptr, device));
  FlatStore vf = TRY(flat_store(s, *v.codes, *v.scales, *v.norms, nullptr, device));
  kf.norms = TRY(pad_norms_to_device_floor(std::move(kf.norms), s.tokens, device));
  vf.norms = TRY(pad_norms_to_device_floor(std::move(vf.norms), s.tokens, device));
  Launch l{kIsoSymv, FamilyId::IsoSymv, Bits, s, {&kf.codes, &kf.scales, &kf.norms, &vf.codes, &vf.scales, &vf.norms}};
  return launch(l, query, mask, scale, device);
}

Result<Array> planar_flash_decode_sdpa(const Array& query, const Array& codes, const Array& scales, const Array& rot,
                                       const Array& v, const Array* mask, float scale, int32_t b, int32_t kv_h,
                                       int32_t kv_seq, int32_t head_dim, int32_t heads_per_kv, Device device) {
  const FlashDecodeDims dims{b, kv_h, kv_seq, head_dim, heads_per_kv};
  TRY_VOID(validate(kPlanar, dims));
  const Sizes s = sizes_of(kPlanar, dims);
  // Per token these are head_dim/8, head_dim/2 and head_dim/16 entries: 8, 32 and 4 for a head_dim
  // of 64. The divisions are exact because validate has made head_dim a multiple of 32.
  const Array c = TRY(codes.reshape({s.tokens * head_dim / 8}, device));
  const Array sc = TRY(scales.reshape({s.tokens * head_dim / 2}, device));
  const Array r = TRY(rot.reshape({s.tokens * head_dim / 16}, device));
  const Array dense = TRY(dense_values(kPlanar, s, v, device));
  Launch l{kPlanar, FamilyId::Planar, 4, s, {&c, &sc, &r, &dense}};
  return launch(l, query, mask, scale, device);
}

// Extends a short flat array at its end, so existing norms keep their token index: a len of 5
// gains 11 entries, and 16 or more returns unchanged. len must be the array's real length, as the
// amount to add is computed from it.
Result<Array> pad_norms_to_device_floor(Array norms, int32_t len, Device device) {
  constexpr int32_t kFloor = 16;
  if (len >= kFloor) return norms;
  return mlx::ops::shape::pad(norms, {0}, {0}, {kFloor - len}, device);
}

// The templates are defined in this source file, so callers elsewhere can link only against the
// widths instantiated here. A new width needs a line below as well as a kernel for it; planar is
// no template and needs none.
#define TESSEL_FLASH_DECODE_WIDTH(B)                                                                                \
  template Result<Array> rotor_flash_decode_sdpa<B>(const Array&, const Array&, const Array&, const Array&,         \
                                                    const Array&, const Array&, const Array*, float, int32_t,       \
                                                    int32_t, int32_t, int32_t, int32_t, Device);                    \
  template Result<Array> iso_flash_decode_sdpa<B>(const Array&, const Array&, const Array&, const Array&,           \
                                                  const Array&, const Array*, float, int32_t, int32_t, int32_t,     \
                                                  int32_t, int32_t, Device);                                        \
  template Result<Array> rotor_flash_decode_symv_sdpa<B>(const Array&, const RotorPackedView&,                      \
                                                         const RotorPackedView&, const Array*,                      \
                                                         const FlashDecodeDims&, Device, float);                    \
  template Result<Array> iso_flash_decode_symv_sdpa<B>(const Array&, const IsoPackedView&, const IsoPackedView&,    \
                                                       const Array*, const FlashDecodeDims&, Device, float);
TESSEL_FLASH_DECODE_WIDTH(3)
TESSEL_FLASH_DECODE_WIDTH(4)
#undef TESSEL_FLASH_DECODE_WIDTH

}  // namespace tessel::kv_quant
