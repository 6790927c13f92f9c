/*
 * Builds a complete codec decoder from random and constant weights, without reading a model file.
 * Small helpers make one layer each from its widths, and random_codec chains them so that each
 * stage's output width is the next one's input width. All random values come from one generator
 * with a fixed seed, so they depend on the order in which layers are built. A tensor that cannot
 * be created ends the process.
 */
#include "random_codec.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace tts_bench {
namespace {

using namespace tessel::audio::tts;
using tessel::mlx::Dtype;

// Shared by every random tensor: adding, removing or reordering a draw changes all weights drawn
// after it.
std::mt19937 g_rng(7);

Array must(tessel::Result<Array> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "tts_bench: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

Array random_f32(std::vector<int32_t> shape, float spread) {
  size_t n = 1;
  for (int32_t s : shape) n *= size_t(s);
  std::uniform_real_distribution<float> uniform(-spread, spread);
  std::vector<float> v(n);
  for (float& x : v) x = uniform(g_rng);
  return must(Array::from_bytes({reinterpret_cast<const uint8_t*>(v.data()), n * 4}, shape, Dtype::F32));
}

Array filled_f32(std::vector<int32_t> shape, float value) {
  size_t n = 1;
  for (int32_t s : shape) n *= size_t(s);
  std::vector<float> v(n, value);
  return must(Array::from_bytes({reinterpret_cast<const uint8_t*>(v.data()), n * 4}, shape, Dtype::F32));
}

// Weights scaled to keep activations near unit size.
CodecConv1d conv(int32_t out, int32_t in, int32_t kernel, int32_t dilation, int32_t groups = 1) {
  CodecConv1d c;
  // Each output sums kernel * in / groups products. Uniform values in [-s, s] have variance s²/3,
  // so s = 1.7 / sqrt(inputs) gives a sum of unit-variance inputs a variance of about 0.96.
  c.weight = random_f32({out, kernel, in / groups}, 1.7f / std::sqrt(float(kernel * in / groups)));
  c.bias = random_f32({out}, 0.01f);
  // As a total this keeps the length unchanged at stride 1: kernel 7 with dilation 9 gives 54,
  // kernel 1 gives 0.
  c.padding = (kernel - 1) * dilation;
  c.dilation = dilation;
  c.groups = groups;
  return c;
}

CodecConvT1d conv_t(int32_t out, int32_t in, int32_t stride) {
  CodecConvT1d c;
  // The kernel spans two strides, so two input steps overlap in each output sample, hence 2 * in
  // under the root.
  c.weight = random_f32({out, 2 * stride, in}, 1.7f / std::sqrt(float(2 * in)));
  c.bias = random_f32({out}, 0.01f);
  c.stride = stride;
  // Untrimmed, n steps give (n + 1) * stride samples; dropping one stride leaves n * stride, so 10
  // steps at stride 2 give 20.
  c.trim = stride;
  return c;
}

SnakeBeta snake(int32_t channels) { return {random_f32({channels}, 0.1f), random_f32({channels}, 0.1f)}; }

Plain plain(int32_t out, int32_t in) { return {random_f32({out, in}, 1.7f / std::sqrt(float(in))), std::nullopt}; }

RmsNormLayer norm(int32_t width) { return {filled_f32({width}, 1.0f), 1e-6f}; }

ConvNeXt conv_next(int32_t c) {
  ConvNeXt b;
  // With as many groups as channels each filter sees one channel: the weight is {c, 7, 1} and its
  // spread 1.7 / sqrt(7), about 0.64.
  b.dwconv = conv(c, c, 7, 1, c);
  b.norm_weight = filled_f32({c}, 1.0f);
  b.norm_bias = filled_f32({c}, 0.0f);
  b.pwconv1_weight = random_f32({4 * c, c}, 1.7f / std::sqrt(float(c)));
  b.pwconv1_bias = filled_f32({4 * c}, 0.0f);
  b.pwconv2_weight = random_f32({c, 4 * c}, 1.7f / std::sqrt(float(4 * c)));
  b.pwconv2_bias = filled_f32({c}, 0.0f);
  b.gamma = filled_f32({c}, 0.1f);
  return b;
}

}  // namespace

CodecDecoder random_codec() {
  constexpr int32_t kEntries = 2048, kBookDim = 256, kQuantOut = 512, kLatent = 1024, kHidden = 512;
  CodecDecoder c;
  c.rvq_first_codebook = {random_f32({kEntries, kBookDim}, 1.0f)};
  c.rvq_first_output_proj = conv(kQuantOut, kBookDim, 1, 1);
  for (int i = 0; i < 15; ++i) c.rvq_rest_codebooks.push_back({random_f32({kEntries, kBookDim}, 0.3f)});
  c.rvq_rest_output_proj = conv(kQuantOut, kBookDim, 1, 1);
  c.pre_conv = conv(kLatent, kQuantOut, 3, 1);
  c.pre_transformer_input_proj = plain(kHidden, kLatent);
  for (int i = 0; i < 8; ++i) {
    PreTransLayer l;
    l.self_attn = {plain(1024, kHidden), plain(1024, kHidden), plain(1024, kHidden), plain(kHidden, 1024)};
    l.mlp = {plain(1024, kHidden), plain(1024, kHidden), plain(kHidden, 1024)};
    l.input_layernorm = norm(kHidden);
    l.post_attention_layernorm = norm(kHidden);
    l.self_attn_layer_scale = filled_f32({kHidden}, 0.1f);
    l.mlp_layer_scale = filled_f32({kHidden}, 0.1f);
    c.pre_transformer_layers.push_back(std::move(l));
  }
  // 16 * 64 matches the 1024 outputs of the attention projections above, and 0.125 is 1 /
  // sqrt(64), so these change together.
  c.pre_transformer_shape = {16, 64, 0.125f, 10000.0f};
  c.pre_transformer_norm = norm(kHidden);
  c.pre_transformer_output_proj = plain(kLatent, kHidden);
  for (int i = 0; i < 2; ++i) c.upsample.emplace_back(conv_t(kLatent, kLatent, 2), conv_next(kLatent));
  c.decoder_in = conv(1536, kLatent, 7, 1);
  int32_t channels = 1536;
  for (int32_t rate : kDecoderRates) {
    DecoderGroup g;
    g.snake = snake(channels);
    g.upsample = conv_t(channels / 2, channels, rate);
    // Halved only after the snake and the upsampling layer have used the incoming width; the
    // residual blocks and the next group take the new one, 768 after the first round.
    channels /= 2;
    for (int32_t dilation : {1, 3, 9}) {
      ResBlock r;
      r.act1 = snake(channels);
      r.conv1 = conv(channels, channels, 7, dilation);
      r.act2 = snake(channels);
      r.conv2 = conv(channels, channels, 1, 1);
      g.res_blocks.push_back(std::move(r));
    }
    c.groups.push_back(std::move(g));
  }
  c.final_act = snake(channels);
  c.final_conv = conv(1, channels, 7, 1);
  return c;
}

}  // namespace tts_bench
