// What each KV cache type holds and what its decode step costs, the way a model drives it: one
// layer of Qwen3-0.6B's KV shape (8 KV heads of 128, 16 query heads, batch 1) prefilled in
// chunks of 2048 rows through the attention entry, the end of prefill, then single-row decode
// steps through the same entry (each taken back afterwards). The bf16 cache runs in the same
// rounds, so every ratio compares like with like. Threads: TESSEL_CPU_THREADS (4 when unset).
//
//   kv_resident_bench [--runs N] [--ctx N[,N...]] [--codec NAME[,NAME...]] [--profile] [--cold]
//
// --cold reads 64 MiB of other memory before each step, so the step finds its cache rows in
// memory rather than in the processor's caches, as it does in a model whose weights pass through
// them between one layer's step and the next.
//
//   kvresident codec=NAME ctx=4096|32768 bytes=... bf16_bytes=... bytes_ratio=... ms=... bf16_ms=...
//              time_ratio=... mirror=yes|no
//     bytes: KvCache::resident_bytes after the end of prefill and one step; mirror: whether the
//     cache holds a bf16 mirror of its rows. A type that keeps one by default has a second line
//     with the mirror switched off (TESSEL_KV_DECODE_MIRROR=0); a type that decodes over its
//     codes by default, a second line with the mirror (TESSEL_KV_DECODE_MIRROR=1).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/common/f32_arrays.h"
#include "bench/common/profile_line.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/kv-quant/sdpa.h"
#include "tessel/mlx/ops.h"
#include "tessel/mlx/profile.h"

namespace ks = tessel::kernel_switches;

