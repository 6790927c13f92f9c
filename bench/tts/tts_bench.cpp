// tts_bench: the time of one audio frame of the Qwen3-TTS talker and code predictor at the
// 0.6B shape (talker 28 layers of width 1024, 16 query / 8 KV heads of 128, MLP 3072, codec
// vocabulary 3072; predictor 5 layers of width 1024), 8-bit affine weights in groups of 64,
// random, after `ctx` positions of context. One line per context:
//   tts stage=frame model=0.6b ctx=... talker_ms=... predictor_ms=... frames_per_s=... bound_frames_per_s=...
// The bound is the measured all-core streaming bandwidth over the weight bytes one frame reads.
// Real time at 24 kHz and 1920 samples per frame is 12.5 frames per second.
// Then the codec decoder at the 12 Hz tokenizer's sizes (random_codec.h) on 125 frames, and a
// whole synthesis on both (end of speech held back until a fixed frame count):
//   tts stage=codec frames=125 seconds=10 decode_ms=... goal_ms=1000
//   tts stage=synthesize model=0.6b frames=... audio_s=... synth_ms=... rtf=... goal_rtf=1
// `tts_bench [frames] [frame|codec|synthesize|conv]` runs one stage only (conv: the decoder's
// convolutions one by one, `tts stage=conv name=... ms=... gflops=...`). The goal's figure is the
// codec's with TESSEL_CPU_THREADS=8; the benchmark otherwise runs on every worker thread.

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/median_time.h"
#include "bench/tts/random_codec.h"
#include "tessel/audio/tts_codec.h"
#include "tessel/audio/tts_model.h"
#include "tessel/audio/tts_synthesize.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/memory.h"
#include "tessel/mlx/ops.h"
#include "tessel/mlx/profile.h"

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
  // The text side runs once per synthesis, for the prompt: not part of a frame.
  t.text_embedding = {random_bf16({4096, 2048}, 1.0f)};
  t.text_projection_fc1 = random_linear(2048, 2048, 0);
  t.text_projection_fc2 = random_linear(kHidden, 2048, 0);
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

// The model's own networks with end of speech held back until `frames` frames are made, so a
// random talker gives a fixed length.
class FixedLength final : public SynthesisNetworks {
 public:
  FixedLength(std::unique_ptr<SynthesisNetworks> inner, int32_t frames, int32_t eos)
      : inner_(std::move(inner)), frames_(frames), eos_(eos) {}
  TtsResult<Array> embed_text(const Array& ids) override { return inner_->embed_text(ids); }
  TtsResult<Array> embed_codec(const Array& ids) override { return inner_->embed_codec(ids); }
  TtsResult<Array> embed_group_code(size_t table, int32_t code) override {
    return inner_->embed_group_code(table, code % 2048);
  }
  TtsResult<Array> project(const Array& x) override { return inner_->project(x); }
  TtsResult<TalkerModel::Output> talker(const Array& x, int32_t offset) override {
    TalkerModel::Output out = TRY(inner_->talker(x, offset));
    const std::vector<int32_t> s = out.logits.shape();
    const float value = calls_++ < frames_ ? -1e30f : 1e30f;
    Array fill = must(tessel::mlx::ops::arith::scalar_f32(value).astype(out.logits.dtype(), kDevice));
    fill = must(fill.reshape({1, 1, 1}, kDevice));
    fill = must(tessel::mlx::ops::arith::broadcast_to(fill, {1, s[1], 1}, kDevice));
    out.logits = must(out.logits.slice_update(fill, {0, 0, eos_}, {1, s[1], eos_ + 1}, {1, 1, 1}, kDevice));
    return out;
  }
  void clear_predictor() override { inner_->clear_predictor(); }
  TtsResult<Array> predictor(const Array& x, int32_t offset, size_t head) override {
    return inner_->predictor(x, offset, head);
  }
  TtsResult<std::vector<float>> decode(const Array& codes) override { return inner_->decode(codes); }

