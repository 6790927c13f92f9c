#pragma once
// Small helpers for the cache tests: seeded random arrays, host read-back and a plain
// softmax(QK^T)V reference with grouped-query heads.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/mixed_quant.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/ops.h"
#include "testkit/all_close.h"

namespace ks = tessel::kernel_switches;

namespace tessel::kv_quant {

// Puts a cache into states that would take thousands of steps, or a mismatched source, to reach.
struct KvCacheTestPeer {
  static void set_offset(KvCache& cache, int32_t offset) { cache.offset_ = offset; }
  static void set_storage_kind(KvCache& cache, StorageKind kind) { cache.storage_.kind = kind; }
  // Pages the cache's type without the process-wide switch.
  static void make_paged(KvCache& cache) {
    cache.storage_.kind = StorageKind::Paged;
    cache.storage_.paged_quant = cache.quant_;
  }
  // The decode path of one layout, called directly (update() only routes a cache to its own).
  static Result<void> append_flash_rows(KvCache& cache, const mlx::Array& k, const mlx::Array& v, int32_t start) {
    return cache.append_flash_buffers_from_new(k, v, start, k.shape()[2]);
  }
  // Cuts the V store alone, so a symmetric pair disagrees.
  static void cut_v_store(KvCache& cache, int32_t n) { cache.storage_.v_store->truncate_to(n); }
  static Result<KvPair> decode_path(KvCache& cache, StorageKind path, const mlx::Array& k, const mlx::Array& v,
                                    mlx::Device device) {
    return cache.update_codec_path(path, k, v, device);
  }
};

}  // namespace tessel::kv_quant

namespace kvtest {

using tessel::mlx::Array;
using tessel::mlx::Device;
using tessel::mlx::Dtype;

inline Array from_floats(const std::vector<float>& values, const std::vector<int32_t>& shape, Dtype dtype = Dtype::F32) {
  std::vector<uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  auto a = Array::from_bytes(bytes, shape, Dtype::F32);
  EXPECT_TRUE(a);
  if (dtype == Dtype::F32) return std::move(a).value();
  auto cast = a->astype(dtype, Device::Cpu);
  EXPECT_TRUE(cast);
  return std::move(cast).value();
}

inline Array random_array(const std::vector<int32_t>& shape, uint32_t seed, Dtype dtype = Dtype::Bf16) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  std::vector<float> values(n);
  for (float& v : values) v = dist(rng);
  return from_floats(values, shape, dtype);
}

// n standard-normal values from a seeded generator.
inline std::vector<float> gaussian(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

inline std::vector<float> host(const Array& a) {
  auto v = tessel::kv_quant::array_to_f32_vec(a, Device::Cpu);
  EXPECT_TRUE(v) << (v ? "" : v.error().display());
  return v ? std::move(v).value() : std::vector<float>{};
}

// Rows [start, stop) of axis 2.
inline Array rows(const Array& a, int32_t start, int32_t stop) {
  const auto s = a.shape();
  auto r = a.slice({0, 0, start, 0}, {s[0], s[1], stop, s[3]}, {1, 1, 1, 1}, Device::Cpu);
  EXPECT_TRUE(r);
  return std::move(r).value();
}

// softmax(q k^T * scale) v where allowed(query position, key position); query i sits at
// position q_start + i.
inline std::vector<float> reference_attention(const Array& q, const Array& k, const Array& v, float scale,
                                              int32_t q_start, const std::function<bool(int32_t, int32_t)>& allowed) {
  const auto qs = q.shape();
  const auto ks = k.shape();
  const auto vs = v.shape();
  const auto hq = host(q), hk = host(k), hv = host(v);
  const int32_t B = qs[0], Hq = qs[1], L = qs[2], D = qs[3], Hkv = ks[1], S = ks[2], Dv = vs[3];
  std::vector<float> out(static_cast<size_t>(B) * Hq * L * Dv, 0.0f);
  for (int32_t b = 0; b < B; ++b)
    for (int32_t h = 0; h < Hq; ++h) {
      const int32_t kvh = h / (Hq / Hkv);
      for (int32_t i = 0; i < L; ++i) {
        std::vector<double> scores(S, -INFINITY);
        double top = -INFINITY;
        for (int32_t j = 0; j < S; ++j) {
          if (!allowed(q_start + i, j)) continue;
          double dot = 0;
          for (int32_t d = 0; d < D; ++d)
            dot += double(hq[((size_t(b) * Hq + h) * L + i) * D + d]) * hk[((size_t(b) * Hkv + kvh) * S + j) * D + d];
          scores[j] = dot * scale;
          top = std::max(top, scores[j]);
        }
        double total = 0;
        for (double& s : scores) total += (s = std::isinf(s) ? 0.0 : std::exp(s - top));
        for (int32_t j = 0; j < S; ++j)
          for (int32_t d = 0; d < Dv; ++d)
            out[((size_t(b) * Hq + h) * L + i) * Dv + d] +=
                float(scores[j] / total * hv[((size_t(b) * Hkv + kvh) * S + j) * Dv + d]);
      }
    }
  return out;
}

// The decode mirror choice fixed for the life of the object, then put back.
class DecodeMirrorFor {
 public:
  explicit DecodeMirrorFor(ks::DecodeMirror setting) : was_(ks::current().decode_mirror) {
    ks::set(&ks::KernelSwitches::decode_mirror, setting);
  }
  ~DecodeMirrorFor() { ks::set(&ks::KernelSwitches::decode_mirror, was_); }
  DecodeMirrorFor(const DecodeMirrorFor&) = delete;
  DecodeMirrorFor& operator=(const DecodeMirrorFor&) = delete;

 private:
  ks::DecodeMirror was_;
};

// A cache of the type holding `prompt` rows of q, k and v ([1, H, T, D]) past the end of a
// causal prefill on the device, with room for max_seq rows.
inline tessel::kv_quant::KvCache prefilled_cache(const tessel::kv_quant::KvQuant& quant, const Array& q, const Array& k,
                                                 const Array& v, int32_t prompt, uint32_t max_seq, float scale) {
  auto cache = tessel::kv_quant::KvCache::with_quant_max_seq(quant, max_seq);
  EXPECT_TRUE(cache) << cache.error().display();
  cache->enter_prefill();
  auto out = tessel::kv_quant::update_and_sdpa(*cache, rows(q, 0, prompt), rows(k, 0, prompt), rows(v, 0, prompt),
                                               "causal", nullptr, scale, Device::Gpu);
  EXPECT_TRUE(out) << out.error().display();
  EXPECT_TRUE(cache->exit_prefill(Device::Gpu));
  return std::move(cache).value();
}

// A store's rows decoded (device rows where it has them), head-major.
inline std::vector<float> decoded_store(const tessel::kv_quant::CodecStore& store) {
  auto d = store.dequantize_choice(true, Dtype::F32);
  EXPECT_TRUE(d) << d.error().display();
  return d->array ? host(*d->array) : d->host;
}

inline void expect_close(const std::vector<float>& a, const std::vector<float>& b, float tol, const char* what) {
  ASSERT_TRUE(testkit::all_close(a, b, {.absolute = tol})) << what;
}

// The affine tuple of x (codes, scales, biases), quantized on the CPU.
inline tessel::kv_quant::MixedTuple affine_tuple(const Array& x, int32_t group, int32_t bits) {
  auto q = tessel::mlx::ops::matmul::quantize(x, group, bits, Device::Cpu);
  EXPECT_TRUE(q) << q.error().display();
  if (!q || !q->biases) return {};
  return {std::move(q->codes), std::move(q->scales), std::move(*q->biases)};
}

}  // namespace kvtest
