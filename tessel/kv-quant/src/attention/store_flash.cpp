// Store flash: the pass-1 kernel's text, its CPU implementation and the wrapper that runs it and
// TurboFlash's merge pass.

#include "store_flash.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "kernel_buffers.h"
#include "simd_rows.h"
#include "store_flash_rows.h"
#include "tessel/kv-quant/codec_kernel.h"
#include "tessel/kv-quant/turbo_flash.h"
#include "tessel/kv-quant/turboquant.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Dtype;

namespace {

constexpr int32_t kShortBlock = 64, kLongBlock = 256;

// One threadgroup of 32 lanes per (query head, block); lane i holds dimensions i, i + 32, ...
constexpr const char* kP1Body = R"(
    uint qh = threadgroup_position_in_grid.x;
    uint block = threadgroup_position_in_grid.y;
    uint lane = thread_position_in_threadgroup.x;
    uint n_q = params[0], n_kv = params[1], T = params[2], D = params[3];
    uint n_blocks = params[4], v_bits = params[5], block_len = params[6], q8_group = params[7];
    if (qh >= n_q || block >= n_blocks) return;
    uint kvh = qh / (n_q / n_kv);
    uint t0 = block * block_len, t1 = min(t0 + block_len, T);
    uint per_lane = D / 32;
    float q[8], o[8];
    for (uint i = 0; i < per_lane; ++i) { q[i] = q_flat[qh * D + lane + i * 32]; o[i] = 0.0f; }
    float m = -INFINITY, l = 0.0f;
    for (uint t = t0; t < t1; ++t) {
        uint slot = t * n_kv + kvh;
        float part = 0.0f;
        for (uint i = 0; i < per_lane; ++i) {
            uint d = lane + i * 32;
            int code = int((k_codes[slot * (D / 4) + d / 4] >> (8 * (d % 4))) & 0xFFu);
            if (code & 0x80) code -= 256;
            part += q[i] * float(code) * k_scales[(slot * D + d) / q8_group];
        }
        float score = simd_sum(part);
        float new_m = max(m, score);
        float a = exp(m - new_m), e = exp(score - new_m);
        for (uint i = 0; i < per_lane; ++i) {
            uint d = lane + i * 32;
            float v;
            if (v_bits == 8) {
                int vc = int((v_codes[slot * (D / 4) + d / 4] >> (8 * (d % 4))) & 0xFFu);
                if (vc & 0x80) vc -= 256;
                v = float(vc) * v_scales[(slot * D + d) / q8_group];
            } else {
                uint nib = (v_codes[slot * (D / 8) + d / 8] >> (4 * (d % 8))) & 0xFu;
                v = TURBO_CB[nib] * v_scales[slot * (D / 32) + d / 32];
            }
            o[i] = o[i] * a + e * v;
        }
        l = l * a + e;
        m = new_m;
    }
    for (uint i = 0; i < per_lane; ++i) partial_out[(qh * n_blocks + block) * D + lane + i * 32] = o[i];
    if (lane == 0) {
        partial_ms[(qh * n_blocks + block) * 2] = m;
        partial_ms[(qh * n_blocks + block) * 2 + 1] = l;
    }
)";

struct Params {
  int64_t n_q, n_kv, T, D, n_blocks, v_bits, block, q8_group;
  int64_t rep() const { return n_q / n_kv; }
  int64_t v_words() const { return v_bits == 8 ? D / 4 : D / 8; }
  // A row's first q8 scale: q8 groups run over the flattened rows (with groups of 128 two rows of
  // 64 share one).
  int64_t k_scale_at(int64_t slot) const { return slot * D / q8_group; }
  int64_t k_scale_count(int64_t slots) const { return (slots * D + q8_group - 1) / q8_group; }
  int64_t v_scale_at(int64_t slot) const { return v_bits == 8 ? k_scale_at(slot) : slot * (D / 32); }
  int64_t v_scale_count(int64_t slots) const { return v_bits == 8 ? k_scale_count(slots) : slots * (D / 32); }
};