 private:
  std::unique_ptr<SynthesisNetworks> inner_;
  int32_t frames_, eos_;
  int32_t calls_ = 0;
};

TtsConfig synthesis_config() {
  TtsConfig c;
  c.tts_bos_token_id = 4000;
  c.tts_eos_token_id = 4001;
  c.tts_pad_token_id = 4002;
  TalkerConfig& t = c.talker_config;
  t.hidden_size = 1024;
  t.num_hidden_layers = 28;
  t.code_predictor_num_hidden_layers = 5;
  t.vocab_size = 3072;
  t.codec_eos_token_id = 2150;
  t.codec_bos_id = 2149;
  t.codec_pad_id = 2148;
  t.codec_nothink_id = 2155;
  t.codec_think_bos_id = 2156;
  t.codec_think_eos_id = 2157;
  t.spk_id = {{"serena", 3066}};
  return c;
}

// With TTS_BENCH_PROFILE set, where the time of the last decode went, per operation, and the
// worker threads' time inside parallel jobs spent not working.
void print_profile() {
  const tessel::mlx::profile::Figures f = tessel::mlx::profile::read();
  for (const auto& op : f.ops)
    std::printf("  op=%s calls=%llu ms=%.1f\n", op.name.c_str(), (unsigned long long)op.calls, double(op.nanoseconds) / 1e6);
  std::printf("  pool jobs=%llu wall_ms=%.1f idle_ms=%.1f\n", (unsigned long long)f.parallel_jobs,
              double(f.job_wall_nanoseconds) / 1e6, double(f.pool_idle_nanoseconds) / 1e6);
}

// The decoder's convolutions one by one, at the lengths 10 s of audio gives them, through the
// causal operations it calls (the 7-tap ones and the upsamplings by minimal filtering where the
// runtime has it); gflops counts the direct sum's multiply-adds, so the filtered ones can pass
// the machine's peak.
void conv_stage() {
  struct Shape {
    const char* name;
    int32_t length, in, out, kernel, dilation;
  };
  const Shape shapes[] = {{"decoder_in", 500, 1024, 1536, 7, 1},  {"group1_res", 4000, 768, 768, 7, 3},
                          {"group2_res", 20000, 384, 384, 7, 3},  {"group3_res", 80000, 192, 192, 7, 3},
                          {"group4_res", 240000, 96, 96, 7, 3},   {"group4_pointwise", 240000, 96, 96, 1, 1},
                          {"final", 240000, 96, 1, 7, 1}};
  for (const Shape& c : shapes) {
    Array x = must(random_bf16({1, c.length, c.in}, 1.0f).astype(Dtype::F32, kDevice));
    Array w = must(random_bf16({c.out, c.kernel, c.in}, 0.05f).astype(Dtype::F32, kDevice));
    must(x.eval());
    must(w.eval());
    const double seconds = bench::median_seconds(2, [&] {
      Array y = must(tessel::mlx::fast_ops::causal_conv1d(x, w, nullptr, nullptr, c.dilation, kDevice));
      must(y.eval());
    });
    const double flops = 2.0 * double(c.length) * c.out * c.kernel * c.in;
    std::printf("tts stage=conv name=%s ms=%.1f gflops=%.1f\n", c.name, seconds * 1000.0, flops / seconds / 1e9);
  }
  {
    Array x = must(random_bf16({1, 500, 1024}, 1.0f).astype(Dtype::F32, kDevice));
    Array w = must(random_bf16({1024, 7, 1}, 0.05f).astype(Dtype::F32, kDevice));
    const double seconds = bench::median_seconds(2, [&] {
      Array y = must(tessel::mlx::ops::shape::conv1d(x, w, 1, 6, 1, 1024, kDevice));
      must(y.eval());
    });
    std::printf("tts stage=conv name=convnext_depthwise ms=%.1f gflops=%.1f\n", seconds * 1000.0,
                2.0 * 506 * 1024 * 7 / seconds / 1e9);
  }
  struct TShape {
    const char* name;
    int32_t length, in, out, stride;
  };
  const TShape transposed[] = {{"group1_up", 500, 1536, 768, 8}, {"group2_up", 4000, 768, 384, 5},
                               {"group3_up", 20000, 384, 192, 4}, {"group4_up", 80000, 192, 96, 3}};
  for (const TShape& c : transposed) {
    Array x = must(random_bf16({1, c.length, c.in}, 1.0f).astype(Dtype::F32, kDevice));
    Array w = must(random_bf16({c.out, 2 * c.stride, c.in}, 0.05f).astype(Dtype::F32, kDevice));
    const double seconds = bench::median_seconds(2, [&] {
      Array y = must(tessel::mlx::fast_ops::causal_conv_transpose1d(x, w, nullptr, c.stride, kDevice));
      must(y.eval());
    });
    const double flops = 2.0 * double(c.length) * c.out * 2 * c.stride * c.in;
    std::printf("tts stage=conv name=%s ms=%.1f gflops=%.1f\n", c.name, seconds * 1000.0, flops / seconds / 1e9);
  }
  std::fflush(stdout);
}

