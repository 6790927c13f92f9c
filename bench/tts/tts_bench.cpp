// tts_bench: the time of one audio frame of the Qwen3-TTS talker and code predictor at the
// 0.6B shape (talker 28 layers of width 1024, 16 query / 8 KV heads of 128, MLP 3072, codec
// vocabulary 3072; predictor 5 layers of width 1024), 8-bit affine weights in groups of 64,
// random, after `ctx` positions of context. One line per context:
//   tts stage=frame model=0.6b ctx=... talker_ms=... predictor_ms=... frames_per_s=... bound_frames_per_s=...
// The bound is the measured all-core streaming bandwidth over the weight bytes one frame reads.
// Real time at 24 kHz and 1920 samples per frame is 12.5 frames per second.

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/common/median_time.h"
#include "tessel/audio/tts_model.h"
#include "tessel/mlx/memory.h"
#include "tessel/mlx/ops.h"

using namespace tessel::audio::tts;
using tessel::mlx::Dtype;

namespace {

constexpr Device kDevice = Device::Gpu;  // every worker thread of the runtime

template <class T>
T must(TtsResult<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "tts_bench: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}
template <class T>
T must(tessel::Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "tts_bench: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

uint64_t g_state = 0x9E3779B97F4A7C15ull;
uint64_t next_random() {
  g_state ^= g_state << 13;
  g_state ^= g_state >> 7;
  g_state ^= g_state << 17;
  return g_state;
}

uint16_t bf16_bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return uint16_t(bits >> 16);
}

// bf16 values spread evenly in [-spread, spread].
Array random_bf16(std::vector<int32_t> shape, float spread) {
  size_t n = 1;
  for (int32_t s : shape) n *= size_t(s);
  std::vector<uint16_t> v(n);
  for (uint16_t& x : v) x = bf16_bits((float(next_random() % 2001) / 1000.0f - 1.0f) * spread);
  return must(Array::from_bytes({reinterpret_cast<const uint8_t*>(v.data()), n * 2}, shape, Dtype::Bf16));
}

Array filled_bf16(std::vector<int32_t> shape, float value) {
  size_t n = 1;
  for (int32_t s : shape) n *= size_t(s);
  std::vector<uint16_t> v(n, bf16_bits(value));
  return must(Array::from_bytes({reinterpret_cast<const uint8_t*>(v.data()), n * 2}, shape, Dtype::Bf16));
}

size_t g_frame_bytes = 0;  // weight bytes of one frame, summed as the weights are made

// codes uniform over 0..255 with scale s and bias -128 s: weights in about [-0.128, 0.128] / 8.
Linear random_linear(int32_t out, int32_t in, size_t reads_per_frame) {
  std::vector<uint32_t> packed(size_t(out) * size_t(in) / 4);
  for (uint32_t& w : packed) w = uint32_t(next_random());
  Linear l;
  l.weight = must(Array::from_bytes({reinterpret_cast<const uint8_t*>(packed.data()), packed.size() * 4},
                                    {out, in / 4}, Dtype::U32));
  const float scale = 0.125f / 128.0f / std::sqrt(float(in) / 64.0f);
  l.scales = filled_bf16({out, in / 64}, scale);
  l.biases = filled_bf16({out, in / 64}, -128.0f * scale);
  g_frame_bytes += reads_per_frame * (packed.size() * 4 + size_t(out) * size_t(in / 64) * 4);
  return l;
}

TalkerLayer random_layer(int32_t hidden, int32_t heads, int32_t kv_heads, int32_t head_dim, int32_t mlp,
                         size_t reads) {
  TalkerLayer layer;
  TalkerAttn& a = layer.self_attn;
  a.q_proj = random_linear(heads * head_dim, hidden, reads);
  a.k_proj = random_linear(kv_heads * head_dim, hidden, reads);
  a.v_proj = random_linear(kv_heads * head_dim, hidden, reads);
  a.o_proj = random_linear(hidden, heads * head_dim, reads);
  a.q_norm = {filled_bf16({head_dim}, 1.0f), 1e-6f};
  a.k_norm = {filled_bf16({head_dim}, 1.0f), 1e-6f};
  a.n_heads = uint32_t(heads);
  a.n_kv_heads = uint32_t(kv_heads);
  a.head_dim = uint32_t(head_dim);
  a.scale = 1.0f / std::sqrt(float(head_dim));
  a.rope_theta = 1000000.0f;
  layer.mlp.gate_proj = random_linear(mlp, hidden, reads);
  layer.mlp.up_proj = random_linear(mlp, hidden, reads);
  layer.mlp.down_proj = random_linear(hidden, mlp, reads);
  layer.input_layernorm = {filled_bf16({hidden}, 1.0f), 1e-6f};
  layer.post_attention_layernorm = {filled_bf16({hidden}, 1.0f), 1e-6f};
  return layer;
}

TalkerModel random_talker() {
  constexpr int32_t kHidden = 1024, kVocab = 3072;
  TalkerModel t;
  t.codec_embedding = {random_bf16({kVocab, kHidden}, 1.0f)};
  for (int i = 0; i < 28; ++i) t.layers.push_back(random_layer(kHidden, 16, 8, 128, 3072, 1));
  t.norm = {filled_bf16({kHidden}, 1.0f), 1e-6f};
  t.codec_head = random_linear(kVocab, kHidden, 1);
  CodePredictor& p = t.code_predictor;
  for (int i = 0; i < 15; ++i) p.codec_embeddings.push_back({random_bf16({2048, kHidden}, 1.0f)});
  p.small_to_mtp_projection = random_linear(kHidden, kHidden, 16);
  for (int i = 0; i < 5; ++i) p.layers.push_back(random_layer(kHidden, 16, 8, 128, 3072, 15));
  p.norm = {filled_bf16({kHidden}, 1.0f), 1e-6f};
  for (int i = 0; i < 15; ++i) p.lm_heads.push_back(random_linear(2048, kHidden, 1));
  return t;
}

struct FrameTimes {
  double talker_ms = 0, predictor_ms = 0;
};

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// One frame: the talker step on the previous first code, then the code predictor's 15 steps.
FrameTimes run_frame(const TalkerModel& talker, std::vector<KvSlot>& talker_slots, int32_t& position,
                     uint32_t& code, SuppressWindow window) {
  FrameTimes times;
  auto start = std::chrono::steady_clock::now();
  Array x = must(lookup_embed(talker.codec_embedding, int32_t(code % 2048), kDevice));
  TalkerModel::Output out = must(talker.forward(x, talker_slots, position, kDevice));
  code = must(argmax_last(out.logits, window, kDevice));
  ++position;
  times.talker_ms = ms_since(start);

  start = std::chrono::steady_clock::now();
  const CodePredictor& p = talker.code_predictor;
  std::vector<KvSlot> slots(p.layers.size());
  Array first = must(lookup_embed(talker.codec_embedding, int32_t(code % 2048), kDevice));
  Array input = must(tessel::mlx::ops::arith::concatenate({&out.hidden, &first}, 1, kDevice));
  int32_t offset = 0;
  for (size_t head = 0; head < 15; ++head) {
    Array projected = must(p.small_to_mtp_projection.forward(input, kDevice));
    Array logits = must(p.forward(projected, slots, offset, head, kDevice));
    offset += projected.shape()[1];
    const uint32_t next = must(argmax_last(logits, std::nullopt, kDevice));
    input = must(lookup_embed(p.codec_embeddings[head], int32_t(next % 2048), kDevice));
  }
  times.predictor_ms = ms_since(start);
  return times;
}

// All-core read bandwidth in bytes per second over a buffer far larger than the caches.
double stream_bytes_per_s() {
  const int threads = std::max(1, tessel::mlx::memory::worker_threads());
  std::vector<uint64_t> words(size_t(512) << 20 >> 3, 1);
  std::vector<uint64_t> sums(static_cast<size_t>(threads), 0);
  const double seconds = bench::median_seconds(3, [&] {
    std::vector<std::thread> pool;
    const size_t chunk = words.size() / size_t(threads);
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        uint64_t s = 0;
        for (size_t i = size_t(t) * chunk; i < size_t(t + 1) * chunk; ++i) s += words[i];
        sums[size_t(t)] = s;
      });
    for (auto& th : pool) th.join();
  });
  return double(words.size() * 8) / seconds;
}

