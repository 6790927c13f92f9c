// Quantized matrix products on this machine, one line per case:
//   qmv: one input row (decode) against a weight larger than the last-level cache, as weight
//   bytes (codes plus scales and biases) read per second, next to a plain all-core streaming
//   read of a buffer of the same size measured in the same run;
//   qmm: 512 input rows (prefill) against the same weight, in GFLOP/s;
//   gemm: the prefill products of the Qwen3-0.6B shape, packed product against OpenBLAS tiles.
// With --decode, the products of one Qwen3-0.6B decode step instead (affine 4-bit in groups of
// 64 and 32, affine 8-bit in groups of 64, and bf16 transposed weights): microseconds per call with the weights cold, as a decode step sees them
// (each case cycles through copies of its weight that together outgrow the last-level cache),
// and the weight bytes read per second next to a plain read of as many cold bytes per call with
// as many threads (TESSEL_CPU_THREADS=1 gives the one-core figures). best_us is the fastest
// round's time per call: on a busy host it moves far less than the median.
// Usage: qmm_bench [rows cols [repeats]]   (default 28672 8192 10)
//        qmm_bench gemm [repeats [threads [rows]]] (the gemm lines only; at 1 and all threads or at THREADS alone, rows 256 or 512)
//        qmm_bench --decode [rounds [case|all [form]]]   (form: 4bit, 4bit-g32, 8bit or bf16, default
//        all of them; case: qkv, o, gateup, down, head, the s_ and l_ products of SmolLM2-135M and -1.7B,
//        tiny, a product too small to matter: what remains is the call's own cost, or swiglu:
//        the gate/up product with its swiglu as two calls and as one, or qkv_heads: the q/k/v
//        product with its heads' norms and rotation as two calls and as one, or layers: the
//        products of all 28 layers of a decode step in order, each layer's weights its own)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "bench/common/median_time.h"
#include "bench/common/stream_reader.h"
#include "bench/qmm/gemm_lines.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/memory.h"
#include "tessel/mlx/profile.h"
#include "tessel/mlx/ops.h"

using namespace tessel::mlx;