void codec_stage(const CodecDecoder& codec, int32_t kFrames = 125) {
  const bool profile = std::getenv("TTS_BENCH_PROFILE") != nullptr;
  std::vector<int32_t> codes(16 * kFrames);
  for (int32_t& c : codes) c = int32_t(next_random() % 2048);
  Array array = must(Array::from_bytes({reinterpret_cast<const uint8_t*>(codes.data()), codes.size() * 4},
                                       {1, 16, kFrames}, Dtype::I32));
  const double seconds = bench::median_seconds(profile ? 1 : 3, [&] {
    tessel::mlx::profile::reset();
    tessel::mlx::profile::set_enabled(profile);
    (void)must(codec.decode(array, kDevice));
    tessel::mlx::profile::set_enabled(false);
  });
  std::printf("tts stage=codec frames=%d seconds=%g decode_ms=%.0f goal_ms=1000\n", kFrames,
              double(kFrames) * kSamplesPerFrame / kSpeechSampleRate, seconds * 1000.0);
  if (profile) print_profile();
  std::fflush(stdout);
}

void synthesize_stage(const TalkerModel& talker, const CodecDecoder& codec) {
  const TtsConfig config = synthesis_config();
  std::vector<uint32_t> ids(8 + 40);
  for (uint32_t& id : ids) id = uint32_t(next_random() % 4000);
  for (int32_t frames : {25, 125}) {
    const double seconds = bench::median_seconds(1, [&] {
      FixedLength nets(model_networks(talker, codec, config, kDevice), frames, 2150);
      (void)must(run_synthesis(nets, config, ids, 3066));
    });
    const double audio_s = double(frames) * kSamplesPerFrame / kSpeechSampleRate;
    std::printf("tts stage=synthesize model=0.6b frames=%d audio_s=%.2f synth_ms=%.0f rtf=%.2f goal_rtf=1\n", frames,
                audio_s, seconds * 1000.0, seconds / audio_s);
    std::fflush(stdout);
  }
}

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string only = argc > 2 ? argv[2] : "";
  if (only == "conv") {
    conv_stage();
    return 0;
  }
  if (only == "codec") {
    codec_stage(tts_bench::random_codec(), argc > 1 ? std::atoi(argv[1]) : 125);
    return 0;
  }
  if (only == "synthesize") {
    const TalkerModel talker = random_talker();
    const CodecDecoder codec = tts_bench::random_codec();
    synthesize_stage(talker, codec);
    return 0;
  }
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
  if (!only.empty()) return 0;
  const CodecDecoder codec = tts_bench::random_codec();
  codec_stage(codec);
  synthesize_stage(talker, codec);
  return 0;
}