#ifdef TESSEL_ATTN_AVX2
// outs[r][d] += Σ_j w[j][r] · scale_j[d / 32] · cb[code_j[d]] over NT turbo4 rows (16 bytes and
// one scale per 32 dimensions), for NQ accumulators at once, the outputs kept in the order
// turbo4_lookup gives each eight dimensions in (put back by the caller).
template <int NT, int NQ>
void add_turbo4(const uint8_t* const* codes, const float* const* scales, const float (*w)[4], float* const* outs,
                int32_t d, const attn_rows::Turbo4Planes& book) {
  for (int32_t g = 0; g < d / 32; ++g) {
    __m256 o[NQ][4];
    for (int r = 0; r < NQ; ++r)
      for (int c = 0; c < 4; ++c) o[r][c] = _mm256_loadu_ps(outs[r] + 32 * g + 8 * c);
    for (int j = 0; j < NT; ++j) {
      __m256 v[4];
      attn_rows::turbo4_lookup<32>(codes[j] + 16 * g, book, v);
      for (int r = 0; r < NQ; ++r) {
        const __m256 ws = _mm256_set1_ps(w[j][r] * scales[j][g]);
        for (int c = 0; c < 4; ++c) o[r][c] = _mm256_fmadd_ps(ws, v[c], o[r][c]);
      }
    }
    for (int r = 0; r < NQ; ++r)
      for (int c = 0; c < 4; ++c) _mm256_storeu_ps(outs[r] + 32 * g + 8 * c, o[r][c]);
  }
}

template <int NT>
void add_turbo4_rows(int32_t count, const uint8_t* const* codes, const float* const* scales, const float (*w)[4],
                     float* const* outs, int32_t d, const attn_rows::Turbo4Planes& book) {
  switch (count) {
    case 1: return add_turbo4<NT, 1>(codes, scales, w, outs, d, book);
    case 2: return add_turbo4<NT, 2>(codes, scales, w, outs, d, book);
    case 3: return add_turbo4<NT, 3>(codes, scales, w, outs, d, book);
    default: return add_turbo4<NT, 4>(codes, scales, w, outs, d, book);
  }
}
#endif

#ifndef TESSEL_ATTN_AVX2
// o[d] += w · x[d] over one decoded row.
void add_scaled(float* o, const float* x, float w, int32_t d) {
  for (int32_t i = 0; i < d; ++i) o[i] += w * x[i];
}
#endif

// The query heads of one KV head in groups of at most four (the row routines' widths).
constexpr int64_t kGroup = 4;