// One layer's append of a decode step's keys and values after `ctx` positions, evaluated: flat
// in ctx when the slot writes its rows in place.
double append_us(int32_t ctx) {
  KvSlot slot;
  Array history = random_bf16({1, 8, ctx, 128}, 1.0f);
  auto [k0, v0] = must(slot.update_and_fetch(history, history, kDevice));
  must(k0.eval());
  Array step = random_bf16({1, 8, 1, 128}, 1.0f);
  return bench::median_seconds(50, [&] {
           auto [k, v] = must(slot.update_and_fetch(step, step, kDevice));
           must(slot.key_buffer().eval());
           must(slot.value_buffer().eval());
         }) *
         1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 20;
  for (int32_t ctx : {50, 2000})
    std::printf("tts stage=kv_append ctx=%d us_per_layer=%.1f\n", ctx, append_us(ctx));
  const TalkerModel talker = random_talker();
  std::printf("tts stage=weights frame_bytes=%zu\n", g_frame_bytes);
  const double bound = stream_bytes_per_s() / double(g_frame_bytes);
  TalkerConfig config;
  config.vocab_size = 3072;
  config.codec_eos_token_id = 2150;
  const SuppressWindow window = must(talker_window(config));
  for (int32_t ctx : {50, 500, 2000}) {
    std::vector<KvSlot> slots(talker.layers.size());
    // The context as one prompt pass, evaluated before timing.
    Array prompt = random_bf16({1, ctx, 1024}, 1.0f);
    TalkerModel::Output prefill = must(talker.forward(prompt, slots, 0, kDevice));
    (void)must(argmax_last(prefill.logits, window, kDevice));
    int32_t position = ctx;
    uint32_t code = 1;
    run_frame(talker, slots, position, code, window);  // warm-up
    std::vector<double> talker_ms, predictor_ms;
    for (int f = 0; f < frames; ++f) {
      const FrameTimes t = run_frame(talker, slots, position, code, window);
      talker_ms.push_back(t.talker_ms);
      predictor_ms.push_back(t.predictor_ms);
    }
    std::sort(talker_ms.begin(), talker_ms.end());
    std::sort(predictor_ms.begin(), predictor_ms.end());
    const double tm = talker_ms[talker_ms.size() / 2], pm = predictor_ms[predictor_ms.size() / 2];
    std::printf("tts stage=frame model=0.6b ctx=%d talker_ms=%.1f predictor_ms=%.1f frames_per_s=%.1f "
                "bound_frames_per_s=%.1f\n",
                ctx, tm, pm, 1000.0 / (tm + pm), bound);
    std::fflush(stdout);
  }
  return 0;
}
