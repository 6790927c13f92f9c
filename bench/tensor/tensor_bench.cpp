// Tensor runtime figures for this machine, one line per case:
//   matmul GFLOP/s (f32 and bf16; B as a plain [K, N] matrix and as a transposed [N, K]
//   weight, the layout of x * W^T in the models), attention time (32 query heads, 8 KV heads, head
//   dim 128; and the Qwen3-0.6B shape, 16 query heads over 8 KV heads, per call of a decode step
//   whose keys and values come from memory: one cache per layer, called in turn), and the
//   per-step cost of appending one row to a KV cache, and per-call costs of small decode and
//   prefill operations.
// Usage: tensor_bench [repeats] [only]   (only: run the groups whose name contains it, e.g. sdpa or sdpa decode)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/common/median_time.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/memory.h"
#include "tessel/mlx/ops.h"

using namespace tessel::mlx;

namespace {

Array random_array(const std::vector<int32_t>& shape, Dtype dtype, uint32_t seed) {
  size_t n = 1;
  for (auto d : shape) n *= size_t(d);
  std::vector<float> v(n);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (auto& x : v) x = dist(gen);
  std::vector<uint8_t> bytes(n * 4);
  std::memcpy(bytes.data(), v.data(), bytes.size());
  Array a = std::move(Array::from_bytes(bytes, shape, Dtype::F32).value());
  return dtype == Dtype::F32 ? std::move(a) : std::move(a.astype(dtype, Device::Gpu).value());
}

void check(const tessel::Result<Array>& r) {
  if (!r.ok()) {
    std::fprintf(stderr, "failed: %s\n", r.error().display().c_str());
    std::exit(1);
  }
}

void bench_matmul(int M, int K, int N, Dtype dtype, bool transposed, int repeats) {
  Array a = random_array({M, K}, dtype, 1);
  Array b = transposed ? std::move(random_array({N, K}, dtype, 2).transpose({1, 0}, Device::Gpu).value())
                       : random_array({K, N}, dtype, 2);
  double s = bench::median_seconds(repeats, [&] {
    auto c = ops::matmul::matmul(a, b, Device::Gpu);
    check(c);
    (void)c->eval();
  });
  double gflops = 2.0 * M * K * N / s / 1e9;
  std::printf("matmul %4dx%d * %dx%d %-4s B=%-9s %8.3f ms %8.1f GFLOP/s\n", M, K, K, N,
              std::string(dtype_debug_name(dtype)).c_str(), transposed ? "[N,K]^T" : "[K,N]", s * 1e3, gflops);
}

// Per call of decode attention over `layers` caches called in turn (one per model layer): with
// more than one, the caches together outgrow the last-level cache and the keys and values stream
// from memory as they do in a decode step.
void bench_decode_attention(int hq, int hkv, int kv_len, Dtype dtype, int layers, int repeats) {
  const int d = 128;
  Array q = random_array({1, hq, 1, d}, dtype, 3);
  std::vector<Array> ks, vs;
  for (int l = 0; l < layers; ++l) {
    // Keys and values as the prefix view of a larger cache, as a decode step sees them.
    Array kbuf = random_array({1, hkv, kv_len + 256, d}, dtype, 4 + 2 * l);
    Array vbuf = random_array({1, hkv, kv_len + 256, d}, dtype, 5 + 2 * l);
    ks.push_back(std::move(kbuf.slice({0, 0, 0, 0}, {1, hkv, kv_len, d}, {1, 1, 1, 1}, Device::Gpu).value()));
    vs.push_back(std::move(vbuf.slice({0, 0, 0, 0}, {1, hkv, kv_len, d}, {1, 1, 1, 1}, Device::Gpu).value()));
  }
  double s = bench::median_seconds(repeats, [&] {
    for (int l = 0; l < layers; ++l) {
      auto o = fast_ops::scaled_dot_product_attention(q, ks[size_t(l)], vs[size_t(l)], "", nullptr, 0.0883883f,
                                                      Device::Gpu);
      check(o);
      (void)o->eval();
    }
  }) / layers;
  double bytes = 2.0 * hkv * kv_len * d * double(dtype_size(dtype));
  std::string from = layers > 1 ? " layers=" + std::to_string(layers) : "";
  std::printf("sdpa decode q=%d kv=%d d=%d S=%-5d %-4s%s %8.3f ms %8.1f GB/s of K+V\n", hq, hkv, d, kv_len,
              std::string(dtype_debug_name(dtype)).c_str(), from.c_str(), s * 1e3, bytes / s / 1e9);
}

// len queries against keys of `keys` >= len positions, the last len of them the queries' own: a
// prompt chunk after keys - len cached positions. chunk_mask: the chunk's causal pattern comes as
// an additive bf16 mask (0 on the keys a query sees, -1e30 past them), as a model's chunked
// prefill passes it, rather than as the causal mode.
void bench_prefill_attention(int hq, int hkv, int len, int keys, Dtype dtype, int repeats, bool chunk_mask = false) {
  const int d = 128;
  Array q = random_array({1, hq, len, d}, dtype, 6);
  Array k = random_array({1, hkv, keys, d}, dtype, 7);
  Array v = random_array({1, hkv, keys, d}, dtype, 8);
  std::vector<float> hidden(size_t(len) * size_t(keys), -1.0e30f);
  for (int i = 0; i < len; ++i) std::fill_n(hidden.begin() + ptrdiff_t(i) * keys, keys - len + i + 1, 0.0f);
  std::vector<uint8_t> mask_bytes(hidden.size() * 4);
  std::memcpy(mask_bytes.data(), hidden.data(), mask_bytes.size());
  Array mask = std::move(std::move(Array::from_bytes(mask_bytes, {1, 1, len, keys}, Dtype::F32).value())
                             .astype(Dtype::Bf16, Device::Gpu)
                             .value());
  double s = bench::median_seconds(repeats, [&] {
    auto o = chunk_mask ? fast_ops::scaled_dot_product_attention(q, k, v, "array", &mask, 0.0883883f, Device::Gpu)
                        : fast_ops::scaled_dot_product_attention(q, k, v, "causal", nullptr, 0.0883883f, Device::Gpu);
    check(o);
    (void)o->eval();
  });
  // causal: every query sees the cached keys and half of the chunk's own
  double flops = 2.0 * 2.0 * hq * double(len) * (keys - len + len / 2.0) * d;
  std::string cached = keys > len ? " after=" + std::to_string(keys - len) : "";
  if (chunk_mask) cached += " mask=array";
  std::printf("sdpa prefill causal q=%d kv=%d d=%d L=%-5d %-4s%s %8.3f ms %8.1f GFLOP/s\n", hq, hkv, d, len,
              std::string(dtype_debug_name(dtype)).c_str(), cached.c_str(), s * 1e3, flops / s / 1e9);
}

void bench_rows(int repeats) {
  Array a = random_array({4096, 4096}, Dtype::Bf16, 10);
  Array b = random_array({4096, 4096}, Dtype::Bf16, 11);
  double s = bench::median_seconds(repeats, [&] { check(ops::arith::multiply(a, b, Device::Gpu)); });
  std::printf("multiply bf16 4096x4096 %8.3f ms %8.1f GB/s\n", s * 1e3, 3.0 * 4096 * 4096 * 2 / s / 1e9);
  s = bench::median_seconds(repeats, [&] { check(ops::activation::silu(a, Device::Gpu)); });
  std::printf("silu bf16 4096x4096 %8.3f ms\n", s * 1e3);
  Array logits = random_array({1, 151936}, Dtype::F32, 12);
  s = bench::median_seconds(repeats, [&] { check(ops::activation::softmax_precise(logits, Device::Gpu)); });
  std::printf("softmax f32 1x151936 %8.3f ms\n", s * 1e3);
  Array x = random_array({512, 4096}, Dtype::Bf16, 13);
  Array w = random_array({4096}, Dtype::Bf16, 14);
  s = bench::median_seconds(repeats, [&] { check(fast_ops::rms_norm(x, &w, 1e-6f, Device::Gpu)); });
  std::printf("rms_norm bf16 512x4096 %8.3f ms\n", s * 1e3);
  Array h = random_array({1, 32, 512, 128}, Dtype::Bf16, 15);
  s = bench::median_seconds(repeats, [&] { check(fast_ops::rope(h, 128, 100, 1e6f, Device::Gpu)); });
  std::printf("rope bf16 1x32x512x128 %8.3f ms\n", s * 1e3);
}

void bench_kv_append(int capacity, int steps) {
  const int heads = 8, d = 128;
  Array cache = std::move(ops::arith::zeros({1, heads, capacity, d}, Dtype::Bf16, Device::Gpu).value());
  Array row = random_array({1, heads, 1, d}, Dtype::Bf16, 9);
  auto start = std::chrono::steady_clock::now();
  for (int pos = 0; pos < steps; ++pos) {
    auto next = cache.slice_update(row, {0, 0, pos, 0}, {1, heads, pos + 1, d}, {1, 1, 1, 1}, Device::Gpu);
    check(next);
    cache = std::move(next).value();
    (void)cache.async_eval();
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("kv append bf16 heads=%d d=%d capacity=%-6d %8.3f us/step\n", heads, d, capacity, s / steps * 1e6);
}

// Per-call cost of the small operations a decode step runs hundreds of times (one token of a
// model 1024 wide: norms, residual adds, the gated activation, views): the runtime's fixed
// overhead per call more than arithmetic.
void bench_step_ops(int calls) {
  Array h = random_array({1, 1, 1024}, Dtype::Bf16, 16);
  Array w = random_array({1024}, Dtype::Bf16, 17);
  Array gate = random_array({1, 1, 3072}, Dtype::Bf16, 18);
  Array up = random_array({1, 1, 3072}, Dtype::Bf16, 19);
  auto per_call = [&](const char* name, const std::function<void()>& fn) {
    fn();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) fn();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("step op %-28s %8.3f us/call\n", name, s / calls * 1e6);
  };
  per_call("add bf16 1x1024", [&] { check(ops::arith::add(h, h, Device::Gpu)); });
  per_call("rms_norm bf16 1x1024", [&] { check(fast_ops::rms_norm(h, &w, 1e-6f, Device::Gpu)); });
  per_call("swiglu bf16 1x3072", [&] { check(fast_ops::swiglu(gate, up, Device::Gpu)); });
  per_call("slice bf16 1x1024 -> 1x512", [&] { check(h.slice({0, 0, 0}, {1, 1, 512}, {1, 1, 1}, Device::Gpu)); });
  per_call("reshape bf16 1x1024 -> 8x128", [&] { check(h.reshape({1, 1, 8, 128}, Device::Gpu)); });
  // A product too small to matter: what remains is the call's own cost.
  auto q = ops::matmul::quantize(random_array({64, 1024}, Dtype::Bf16, 20), 64, 4, Device::Gpu);
  if (!q.ok()) {
    std::fprintf(stderr, "failed: %s\n", q.error().display().c_str());
    std::exit(1);
  }
  per_call("quantized_matmul 4-bit 1x1024 * 64x1024^T", [&] {
    check(ops::matmul::quantized_matmul(h, q->codes, q->scales, q->biases ? &*q->biases : nullptr, 64, 4, "affine",
                                        true, Device::Gpu));
  });
}

// Per-call cost of the elementwise steps of a prefill chunk (256 rows of Qwen3-0.6B): the
// gated activation over the halves of the stacked gate/up product's output.
void bench_prefill_ops(int repeats) {
  Array both = random_array({1, 256, 6144}, Dtype::Bf16, 21);
  double s = bench::median_seconds(repeats, [&] {
    auto r = fast_ops::swiglu_halves(both, Device::Gpu);
    check(r);
    (void)r->eval();
  });
  std::printf("prefill op %-28s %8.3f us/call\n", "swiglu_halves bf16 256x6144", s * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  auto wanted = [&](const char* group) { return std::string(group).find(only) != std::string::npos; };
  std::printf("threads %d\n", memory::worker_threads());
  if (wanted("matmul"))
    for (Dtype dtype : {Dtype::F32, Dtype::Bf16})
      for (int m : {1, 512})
        for (bool transposed : {false, true}) bench_matmul(m, 4096, 4096, dtype, transposed, repeats);
  if (wanted("sdpa decode")) {
    for (Dtype dtype : {Dtype::Bf16, Dtype::F32})
      for (int len : {1024, 8192}) bench_decode_attention(32, 8, len, dtype, 1, repeats * 4);
    // Qwen3-0.6B: 28 layers; at 4096 keys 8 caches (128 MiB) already outgrow the last-level cache.
    // 576 keys: the middle of qwen3_decode's steps after its 512-token prompt.
    for (int len : {512, 576}) bench_decode_attention(16, 8, len, Dtype::Bf16, 28, repeats * 4);
    bench_decode_attention(16, 8, 4096, Dtype::Bf16, 8, repeats * 4);
  }
  if (wanted("sdpa prefill")) {
    bench_prefill_attention(32, 8, 1024, 1024, Dtype::Bf16, std::max(1, repeats / 2));
    bench_prefill_attention(16, 8, 512, 512, Dtype::Bf16, repeats * 2);
    // The two 256-query chunks of qwen3_decode's 512-token prompt.
    for (int keys : {256, 512}) bench_prefill_attention(16, 8, 256, keys, Dtype::Bf16, repeats * 4);
    bench_prefill_attention(16, 8, 256, 512, Dtype::Bf16, repeats * 4, true);
  }
  if (wanted("rows")) bench_rows(repeats);
  if (wanted("kv append"))
    for (int cap : {4096, 65536}) bench_kv_append(cap, 1024);
  if (wanted("step ops")) bench_step_ops(20000);
  if (wanted("prefill ops")) bench_prefill_ops(repeats * 40);
  return 0;
}