// One block of positions for every KV head: scores row by row in memory order, each query head's
// block maximum and sum, then the weighted values, again row by row in memory order.
void p1_block(const Params& p, const float* q, const int8_t* k_bytes, const float* k_scales, const uint32_t* v_codes,
              const float* v_scales, int64_t block, float* partial_out, float* partial_ms) {
  const int32_t D = static_cast<int32_t>(p.D);
  const int64_t rep = p.rep(), t0 = block * p.block;
  const int32_t n = static_cast<int32_t>(std::min(p.T - t0, p.block));
  thread_local std::vector<float> scratch;
  scratch.resize(size_t(p.n_q) * size_t(p.block + p.D) + 256);
  float* scores = scratch.data();                 // [n_q][block]: scores, then weights
  float* sums = scores + p.n_q * p.block;         // [n_q][D]
  [[maybe_unused]] float* values = sums + p.n_q * p.D;  // one decoded turbo4 row
  const float* qs[kGroup];
  float* outs[kGroup];
  // Four positions at a time for query heads in pairs, every head of them before the next four
  // (rows in memory order); the rest one at a time.
  int32_t t = 0;
  const int8_t* codes[4];
  const float* scales[4];
  float dots[4][4];
  if (rep % 2 == 0)
    for (; t + 4 <= n; t += 4)
      for (int64_t kv = 0; kv < p.n_kv; ++kv) {
        for (int j = 0; j < 4; ++j) {
          const int64_t slot = (t0 + t + j) * p.n_kv + kv;
          codes[j] = k_bytes + slot * D;
          scales[j] = k_scales + p.k_scale_at(slot);
        }
        for (int64_t r0 = 0; r0 < rep; r0 += 2) {
          qs[0] = q + (kv * rep + r0) * D, qs[1] = qs[0] + D;
          store_rows::q8_dots(4, 2, qs, codes, scales, D, dots);
          for (int j = 0; j < 4; ++j) {
            scores[(kv * rep + r0) * p.block + t + j] = dots[j][0];
            scores[(kv * rep + r0 + 1) * p.block + t + j] = dots[j][1];
          }
        }
      }
  for (; t < n; ++t)
    for (int64_t kv = 0; kv < p.n_kv; ++kv) {
      const int64_t slot = (t0 + t) * p.n_kv + kv;
      codes[0] = k_bytes + slot * D;
      scales[0] = k_scales + p.k_scale_at(slot);
      for (int64_t r0 = 0; r0 < rep; r0 += kGroup) {
        const int32_t count = static_cast<int32_t>(std::min(kGroup, rep - r0));
        for (int32_t j = 0; j < count; ++j) qs[j] = q + (kv * rep + r0 + j) * D;
        store_rows::q8_dots(1, count, qs, codes, scales, D, dots);
        for (int32_t j = 0; j < count; ++j) scores[(kv * rep + r0 + j) * p.block + t] = dots[0][j];
      }
    }
  const float minus_inf = -std::numeric_limits<float>::infinity();
  for (int64_t qh = 0; qh < p.n_q; ++qh) {
    float* row = scores + qh * p.block;
    float top = minus_inf;
    for (int32_t i = 0; i < n; ++i) top = std::max(top, row[i]);
    float sum = 0.0f;
    if (top != minus_inf) {
      for (int32_t i = 0; i < n; ++i) row[i] -= top;
      attn_rows::exp_rows(row, row, n);
      sum = attn_rows::sum_row(row, n);
    } else {
      std::fill(row, row + n, 0.0f);
    }
    partial_ms[(qh * p.n_blocks + block) * 2] = top;
    partial_ms[(qh * p.n_blocks + block) * 2 + 1] = sum;
  }
  std::fill(sums, sums + p.n_q * p.D, 0.0f);
  const float* cb = turbo_codebook(4).data();
  const int64_t v_words = p.v_words();
  // Values four positions at a time (two for turbo4 rows), every head of them before the next
  // ones (rows in memory order).
  constexpr int32_t kTogether = 4;
#ifdef TESSEL_ATTN_AVX2
  const attn_rows::Turbo4Planes book(cb);
  const int32_t step = p.v_bits == 8 ? kTogether : 2;
#else
  const int32_t step = p.v_bits == 8 ? kTogether : 1;
#endif
  float ws[kTogether][kGroup];
  for (t = 0; t < n;) {
    const int32_t together = t + step <= n ? step : 1;
    for (int64_t kv = 0; kv < p.n_kv; ++kv)
      for (int64_t r0 = 0; r0 < rep; r0 += kGroup) {
        const int32_t count = static_cast<int32_t>(std::min(kGroup, rep - r0));
        const float* weights = scores + (kv * rep + r0) * p.block;
        bool any = false;
        for (int32_t j = 0; j < count; ++j) outs[j] = sums + (kv * rep + r0 + j) * D;
        for (int32_t i = 0; i < together; ++i) {
          const int64_t slot = (t0 + t + i) * p.n_kv + kv;
          codes[i] = reinterpret_cast<const int8_t*>(v_codes + slot * v_words);
          scales[i] = v_scales + p.v_scale_at(slot);
          for (int32_t j = 0; j < count; ++j) {
            ws[i][j] = weights[j * p.block + t + i];
            any = any || ws[i][j] != 0.0f;
          }
        }
        if (!any) continue;
        if (p.v_bits == 8) {
          store_rows::add_q8(together, count, codes, scales, ws, outs, D);
          continue;
        }
#ifdef TESSEL_ATTN_AVX2
        const auto* bytes = reinterpret_cast<const uint8_t* const*>(codes);
        if (together == 2) add_turbo4_rows<2>(count, bytes, scales, ws, outs, D, book);
        else add_turbo4_rows<1>(count, bytes, scales, ws, outs, D, book);
#else
        const int64_t slot = (t0 + t) * p.n_kv + kv;
        attn_rows::decode_turbo4(v_codes + slot * v_words, v_scales + p.v_scale_at(slot), cb, D, values);
        for (int32_t j = 0; j < count; ++j)
          if (ws[0][j] != 0.0f) add_scaled(outs[j], values, ws[0][j], D);
#endif
      }
    t += together;
  }
#ifdef TESSEL_ATTN_AVX2
  if (p.v_bits == 4)
    for (int64_t i = 0; i < p.n_q * p.D; i += 8)
      _mm256_storeu_ps(sums + i, attn_rows::from_lookup_order(_mm256_loadu_ps(sums + i)));
#endif
  for (int64_t qh = 0; qh < p.n_q; ++qh)
    std::memcpy(partial_out + (qh * p.n_blocks + block) * D, sums + qh * D, sizeof(float) * size_t(D));
}

