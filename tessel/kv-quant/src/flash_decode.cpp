#include "tessel/kv-quant/flash_decode.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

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

struct Family {
  const char* prefix;     // "rotor_flash_decode"
  const char* cap_name;   // "ROTOR_FLASH_HEAD_DIM_MAX"
  const char* file;       // "metal/rotor_flash_decode_p1.metal"
  bool iso;
};

constexpr Family kRotor{"rotor_flash_decode", "ROTOR_FLASH_HEAD_DIM_MAX", "metal/rotor_flash_decode_p1.metal", false};
constexpr Family kRotorSymv{"rotor_flash_decode_symv", "ROTOR_FLASH_HEAD_DIM_MAX",
                            "metal/rotor_flash_decode_symv_p1.metal", false};
constexpr Family kIso{"iso_flash_decode", "ISO_FLASH_HEAD_DIM_MAX", "metal/iso_flash_decode_p1.metal", true};
constexpr Family kIsoSymv{"iso_flash_decode_symv", "ISO_FLASH_HEAD_DIM_MAX", "metal/iso_flash_decode_symv_p1.metal",
                          true};

Result<void> validate(const Family& f, const FlashDecodeDims& d) {
  const std::string p = f.prefix;
  if (d.head_dim < 1) return common::fail(Error::quant(p + ": head_dim=" + num(d.head_dim) + " must be positive"));
  if ((d.head_dim & (d.head_dim - 1)) != 0)
    return common::fail(Error::quant(p + ": head_dim=" + num(d.head_dim) +
                                     " must be a power of two for the tree reduction; caller falls back to the CPU "
                                     "dequant path"));
  if (d.head_dim > kFlashHeadDimMax)
    return common::fail(Error::quant(p + ": head_dim=" + num(d.head_dim) + " exceeds " + f.cap_name + "=" +
                                     num(kFlashHeadDimMax) + "; raise the static threadgroup-array sizes in " +
                                     f.file + " to support it"));
  if (f.iso && d.head_dim % kIsoGroupSize != 0)
    return common::fail(Error::quant(p + ": head_dim=" + num(d.head_dim) +
                                     " must be a multiple of the quaternion block size " + num(kIsoGroupSize)));
  if (d.heads_per_kv < 1)
    return common::fail(Error::quant(p + ": heads_per_kv must be > 0, got " + num(d.heads_per_kv)));
  if (d.b < 1 || d.kv_h < 1 || d.kv_seq < 1)
    return common::fail(Error::quant(p + ": b=" + num(d.b) + ", kv_h=" + num(d.kv_h) + ", kv_seq=" + num(d.kv_seq) +
                                     " must all be > 0"));
  return {};
}