namespace {

using namespace tessel;
using namespace tessel::kv_quant;
using bench::checked;
using mlx::Array;
using mlx::Device;
using Clock = std::chrono::steady_clock;

constexpr int32_t kQHeads = 16, kKvHeads = 8, kDim = 128, kChunk = 2048;
constexpr float kScale = 0.08838834764831845f;  // 1/sqrt(128)
constexpr Device kDevice = Device::Gpu;

int g_runs = 5;
bool g_profile = false;
bool g_cold = false;

// Pushes the cache rows out of the processor's caches (--cold).
void evict_caches() {
  static const std::vector<uint64_t> other(size_t(64) << 17, 1);
  uint64_t sum = 0;
  for (uint64_t v : other) sum += v;
  // The sum is used, so the reads stay.
  if (sum == 0) std::printf(" ");
}

// With --profile: the runtime's time per operation kind since the last line, as one line.
void print_profile(const std::string& what) {
  if (g_profile) bench::print_profile_line(what);
}

Array bf16(const Array& a) {
  Array b = checked(a.astype(mlx::Dtype::Bf16, kDevice));
  checked(b.eval());
  return b;
}

Array cut(const Array& a, int32_t start, int32_t stop) {
  const auto s = a.shape();
  return checked(a.slice({0, 0, start, 0}, {s[0], s[1], stop, s[3]}, {1, 1, 1, 1}, kDevice));
}

struct Rows {
  Array q, k, v;  // [1, H, ctx + 1, D] bf16: the prompt's ctx rows and the step's row
};

Rows rows_of(int32_t ctx) {
  std::mt19937 random(7);
  return {bf16(bench::random_f32({1, kQHeads, ctx + 1, kDim}, 1.0f, random)),
          bf16(bench::random_f32({1, kKvHeads, ctx + 1, kDim}, 1.0f, random)),
          bf16(bench::random_f32({1, kKvHeads, ctx + 1, kDim}, 1.0f, random))};
}

KvCache prefilled(const KvQuant& quant, const Rows& r, int32_t ctx) {
  KvCache cache = checked(KvCache::with_quant_max_seq(quant, static_cast<uint32_t>(ctx + 1)));
  cache.enter_prefill();
  for (int32_t at = 0; at < ctx; at += kChunk) {
    const int32_t stop = std::min(ctx, at + kChunk);
    // Causal within the chunk, every earlier row visible: the entry's causal mask covers it.
    Array out = checked(update_and_sdpa(cache, cut(r.q, at, stop), cut(r.k, at, stop), cut(r.v, at, stop), "causal",
                                        nullptr, kScale, kDevice));
    checked(out.eval());
  }
  checked(cache.exit_prefill(kDevice));
  checked(cache.eval_gpu_state());
  return cache;
}

double step_ms(KvCache& cache, const Rows& r, int32_t ctx) {
  if (g_cold) evict_caches();
  const auto start = Clock::now();
  Array out = checked(update_and_sdpa(cache, cut(r.q, ctx, ctx + 1), cut(r.k, ctx, ctx + 1), cut(r.v, ctx, ctx + 1), "",
                                      nullptr, kScale, kDevice));
  checked(out.eval());
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  checked(cache.truncate_to(ctx));
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The types `tessel serve --kv-quant` accepts in their plain form, and the affine ones.
std::vector<KvQuant> types() {
  std::vector<KvQuant> out;
  for (KvQuant::Kind kind : all_kv_quant_kinds()) {
    const std::string text = KvQuant(kind).fmt();
    auto parsed = kv_quant_from_str(text);
    if (parsed.ok() && *parsed == KvQuant(kind) && kind != KvQuant::Kind::None) out.push_back(*parsed);
  }
  for (const char* text : {"mixed_k8g64_v4g64", "mixed_k4g64_v4g64", "mixed_k3g64_v3g64", "mixed_k8g64_v3g64",
                           "rot_k_v4g64"}) {
    auto parsed = kv_quant_from_str(text);
    if (parsed.ok()) out.push_back(*parsed);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("TESSEL_CPU_THREADS", "4", 0);
  std::vector<int32_t> ctxs = {4096, 32768};
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--runs" && i + 1 < argc) g_runs = std::max(1, std::atoi(argv[++i]));
    else if (flag == "--ctx" && i + 1 < argc) {
      ctxs.clear();
      for (const char* at = argv[++i]; *at != '\0';) {
        char* end = nullptr;
        const long value = std::strtol(at, &end, 10);
        if (end == at) break;
        if (value > 0) ctxs.push_back(static_cast<int32_t>(value));
        at = *end == ',' ? end + 1 : end;
      }
      if (ctxs.empty()) {
        std::fprintf(stderr, "kv_resident_bench: --ctx wants positive counts separated by commas\n");
        return 2;
      }
    }
    else if (flag == "--codec" && i + 1 < argc) only = "," + std::string(argv[++i]) + ",";
    else if (flag == "--profile") g_profile = true;
    else if (flag == "--cold") g_cold = true;
  }
  mlx::profile::set_enabled(g_profile);
  for (int32_t ctx : ctxs) {
    const Rows r = rows_of(ctx);
    KvCache plain = prefilled(KvQuant(KvQuant::Kind::None), r, ctx);
    (void)step_ms(plain, r, ctx);
    for (const KvQuant& quant : types()) {
      if (!only.empty() && only.find("," + quant.fmt() + ",") == std::string::npos) continue;
      // Each type as the process runs it by default, then with the mirror switched the other way
      // (off where the default keeps it, on where it does not).
      bool default_mirror = false;
      for (ks::DecodeMirror setting : {ks::DecodeMirror::Default, ks::DecodeMirror::Never}) {
        if (setting == ks::DecodeMirror::Never && !default_mirror) setting = ks::DecodeMirror::Always;
        ks::set(&ks::KernelSwitches::decode_mirror, setting);
        KvCache cache = prefilled(quant, r, ctx);
        const bool mirror = cache.decode_fp16_k().has_value() || cache.decode_fp16_v().has_value();
        // A type the setting does not reach (the affine types) has one line.
        if (setting == ks::DecodeMirror::Always && !mirror) break;
        (void)step_ms(cache, r, ctx);  // warm
        std::vector<double> ms, bf16_ms;
        print_profile("setup");
        for (int run = 0; run < g_runs; ++run) ms.push_back(step_ms(cache, r, ctx));
        print_profile(quant.fmt() + " steps");
        for (int run = 0; run < g_runs; ++run) bf16_ms.push_back(step_ms(plain, r, ctx));
        print_profile("bf16 steps");
        // The timed rounds: the two caches' steps interleaved.
        ms.clear(), bf16_ms.clear();
        for (int run = 0; run < g_runs; ++run) {
          bf16_ms.push_back(step_ms(plain, r, ctx));
          ms.push_back(step_ms(cache, r, ctx));
        }
        const double bytes = double(cache.resident_bytes()), plain_bytes = double(plain.resident_bytes());
        std::printf("kvresident codec=%s ctx=%d bytes=%.0f bf16_bytes=%.0f bytes_ratio=%.3f ms=%.3f bf16_ms=%.3f "
                    "time_ratio=%.2f mirror=%s\n",
                    quant.fmt().c_str(), ctx, bytes, plain_bytes, bytes / plain_bytes, median(ms), median(bf16_ms),
                    median(ms) / median(bf16_ms), mirror ? "yes" : "no");
        std::fflush(stdout);
        if (setting == ks::DecodeMirror::Default) default_mirror = mirror;
      }
      ks::set(&ks::KernelSwitches::decode_mirror, ks::DecodeMirror::Default);
    }
  }
  return 0;
}