void run_p1(const mlx::KernelLaunch& launch) {
  const auto* raw = input_of<uint32_t>(launch, 5, Dtype::U32, 8);
  const Params p{raw[0], raw[1], raw[2], raw[3], raw[4], raw[5], raw[6], raw[7]};
  // Groups of 64 only for rows of one head of 64 (the row loops take one scale per row then).
  const bool group_fits = p.q8_group == 128 || (p.q8_group == 64 && p.D == 64);
  if ((p.D != 64 && p.D != 128 && p.D != 256) || !group_fits || p.n_kv == 0 || p.n_q % p.n_kv != 0 || p.T < 1 || (p.v_bits != 4 && p.v_bits != 8) ||
      p.block < 1 || p.block > kLongBlock || p.n_blocks != (p.T + p.block - 1) / p.block)
    throw std::runtime_error("store_flash_p1: parameters do not fit the kernel");
  if (launch.thread_group[0] != 32 || launch.grid[0] != p.n_q * 32 || launch.grid[1] != p.n_blocks)
    throw std::runtime_error("store_flash_p1: grid does not fit the kernel");
  const int64_t slots = p.T * p.n_kv;
  const auto* q = input_of<float>(launch, 0, Dtype::F32, p.n_q * p.D);
  const auto* k_codes = input_of<uint32_t>(launch, 1, Dtype::U32, slots * (p.D / 4));
  const auto* k_scales = input_of<float>(launch, 2, Dtype::F32, p.k_scale_count(slots));
  const auto* v_codes = input_of<uint32_t>(launch, 3, Dtype::U32, slots * p.v_words());
  const auto* v_scales = input_of<float>(launch, 4, Dtype::F32, p.v_scale_count(slots));
  auto* partial_out = output_of<float>(launch, 0, Dtype::F32, p.n_blocks * p.n_q * p.D);
  auto* partial_ms = output_of<float>(launch, 1, Dtype::F32, p.n_blocks * p.n_q * 2);
  const auto* k_bytes = reinterpret_cast<const int8_t*>(k_codes);
  launch.parallel_for_independent(p.n_blocks, 1, [&](int64_t begin, int64_t end) {
    for (int64_t block = begin; block < end; ++block)
      p1_block(p, q, k_bytes, k_scales, v_codes, v_scales, block, partial_out, partial_ms);
  });
}

