// Audio input figures for this machine, one line per case:
//   audio mel: 30 seconds of 16 kHz audio through the Gemma 4 feature extractor with its default
//   settings (128 mel bins, 512-point FFT), on the calling thread;
//   audio tower: the default Gemma 4 conformer tower (1024 wide, 12 blocks, 8 heads, chunks of
//   12 with 12 frames back) over the 2998 frames of those 30 seconds, random weights, f32,
//   beside the f32 matrix-product throughput of the tower's own projection shapes.
// The tower's blocks share one set of weights: the work is the same, the memory a twelfth.
// Usage: gemma4_audio_bench [repeats] [only]   (only: run the cases whose name contains it)

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/common/f32_arrays.h"
#include "bench/common/median_time.h"
#include "tessel/mlx/memory.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/gemma4_audio/feature_extractor.h"
#include "tessel/models/gemma4_audio/tower.h"

namespace {

using bench::checked;
using bench::clone;
using bench::ones_f32;
using bench::random_f32;
using tessel::mlx::Array;
using tessel::mlx::Device;
using tessel::mlx::Dtype;
namespace ops = tessel::mlx::ops;
namespace audio = tessel::models::gemma4::audio;

constexpr int kSeconds = 30;
constexpr int kFeedForward = 4;  // the feed-forward halves' inner width, in multiples of the layer width

std::vector<float> speech_like(size_t n) {
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220.0 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t))) +
           noise(random);
  }
  return x;
}

void bench_mel(int repeats) {
  const auto extractor = audio::Gemma4AudioFeatureExtractor::from_config({});
  if (!extractor.ok()) std::exit(1);
  const std::vector<float> samples = speech_like(static_cast<size_t>(kSeconds) * 16000);
  const double s = bench::median_seconds(repeats, [&] {
    if (!extractor->extract_flat(samples).ok()) std::exit(1);
  });
  std::printf("audio mel seconds=%d ms=%.1f realtime_x=%.0f\n", kSeconds, s * 1e3, kSeconds / s);
}

audio::ClippableLinear linear(const Array& weight) {
  audio::ClippableLinear l;
  l.weight = clone(weight);
  return l;
}

audio::AudioEncoder default_tower() {
  const audio::Gemma4AudioConfig c;
  std::mt19937 random(5);
  const auto d = static_cast<int32_t>(c.hidden_size), ffw = kFeedForward * d;
  const auto c0 = static_cast<int32_t>(c.subsampling_conv_channels[0]);
  const auto c1 = static_cast<int32_t>(c.subsampling_conv_channels[1]);
  const auto spread = [](int32_t in) { return 1.0f / std::sqrt(static_cast<float>(in)); };
  const Array square = random_f32({d, d}, spread(d), random);
  const Array up = random_f32({ffw, d}, spread(d), random), down = random_f32({d, ffw}, spread(ffw), random);
  const Array start = random_f32({2 * d, d}, spread(d), random);
  const Array depthwise = random_f32({d, static_cast<int32_t>(c.conv_kernel_size), 1}, 0.5f, random);
  const Array wide = ones_f32(d);
  const auto norm = [&](const Array& w) { return tessel::models::layers::RmsNorm{clone(w), c.rms_norm_eps}; };

  audio::AudioEncoder tower;
  tower.config = c;
  auto& s = tower.subsample_conv_projection;
  s.layer0.conv = random_f32({c0, 3, 3, 1}, 0.5f, random);
  s.layer0.norm = {ones_f32(c0), c.rms_norm_eps};
  s.layer1.conv = random_f32({c1, 3, 3, c0}, spread(9 * c0), random);
  s.layer1.norm = {ones_f32(c1), c.rms_norm_eps};
  s.input_proj_linear = random_f32({d, 32 * c1}, spread(32 * c1), random);
  for (uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    audio::ConformerBlock b;
    for (audio::ConformerFeedForward* f : {&b.feed_forward1, &b.feed_forward2}) {
      f->pre_layer_norm = norm(wide);
      f->post_layer_norm = norm(wide);
      f->ffw_layer_1 = linear(up);
      f->ffw_layer_2 = linear(down);
      f->gradient_clipping = c.gradient_clipping;
      f->residual_weight = c.residual_weight;
    }
    b.self_attn = audio::build_attention(c, linear(square), linear(square), linear(square), linear(square),
                                         clone(square), random_f32({d / 8}, 0.5f, random));
    b.lconv1d.pre_layer_norm = norm(wide);
    b.lconv1d.conv_norm = norm(wide);
    b.lconv1d.linear_start = linear(start);
    b.lconv1d.linear_end = linear(square);
    b.lconv1d.depthwise_conv1d = clone(depthwise);
    b.lconv1d.gradient_clipping = c.gradient_clipping;
    b.lconv1d.causal_padding = static_cast<int32_t>(c.conv_kernel_size - 1);
    b.lconv1d.channels = d;
    b.norm_pre_attn = norm(wide);
    b.norm_post_attn = norm(wide);
    b.norm_out = norm(wide);
    b.gradient_clipping = c.gradient_clipping;
    tower.layers.push_back(std::move(b));
  }
  return tower;
}