// The array flattened to count elements of type `as`, on the host.
template <class T>
Result<std::vector<T>> host_flat(const Array& a, int64_t count, Dtype as, Device device) {
  Array flat = TRY(a.reshape({static_cast<int32_t>(count)}, device));
  if (flat.dtype() != as) flat = TRY(flat.astype(as, device));
  TRY_VOID(flat.eval());
  const std::vector<uint8_t> bytes = TRY(flat.to_bytes());
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

struct Sizes {
  FlashDecodeDims d;
  int32_t n_q_heads, n_bh, n_tiles, n_groups;
  int64_t tokens;  // b · kv_seq · kv_h
};

Sizes sizes_of(const Family& f, const FlashDecodeDims& d) {
  const int32_t n_q_heads = d.kv_h * d.heads_per_kv;
  const int32_t groups = f.iso ? d.head_dim / kIsoGroupSize : static_cast<int32_t>(rotor_n_groups(d.head_dim));
  return {d, n_q_heads, d.b * n_q_heads, (d.kv_seq + kFlashTileSize - 1) / kFlashTileSize, groups,
          int64_t{d.b} * d.kv_seq * d.kv_h};
}

// Every token-head of a packed store decoded, sequence-major [b, kv_seq, kv_h, head_dim].
Result<std::vector<float>> decode_rotor_store(const Sizes& s, const Array& codes, const Array& scales,
                                              const Array& norms, const Array& rotors, uint8_t bits, Device device) {
  const int64_t words = s.tokens * s.n_groups;
  const std::vector<uint32_t> c = TRY(host_flat<uint32_t>(codes, words, Dtype::U32, device));
  const std::vector<float> sc = TRY(host_flat<float>(scales, words, Dtype::F32, device));
  std::vector<float> n = TRY(host_flat<float>(norms, s.tokens, Dtype::F32, device));
  const std::vector<float> r = TRY(host_flat<float>(rotors, int64_t{s.n_groups} * 4, Dtype::F32, device));
  return rotor_decode(c, sc, n, r, static_cast<size_t>(s.d.head_dim), bits);
}

Result<std::vector<float>> decode_iso_store(const Sizes& s, const Array& codes, const Array& scales,
                                            const Array& norms, uint8_t bits, Device device) {
  const int64_t words = s.tokens * s.n_groups;
  const std::vector<uint32_t> c = TRY(host_flat<uint32_t>(codes, words, Dtype::U32, device));
  const std::vector<float> sc = TRY(host_flat<float>(scales, words, Dtype::F32, device));
  const std::vector<float> n = TRY(host_flat<float>(norms, s.tokens, Dtype::F32, device));
  std::vector<float> quats(static_cast<size_t>(words) * 4);
  for (size_t i = 0; i < quats.size(); ++i) quats[i] = iso_fixed_quat()[i % 4];
  return iso_decode_fast(c, sc, quats, n, static_cast<size_t>(s.tokens), static_cast<size_t>(s.d.head_dim), bits);
}

// Dense values [b, kv_h, kv_seq, head_dim] in their own type, read as f32 and laid out
// sequence-major like the decoded stores.
Result<std::vector<float>> dense_values(const Family& f, const Sizes& s, const Array& v, Device device) {
  const Dtype t = v.dtype();
  if (t != Dtype::F32 && t != Dtype::Bf16 && t != Dtype::F16)
    return common::fail(Error::quant(std::string(f.prefix) + ": V dtype must be F32 / Bf16 / F16, got " +
                                     std::string(mlx::dtype_debug_name(t))));
  const int32_t d = s.d.head_dim;
  const std::vector<float> head_major = TRY(host_flat<float>(v, s.tokens * d, Dtype::F32, device));
  std::vector<float> out(head_major.size());
  for (int32_t bi = 0; bi < s.d.b; ++bi)
    for (int32_t h = 0; h < s.d.kv_h; ++h)
      for (int32_t t = 0; t < s.d.kv_seq; ++t)
        std::memcpy(&out[((int64_t{bi} * s.d.kv_seq + t) * s.d.kv_h + h) * d],
                    &head_major[((int64_t{bi} * s.d.kv_h + h) * s.d.kv_seq + t) * d], sizeof(float) * d);
  return out;
}

struct Inputs {
  std::vector<float> query;  // [n_bh, head_dim]
  std::vector<float> keys;   // [b, kv_seq, kv_h, head_dim]
  std::vector<float> values;
  std::vector<float> mask;   // [n_bh, kv_seq], empty without a mask
  float scale = 0;
};

Result<Inputs> common_inputs(const Sizes& s, const Array& query, const Array* mask, float scale, Device device) {
  Inputs in;
  in.query = TRY(host_flat<float>(query, int64_t{s.n_bh} * s.d.head_dim, Dtype::F32, device));
  if (mask != nullptr) in.mask = TRY(host_flat<float>(*mask, int64_t{s.n_bh} * s.d.kv_seq, Dtype::F32, device));
  in.scale = scale;
  return in;
}

// The query-key dot product in the kernel's order: each 32-lane group summed, then the groups'
// sums folded in order.
float dot(const float* q, const float* k, int32_t n) {
  float total = 0;
  for (int32_t base = 0; base < n; base += 32) {
    float part = 0;
    for (int32_t i = base; i < std::min(base + 32, n); ++i) part += q[i] * k[i];
    total += part;
  }
  return total;
}

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Pass 1 and pass 2 over decoded rows.
Result<Array> attend(const Sizes& s, const Inputs& in) {
  const int32_t d = s.d.head_dim;
  const int64_t partial_len = int64_t{s.n_tiles} * s.n_bh * d;
  std::vector<float> partial_o(static_cast<size_t>(partial_len), 0.0f);
  std::vector<float> tile_max(static_cast<size_t>(s.n_tiles) * s.n_bh, kNegInf);
  std::vector<float> tile_sum(tile_max.size(), 0.0f);
  for (int32_t bh = 0; bh < s.n_bh; ++bh) {
    const int32_t batch = bh / s.n_q_heads, hq = bh % s.n_q_heads, kv_head = hq / s.d.heads_per_kv;
    const float* q = &in.query[int64_t{bh} * d];
    for (int32_t tile = 0; tile < s.n_tiles; ++tile) {
      float run_max = kNegInf, run_sum = 0;
      float* acc = &partial_o[(int64_t{tile} * s.n_bh + bh) * d];
      const int32_t end = std::min((tile + 1) * kFlashTileSize, s.d.kv_seq);
      for (int32_t t = tile * kFlashTileSize; t < end; ++t) {
        const int64_t kv_tok = (int64_t{batch} * s.d.kv_seq + t) * s.d.kv_h + kv_head;
        float score = dot(q, &in.keys[kv_tok * d], d) * in.scale;
        if (!in.mask.empty()) score += in.mask[(int64_t{batch} * s.n_q_heads + hq) * s.d.kv_seq + t];
        // A masked-out position adds nothing (and -inf - -inf would poison the row).
        if (score == kNegInf) continue;
        const float new_max = score > run_max ? score : run_max;
        const float corr = std::exp(run_max - new_max), es = std::exp(score - new_max);
        run_max = new_max;
        run_sum = run_sum * corr + es;
        const float* v = &in.values[kv_tok * d];
        for (int32_t i = 0; i < d; ++i) acc[i] = acc[i] * corr + es * v[i];
      }
      tile_max[int64_t{tile} * s.n_bh + bh] = run_max;
      tile_sum[int64_t{tile} * s.n_bh + bh] = run_sum;
    }
  }
  std::vector<float> dst(static_cast<size_t>(s.n_bh) * d, 0.0f);
  for (int32_t bh = 0; bh < s.n_bh; ++bh) {
    float gmax = kNegInf;
    for (int32_t t = 0; t < s.n_tiles; ++t) gmax = std::max(gmax, tile_max[int64_t{t} * s.n_bh + bh]);
    if (gmax == kNegInf) continue;  // no finite score: zeros
    float gsum = 0;
    for (int32_t t = 0; t < s.n_tiles; ++t) {
      const float m = tile_max[int64_t{t} * s.n_bh + bh];
      if (m != kNegInf) gsum += std::exp(m - gmax) * tile_sum[int64_t{t} * s.n_bh + bh];
    }
    const float inv = gsum > 0 ? 1.0f / gsum : 0.0f;
    for (int32_t i = 0; i < d; ++i) {
      float sum = 0;
      for (int32_t t = 0; t < s.n_tiles; ++t) {
        const float m = tile_max[int64_t{t} * s.n_bh + bh];
        if (m != kNegInf) sum += std::exp(m - gmax) * partial_o[(int64_t{t} * s.n_bh + bh) * d + i];
      }
      dst[int64_t{bh} * d + i] = sum * inv;
    }
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(dst.data()), dst.size() * sizeof(float));
  return Array::from_bytes(bytes, {s.d.b, s.n_q_heads, 1, d}, Dtype::F32);
}

}  // namespace