namespace {

template <class T>
T must(tessel::Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "failed: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

void must_ok(const tessel::Result<void>& r) {
  if (!r.ok()) {
    std::fprintf(stderr, "failed: %s\n", r.error().display().c_str());
    std::exit(1);
  }
}

Array random_bytes(const std::vector<int32_t>& shape, Dtype dtype, size_t bytes, uint32_t seed) {
  std::vector<uint8_t> data(bytes);
  std::mt19937_64 gen(seed);
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64_t v = gen();
    std::memcpy(data.data() + i, &v, 8);
  }
  return must(Array::from_bytes(data, shape, dtype));
}

// bf16 values uniform in [lo, hi).
Array random_bf16(const std::vector<int32_t>& shape, size_t n, float lo, float hi, uint32_t seed) {
  std::vector<uint8_t> data(n * 2);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  for (size_t i = 0; i < n; ++i) {
    float f = dist(gen);
    uint32_t u;
    std::memcpy(&u, &f, 4);
    uint16_t h = uint16_t(u >> 16);
    std::memcpy(data.data() + 2 * i, &h, 2);
  }
  return must(Array::from_bytes(data, shape, Dtype::Bf16));
}

void run_case(int32_t rows, int32_t cols, int32_t bits, int32_t group, int repeats) {
  const size_t code_bytes = size_t(rows) * size_t(cols) * size_t(bits) / 8;
  const size_t groups = size_t(rows) * size_t(cols / group);
  Array w = random_bytes({rows, cols * bits / 32}, Dtype::U32, code_bytes, 1);
  Array scales = random_bf16({rows, cols / group}, groups, 0.001f, 0.01f, 2);
  Array biases = random_bf16({rows, cols / group}, groups, -0.05f, 0.0f, 3);
  const size_t weight_bytes = code_bytes + 2 * groups * 2;

  Array x = random_bf16({1, cols}, size_t(cols), -1.0f, 1.0f, 4);
  double t = bench::median_seconds(repeats, [&] {
    Array y = must(ops::matmul::quantized_matmul(x, w, scales, &biases, group, bits, "affine", true, Device::Gpu));
    must_ok(y.eval());
  });

  std::vector<uint64_t> buf(weight_bytes / 8, 1);
  bench::StreamReader reader(int(std::max(1u, std::thread::hardware_concurrency())));
  volatile uint64_t sink = 0;
  double ts = bench::median_seconds(repeats, [&] { sink = sink + reader.read(buf); });
  buf.clear();
  buf.shrink_to_fit();

  double weight_gbps = double(weight_bytes) / t / 1e9, stream_gbps = double(weight_bytes) / ts / 1e9;
  std::printf("qmv mode=affine bits=%d group=%d rows=%d cols=%d weight_GBps=%.1f stream_GBps=%.1f ratio=%.2f\n", bits,
              group, rows, cols, weight_gbps, stream_gbps, weight_gbps / stream_gbps);

  const int32_t prefill_rows = 512;
  Array xp = random_bf16({prefill_rows, cols}, size_t(prefill_rows) * size_t(cols), -1.0f, 1.0f, 5);
  double tp = bench::median_seconds(std::max(1, repeats / 5), [&] {
    Array y = must(ops::matmul::quantized_matmul(xp, w, scales, &biases, group, bits, "affine", true, Device::Gpu));
    must_ok(y.eval());
  });
  double gflops = 2.0 * prefill_rows * double(rows) * double(cols) / tp / 1e9;
  std::printf("qmm mode=affine bits=%d group=%d rows=%d cols=%d input_rows=%d GFLOPs=%.1f\n", bits, group, rows, cols,
              prefill_rows, gflops);
  std::fflush(stdout);
}

struct CallFigures {
  double us = 0;       // median wall time per call
  double best_us = 0;  // the fastest round's (a busy host slows most rounds, seldom all)
  double job_us = 0;   // of which inside the parallel job (mean)
  double idle = 0;     // share of the job's thread time spent not working (waking, tail)
};

// Per-call figures of fn(i) over rounds of `copies` calls each (i = the copy).
CallFigures per_call(int rounds, int copies, const std::function<void(int)>& fn) {
  namespace prof = tessel::mlx::profile;
  prof::reset();
  prof::set_enabled(true);
  CallFigures f;
  std::vector<double> t;
  for (int round = -1; round < rounds; ++round) {  // round -1 warms up
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < copies; ++i) fn(i);
    if (round >= 0) t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  f.us = t[t.size() / 2] / copies * 1e6;
  f.best_us = t.front() / copies * 1e6;
  prof::set_enabled(false);
  const prof::Figures p = prof::read();
  const double calls = double(rounds + 1) * copies, threads = std::max(1, tessel::mlx::memory::worker_threads());
  f.job_us = double(p.job_wall_nanoseconds) / 1e3 / calls;
  f.idle = p.job_wall_nanoseconds ? double(p.pool_idle_nanoseconds) / (double(p.job_wall_nanoseconds) * threads) : 0;
  return f;
}

// Copies of a weight of `bytes` that together hold at least 96 MB (three times the L3 here).
int cold_copies(size_t bytes) { return int(std::clamp<size_t>((size_t(96) << 20) / bytes + 1, 2, 64)); }

// `copies` different affine weights [rows, cols] of `bits` bits with their scales and biases
// (bf16), so that a loop over them reads each from memory rather than from the caches.
struct ColdAffineWeights {
  std::vector<Array> w, scales, biases;
};
ColdAffineWeights cold_affine_weights(int32_t rows, int32_t cols, int32_t bits, int32_t group, int copies) {
  const size_t code_bytes = size_t(rows) * size_t(cols) * size_t(bits) / 8, groups = size_t(rows) * size_t(cols / group);
  ColdAffineWeights out;
  for (int i = 0; i < copies; ++i) {
    out.w.push_back(random_bytes({rows, cols * bits / 32}, Dtype::U32, code_bytes, uint32_t(10 + i)));
    out.scales.push_back(random_bf16({rows, cols / group}, groups, 0.001f, 0.01f, uint32_t(100 + i)));
    out.biases.push_back(random_bf16({rows, cols / group}, groups, -0.05f, 0.0f, uint32_t(200 + i)));
  }
  return out;
}
ColdAffineWeights cold_4bit_weights(int32_t rows, int32_t cols, int32_t group, int copies) {
  return cold_affine_weights(rows, cols, 4, group, copies);
}

// Microseconds per call of a plain read of `bytes` cold bytes per call (cycling through `copies`
// buffers, as the products cycle through copies of their weight), with as many threads as the
// products use.
double plain_read_us(size_t bytes, int copies, int rounds) {
  std::vector<uint64_t> words(bytes / 8 * size_t(copies), 1);
  bench::StreamReader reader(std::max(1, tessel::mlx::memory::worker_threads()));
  volatile uint64_t sink = 0;
  return bench::median_seconds(rounds, [&] {
           for (int i = 0; i < copies; ++i) sink = sink + reader.read(words.data() + bytes / 8 * size_t(i), bytes / 8);
         }) /
         copies * 1e6;
}

// The weight forms a decode case runs: affine bits and group size, or bits 16 for a bf16 weight.
struct DecodeForm {
  const char* name;
  int32_t bits, group;
};
constexpr DecodeForm kDecodeForms[] = {{"4bit", 4, 64}, {"4bit-g32", 4, 32}, {"8bit", 8, 64}, {"bf16", 16, 0}};

void run_decode_case(const char* name, int32_t rows, int32_t cols, int rounds, const char* only_form) {
  Array x = random_bf16({1, cols}, size_t(cols), -1.0f, 1.0f, 4);
  for (const DecodeForm& form : kDecodeForms) {
    if (form.bits == 16 || (only_form && std::strcmp(only_form, form.name) != 0)) continue;
    const int32_t bits = form.bits, group = form.group;
    const size_t code_bytes = size_t(rows) * size_t(cols) * size_t(bits) / 8, groups = size_t(rows) * size_t(cols / group);
    const size_t q_bytes = code_bytes + 2 * groups * 2;
    const int copies = cold_copies(q_bytes);
    auto [w, scales, biases] = cold_affine_weights(rows, cols, bits, group, copies);
    CallFigures f = per_call(rounds, copies, [&](int i) {
      Array y = must(ops::matmul::quantized_matmul(x, w[size_t(i)], scales[size_t(i)], &biases[size_t(i)], group, bits,
                                                   "affine", true, Device::Gpu));
      must_ok(y.eval());
    });
    w.clear(), scales.clear(), biases.clear();
    const double stream_us = plain_read_us(q_bytes, copies, rounds);
    std::printf(
        "qmv-call %-8s bits=%d group=%d rows=%d cols=%d us_per_call=%.1f best_us=%.1f job_us=%.1f idle=%.2f "
        "weight_GBps=%.1f stream_GBps=%.1f\n",
        name, bits, group, rows, cols, f.us, f.best_us, f.job_us, f.idle, double(q_bytes) / f.us / 1e3,
        double(q_bytes) / stream_us / 1e3);
    std::fflush(stdout);
  }
  if (only_form && std::strcmp(only_form, "bf16") != 0) return;
  {
    const size_t bytes = size_t(rows) * size_t(cols) * 2;
    const int copies = cold_copies(bytes);
    std::vector<Array> wt;
    for (int i = 0; i < copies; ++i) {
      Array w = random_bf16({rows, cols}, size_t(rows) * size_t(cols), -0.05f, 0.05f, uint32_t(300 + i));
      wt.push_back(must(w.transpose({1, 0}, Device::Gpu)));
    }
    CallFigures f = per_call(rounds, copies, [&](int i) {
      Array y = must(ops::matmul::matmul(x, wt[size_t(i)], Device::Gpu));
      must_ok(y.eval());
    });
    wt.clear();
    const double stream_us = plain_read_us(bytes, copies, rounds);
    std::printf("mv-call  %-8s bf16          rows=%d cols=%d us_per_call=%.1f best_us=%.1f job_us=%.1f idle=%.2f "
                "weight_GBps=%.1f stream_GBps=%.1f\n",
                name, rows, cols, f.us, f.best_us, f.job_us, f.idle, double(bytes) / f.us / 1e3,
                double(bytes) / stream_us / 1e3);
  }
  std::fflush(stdout);
}

// The stacked gate/up product of a decode step followed by the swiglu of its halves, as two
// calls (product, then swiglu_halves) and as the one call that writes the swiglu from the job.
void run_decode_swiglu_case(int rounds) {
  const int32_t rows = 6144, cols = 1024, group = 64;
  const size_t code_bytes = size_t(rows) * size_t(cols) / 2, groups = size_t(rows) * size_t(cols / group);
  const size_t q_bytes = code_bytes + 2 * groups * 2;
  Array x = random_bf16({1, cols}, size_t(cols), -1.0f, 1.0f, 4);
  auto line = [&](const char* kind, int steps, size_t bytes, const CallFigures& f) {
    std::printf("swiglu-call gateup %-5s steps=%d rows=%d cols=%d us_per_call=%.1f best_us=%.1f job_us=%.1f "
                "idle=%.2f weight_GBps=%.1f\n",
                kind, steps, rows, cols, f.us, f.best_us, f.job_us, f.idle, double(bytes) / f.us / 1e3);
  };
  {
    const int copies = cold_copies(q_bytes);
    auto [w, scales, biases] = cold_4bit_weights(rows, cols, group, copies);
    for (int steps : {2, 1, 1, 2}) {
      CallFigures f = per_call(rounds, copies, [&](int i) {
        const size_t k = size_t(i);
        Array y = steps == 2 ? must(fast_ops::swiglu_halves(
                                   must(ops::matmul::quantized_matmul(x, w[k], scales[k], &biases[k], group, 4,
                                                                      "affine", true, Device::Gpu)),
                                   Device::Gpu))
                             : must(fast_ops::quantized_swiglu(x, w[k], scales[k], &biases[k], group, 4, "affine",
                                                               Device::Gpu));
        must_ok(y.eval());
      });
      line("4bit", steps, q_bytes, f);
    }
  }
  std::fflush(stdout);
}

// The stacked q/k/v product of a decode step followed by qkv_heads (norms, rotation, heads-first
// layout), as two calls and as the one call whose job writes the heads.
void run_decode_qkv_heads_case(int rounds) {
  const int32_t rows = 4096, cols = 1024, group = 64, q_heads = 16, kv_heads = 8, head_dim = 128;
  const size_t code_bytes = size_t(rows) * size_t(cols) / 2, groups = size_t(rows) * size_t(cols / group);
  const size_t q_bytes = code_bytes + 2 * groups * 2;
  Array x = random_bf16({1, 1, cols}, size_t(cols), -1.0f, 1.0f, 4);
  Array qn = random_bf16({head_dim}, size_t(head_dim), 0.5f, 1.5f, 5), kn = random_bf16({head_dim}, size_t(head_dim), 0.5f, 1.5f, 6);
  const int copies = cold_copies(q_bytes);
  auto [w, scales, biases] = cold_4bit_weights(rows, cols, group, copies);
  for (int steps : {2, 1, 1, 2}) {
    CallFigures f = per_call(rounds, copies, [&](int i) {
      const size_t k = size_t(i);
      fast_ops::QkvHeads h =
          steps == 2 ? must(fast_ops::qkv_heads(must(ops::matmul::quantized_matmul(x, w[k], scales[k], &biases[k], group,
                                                                                   4, "affine", true, Device::Gpu)),
                                                q_heads, kv_heads, head_dim, &qn, &kn, 1e-6f, head_dim, 100, 1e6f,
                                                nullptr, Device::Gpu))
                     : must(fast_ops::quantized_qkv_heads(x, w[k], scales[k], &biases[k], group, 4, QuantMode::Affine, q_heads,
                                                          kv_heads, head_dim, &qn, &kn, 1e-6f, head_dim, 100, 1e6f,
                                                          nullptr, Device::Gpu));
      must_ok(h.v.eval());
    });
    std::printf("qkv-heads-call 4bit steps=%d rows=%d cols=%d us_per_call=%.1f best_us=%.1f job_us=%.1f idle=%.2f "
                "weight_GBps=%.1f\n",
                steps, rows, cols, f.us, f.best_us, f.job_us, f.idle, double(q_bytes) / f.us / 1e3);
  }
  std::fflush(stdout);
}

// The products of all 28 layers of a Qwen3-0.6B decode step in their order, each layer with
// weights of its own (232 MB of 4-bit weights, 840 MB of bf16: far beyond the last-level cache,
// as in a decode step): the q/k/v product writing the heads, o, the residual add and norm, the
// gate/up product with its swiglu, down, the residual add and norm. The attention between q/k/v
// and o is left out (o reads a fixed input). Microseconds per layer, next to a plain read of a
// layer's weight bytes with as many threads, cold.
void run_decode_layers_case(int rounds) {
  constexpr int kLayers = 28;
  const int32_t hidden = 1024, heads = 16, kv_heads = 8, head_dim = 128, mlp = 3072, group = 64;
  const int32_t qkv_rows = (heads + 2 * kv_heads) * head_dim, attn = heads * head_dim;
  Array x = random_bf16({1, 1, hidden}, size_t(hidden), -1.0f, 1.0f, 4);
  Array a = random_bf16({1, 1, attn}, size_t(attn), -1.0f, 1.0f, 5);
  Array norm = random_bf16({hidden}, size_t(hidden), 0.5f, 1.5f, 6);
  Array qn = random_bf16({head_dim}, size_t(head_dim), 0.5f, 1.5f, 7), kn = random_bf16({head_dim}, size_t(head_dim), 0.5f, 1.5f, 8);
  auto q4_bytes = [&](int32_t rows, int32_t cols) { return size_t(rows) * size_t(cols) / 2 + size_t(rows) * size_t(cols / group) * 4; };
  auto line = [&](const char* kind, size_t layer_bytes, const CallFigures& f) {
    const double stream_us = plain_read_us(layer_bytes, kLayers, rounds);
    std::printf("layers %-5s layers=%d bytes_per_layer=%zu us_per_layer=%.1f best_us=%.1f job_us=%.1f idle=%.2f "
                "weight_GBps=%.1f stream_us=%.1f stream_GBps=%.1f\n",
                kind, kLayers, layer_bytes, f.us, f.best_us, f.job_us, f.idle, double(layer_bytes) / f.us / 1e3,
                stream_us, double(layer_bytes) / stream_us / 1e3);
    std::fflush(stdout);
  };
  {
    ColdAffineWeights qkv = cold_4bit_weights(qkv_rows, hidden, group, kLayers);
    ColdAffineWeights o = cold_4bit_weights(hidden, attn, group, kLayers);
    ColdAffineWeights gateup = cold_4bit_weights(2 * mlp, hidden, group, kLayers);
    ColdAffineWeights down = cold_4bit_weights(hidden, mlp, group, kLayers);
    CallFigures f = per_call(rounds, kLayers, [&](int i) {
      const size_t l = size_t(i);
      fast_ops::QkvHeads h = must(fast_ops::quantized_qkv_heads(x, qkv.w[l], qkv.scales[l], &qkv.biases[l], group, 4,
                                                                QuantMode::Affine, heads, kv_heads, head_dim, &qn, &kn, 1e-6f,
                                                                head_dim, 100, 1e6f, nullptr, Device::Gpu));
      Array y = must(ops::matmul::quantized_matmul(a, o.w[l], o.scales[l], &o.biases[l], group, 4, "affine", true,
                                                   Device::Gpu));
      auto r1 = must(fast_ops::add_rms_norm(x, y, &norm, 1e-6f, Device::Gpu));
      Array s = must(fast_ops::quantized_swiglu(r1.second, gateup.w[l], gateup.scales[l], &gateup.biases[l], group, 4,
                                               "affine", Device::Gpu));
      Array d = must(ops::matmul::quantized_matmul(s, down.w[l], down.scales[l], &down.biases[l], group, 4, "affine",
                                                   true, Device::Gpu));
      auto r2 = must(fast_ops::add_rms_norm(r1.first, d, &norm, 1e-6f, Device::Gpu));
      must_ok(h.v.eval());
      must_ok(r2.second.eval());
    });
    line("4bit", q4_bytes(qkv_rows, hidden) + q4_bytes(hidden, attn) + q4_bytes(2 * mlp, hidden) + q4_bytes(hidden, mlp), f);
  }
  {
    auto transposed = [&](int32_t rows, int32_t cols, uint32_t seed) {
      std::vector<Array> out;
      for (int l = 0; l < kLayers; ++l)
        out.push_back(must(random_bf16({rows, cols}, size_t(rows) * size_t(cols), -0.05f, 0.05f, seed + uint32_t(l))
                               .transpose({1, 0}, Device::Gpu)));
      return out;
    };
    std::vector<Array> qkv = transposed(qkv_rows, hidden, 300), o = transposed(hidden, attn, 400);
    std::vector<Array> gateup = transposed(2 * mlp, hidden, 500), down = transposed(hidden, mlp, 600);
    CallFigures f = per_call(rounds, kLayers, [&](int i) {
      const size_t l = size_t(i);
      fast_ops::QkvHeads h = must(fast_ops::qkv_heads(must(ops::matmul::matmul(x, qkv[l], Device::Gpu)), heads, kv_heads,
                                                      head_dim, &qn, &kn, 1e-6f, head_dim, 100, 1e6f, nullptr,
                                                      Device::Gpu));
      Array y = must(ops::matmul::matmul(a, o[l], Device::Gpu));
      auto r1 = must(fast_ops::add_rms_norm(x, y, &norm, 1e-6f, Device::Gpu));
      Array s = must(fast_ops::swiglu_halves(must(ops::matmul::matmul(r1.second, gateup[l], Device::Gpu)), Device::Gpu));
      Array d = must(ops::matmul::matmul(s, down[l], Device::Gpu));
      auto r2 = must(fast_ops::add_rms_norm(r1.first, d, &norm, 1e-6f, Device::Gpu));
      must_ok(h.v.eval());
      must_ok(r2.second.eval());
    });
    line("bf16", size_t(2) * (size_t(qkv_rows) * hidden + size_t(hidden) * attn + size_t(2 * mlp) * hidden + size_t(hidden) * mlp), f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "gemm") == 0) {
    bench::print_gemm_lines(argc > 2 ? std::atoi(argv[2]) : 9, argc > 3 ? std::atoi(argv[3]) : 0,
                            argc > 4 ? std::atoi(argv[4]) : 0);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--decode") == 0) {
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    const char* only = argc > 3 && std::strcmp(argv[3], "all") != 0 ? argv[3] : nullptr;
    const char* only_form = argc > 4 ? argv[4] : nullptr;
    const struct {
      const char* name;
      int32_t rows, cols;
    } cases[] = {{"qkv", 4096, 1024}, {"o", 1024, 2048}, {"gateup", 6144, 1024}, {"down", 1024, 3072},
                 {"head", 151936, 1024}, {"tiny", 64, 1024},
                 // A small published model's (hidden size 576): q, k and v apart, gate+up, down, tied head.
                 {"s_q", 576, 576}, {"s_kv", 192, 576}, {"s_gateup", 3072, 576}, {"s_down", 576, 1536},
                 {"s_head", 49152, 576},
                 // SmolLM2-1.7B (hidden size 2048, MLP 8192): q/k/v stacked, o, gate+up, down, tied head.
                 {"l_qkv", 6144, 2048}, {"l_o", 2048, 2048}, {"l_gateup", 16384, 2048}, {"l_down", 2048, 8192},
                 {"l_head", 49152, 2048}};
    for (const auto& c : cases)
      if (!only || std::strcmp(only, c.name) == 0) run_decode_case(c.name, c.rows, c.cols, rounds, only_form);
    if (!only || std::strcmp(only, "swiglu") == 0) run_decode_swiglu_case(rounds);
    if (!only || std::strcmp(only, "qkv_heads") == 0) run_decode_qkv_heads_case(rounds);
    if (!only || std::strcmp(only, "layers") == 0) run_decode_layers_case(rounds);
    return 0;
  }
  int32_t rows = argc > 2 ? std::atoi(argv[1]) : 28672;
  int32_t cols = argc > 2 ? std::atoi(argv[2]) : 8192;
  int repeats = argc > 3 ? std::atoi(argv[3]) : 10;
  run_case(rows, cols, 4, 64, repeats);
  run_case(rows, cols, 8, 64, repeats);
  bench::print_gemm_lines(std::max(3, repeats));
  return 0;
}