void bench_tower(int repeats) {
  const audio::AudioEncoder tower = default_tower();
  const audio::Gemma4AudioConfig& c = tower.config;
  const auto extractor = audio::Gemma4AudioFeatureExtractor::from_config({});
  auto extracted = extractor->extract_flat(speech_like(static_cast<size_t>(kSeconds) * 16000));
  if (!extracted.ok()) std::exit(1);
  const std::vector<float> frames = std::move(extracted).value();
  const auto t = static_cast<int32_t>(frames.size() / 128);
  const Array features = bench::f32_array(frames, {1, t, 128});
  const Array mask = checked(ops::arith::zeros({1, t}, Dtype::F32, Device::Gpu));
  int32_t out_frames = 0;
  const double s = bench::median_seconds(repeats, [&] {
    const Array out = checked(tower.forward(features, mask, Device::Gpu));
    (void)out.eval();
    out_frames = out.shape()[1];
  });

  // Multiply-adds of the tower: the two convolutions and the input projection, then per block
  // the feed-forward halves, the four attention projections, the scores and weighted values of
  // each query block, and the light convolution's two products.
  const double d = static_cast<double>(c.hidden_size), rows = out_frames, ffw = kFeedForward * d;
  const double t1 = std::ceil(t / 2.0), k = static_cast<double>(c.attention_chunk_size + c.attention_context_left - 1);
  const double convs = t1 * 64 * 128 * 9 + rows * 32 * 32 * 9 * 128 + rows * 1024 * d;
  const double per_block = rows * (4 * d * ffw + 4 * d * d + 2 * k * d + 3 * d * d);
  const double flops = 2 * (convs + static_cast<double>(c.num_hidden_layers) * per_block);
  const double rate = flops / s / 1e9;

  const auto m = static_cast<int32_t>(rows), di = static_cast<int32_t>(d), fi = static_cast<int32_t>(ffw);
  const double square = bench::linear_seconds(m, di, di, repeats);
  const double widen = bench::linear_seconds(m, di, fi, repeats);
  const double narrow = bench::linear_seconds(m, fi, di, repeats);
  const double doubled = bench::linear_seconds(m, di, 2 * di, repeats);
  const double matmul_flops = 2 * rows * d * (4 * ffw + 5 * d + 2 * d);
  const double matmul_rate = matmul_flops / (2 * widen + 2 * narrow + 5 * square + doubled) / 1e9;
  std::printf("audio tower seconds=%d frames=%d ms=%.1f gflops=%.1f matmul_f32_gflops=%.1f ratio=%.2f\n", kSeconds,
              out_frames, s * 1e3, rate, matmul_rate, rate / matmul_rate);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string only = argc > 2 ? argv[2] : "";
  auto wanted = [&](const char* name) { return std::string(name).find(only) != std::string::npos; };
  std::printf("threads %d\n", tessel::mlx::memory::worker_threads());
  if (wanted("audio mel")) bench_mel(repeats);
  if (wanted("audio tower")) bench_tower(repeats);
  return 0;
}