template <uint8_t Bits>
Result<Array> rotor_flash_decode_sdpa(const Array& query, const Array& codes, const Array& scales, const Array& norms,
                                      const Array& rotors, const Array& v, const Array* mask, float scale, int32_t b,
                                      int32_t kv_h, int32_t kv_seq, int32_t head_dim, int32_t heads_per_kv,
                                      Device device) {
  const FlashDecodeDims dims{b, kv_h, kv_seq, head_dim, heads_per_kv};
  TRY_VOID(validate(kRotor, dims));
  const Sizes s = sizes_of(kRotor, dims);
  Inputs in = TRY(common_inputs(s, query, mask, scale, device));
  in.keys = TRY(decode_rotor_store(s, codes, scales, norms, rotors, Bits, device));
  in.values = TRY(dense_values(kRotor, s, v, device));
  return attend(s, in);
}

template <uint8_t Bits>
Result<Array> iso_flash_decode_sdpa(const Array& query, const Array& codes, const Array& scales, const Array& norms,
                                    const Array& v, const Array* mask, float scale, int32_t b, int32_t kv_h,
                                    int32_t kv_seq, int32_t head_dim, int32_t heads_per_kv, Device device) {
  const FlashDecodeDims dims{b, kv_h, kv_seq, head_dim, heads_per_kv};
  TRY_VOID(validate(kIso, dims));
  const Sizes s = sizes_of(kIso, dims);
  Inputs in = TRY(common_inputs(s, query, mask, scale, device));
  in.keys = TRY(decode_iso_store(s, codes, scales, norms, Bits, device));
  in.values = TRY(dense_values(kIso, s, v, device));
  return attend(s, in);
}