CodecKernel& p1_slot() {
  static CodecKernel kernel(
      "store_flash_p1", "tessel_store_flash_p1", turbo_flash_header(), kP1Body,
      {"q_flat", "k_codes", "k_scales", "v_codes", "v_scales", "params"}, {"partial_out", "partial_ms"},
      mlx::KernelImplementation{{"q_flat", "k_codes", "k_scales", "v_codes", "v_scales", "params"},
                                {"partial_out", "partial_ms"},
                                run_p1});
  return kernel;
}

Result<Array> u32_array(const std::vector<uint32_t>& values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  auto a = Array::from_bytes(bytes, {static_cast<int32_t>(values.size())}, Dtype::U32);
  if (!a.ok()) return common::fail(Error::mlx("store flash params: " + std::string(a.error().text())));
  return std::move(a).value();
}

}  // namespace

int32_t store_flash_block(int32_t t_active) { return t_active >= 32 * kLongBlock ? kLongBlock : kShortBlock; }

Result<const mlx::MetalKernel*> store_flash_p1_kernel() { return p1_slot().get(); }

Result<Array> store_flash_sdpa(const Array& queries, const Array& k_codes, const Array& k_scales,
                               const Array& v_codes, const Array& v_scales, int32_t n_q_heads, int32_t n_kv_heads,
                               int32_t t_active, int32_t v_bits, int32_t head_dim, int32_t q8_group) {
  if (head_dim != 64 && head_dim != 128 && head_dim != 256)
    return common::fail(Error::quant("store_flash_sdpa: head_dim=" + std::to_string(head_dim) + " not supported"));
  if (q8_group != 128 && !(q8_group == 64 && head_dim == 64))
    return common::fail(Error::quant("store_flash_sdpa: q8 groups of " + std::to_string(q8_group) +
                                     " do not fit head_dim=" + std::to_string(head_dim)));
  if (n_kv_heads < 1 || n_q_heads % n_kv_heads != 0 || t_active < 1 || (v_bits != 4 && v_bits != 8))
    return common::fail(Error::quant("store_flash_sdpa: " + std::to_string(n_q_heads) + " query heads over " +
                                     std::to_string(n_kv_heads) + " KV heads, " + std::to_string(t_active) +
                                     " positions, " + std::to_string(v_bits) + "-bit values do not fit the kernel"));
  const int64_t rows = n_q_heads;
  const Array q = TRY(flat_f32(queries, rows * head_dim));
  const int32_t block = store_flash_block(t_active);
  const int32_t n_blocks = (t_active + block - 1) / block;
  const Array p1_params = TRY(u32_array({uint32_t(n_q_heads), uint32_t(n_kv_heads), uint32_t(t_active),
                                         uint32_t(head_dim), uint32_t(n_blocks), uint32_t(v_bits), uint32_t(block),
                                         uint32_t(q8_group)}));
  const mlx::MetalKernel* p1 = TRY(store_flash_p1_kernel());
  KernelCall first;
  first.inputs = {&q, &k_codes, &k_scales, &v_codes, &v_scales, &p1_params};
  first.outputs = {{{static_cast<int32_t>(n_blocks * rows * head_dim)}, Dtype::F32},
                   {{static_cast<int32_t>(n_blocks * rows * 2)}, Dtype::F32}};
  first.grid = {static_cast<int32_t>(rows * 32), n_blocks, 1};
  first.thread_group = {32, 1};
  std::vector<Array> partial = TRY(run_kernel(*p1, first));
  if (partial.size() < 2) return common::fail(Error::mlx("store_flash_p1: expected 2 outputs"));
  const Array out = TRY(turbo_flash_merge(partial[0], partial[1], n_blocks, rows, head_dim));
  return out.reshape({1, n_q_heads, 1, head_dim}, mlx::Device::Gpu);
}

}  // namespace tessel::kv_quant