template <uint8_t Bits>
Result<Array> rotor_flash_decode_symv_sdpa(const Array& query, const RotorPackedView& k, const RotorPackedView& v,
                                           const Array* mask, const FlashDecodeDims& dims, Device device,
                                           float scale) {
  TRY_VOID(validate(kRotorSymv, dims));
  const Sizes s = sizes_of(kRotorSymv, dims);
  const auto len = static_cast<int32_t>(s.tokens);
  const Array k_norms = TRY(pad_norms_to_device_floor(TRY(k.norms->try_clone()), len, device));
  const Array v_norms = TRY(pad_norms_to_device_floor(TRY(v.norms->try_clone()), len, device));
  Inputs in = TRY(common_inputs(s, query, mask, scale, device));
  const Array k_head = TRY(k_norms.slice({0}, {len}, {1}, device));
  const Array v_head = TRY(v_norms.slice({0}, {len}, {1}, device));
  in.keys = TRY(decode_rotor_store(s, *k.codes, *k.scales, k_head, *k.rotors, Bits, device));
  in.values = TRY(decode_rotor_store(s, *v.codes, *v.scales, v_head, *v.rotors, Bits, device));
  return attend(s, in);
}

template <uint8_t Bits>
Result<Array> iso_flash_decode_symv_sdpa(const Array& query, const IsoPackedView& k, const IsoPackedView& v,
                                         const Array* mask, const FlashDecodeDims& dims, Device device, float scale) {
  TRY_VOID(validate(kIsoSymv, dims));
  const Sizes s = sizes_of(kIsoSymv, dims);
  const auto len = static_cast<int32_t>(s.tokens);
  const Array k_norms = TRY(pad_norms_to_device_floor(TRY(k.norms->try_clone()), len, device));
  const Array v_norms = TRY(pad_norms_to_device_floor(TRY(v.norms->try_clone()), len, device));
  Inputs in = TRY(common_inputs(s, query, mask, scale, device));
  const Array k_head = TRY(k_norms.slice({0}, {len}, {1}, device));
  const Array v_head = TRY(v_norms.slice({0}, {len}, {1}, device));
  in.keys = TRY(decode_iso_store(s, *k.codes, *k.scales, k_head, Bits, device));
  in.values = TRY(decode_iso_store(s, *v.codes, *v.scales, v_head, Bits, device));
  return attend(s, in);
}

Result<Array> pad_norms_to_device_floor(Array norms, int32_t len, Device device) {
  constexpr int32_t kFloor = 16;
  if (len >= kFloor) return norms;
  return mlx::ops::shape::pad(norms, {0}, {0}, {kFloor - len}, device);
}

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
