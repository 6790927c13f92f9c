// The codec decoder's forward computations: code frames to a 24 kHz waveform. Everything is
// lazy until decode reads the samples back once, at the end.

#include <array>
#include <cstring>
#include <optional>

#include "tessel/audio/tts_codec.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"

namespace tessel::audio::tts {
namespace {

namespace arith = mlx::ops::arith;
namespace shape = mlx::ops::shape;
namespace act = mlx::ops::activation;
namespace matmul = mlx::ops::matmul;

constexpr size_t kCodeGroups = 16;

Array f32_scalar(float value) { return arith::scalar_f32(value); }

// The first `length` frames of x [B, T, C].
TtsResult<Array> first_frames(const Array& x, int32_t length, Device device) {
  const std::vector<int32_t> s = x.shape();
  return TRY(x.slice({0, 0, 0}, {s[0], length, s[2]}, {1, 1, 1}, device));
}

TtsResult<Array> with_bias(Array y, const std::optional<Array>& bias, Device device) {
  if (bias) y = TRY(arith::add(y, *bias, device));
  return y;
}

// x W^T + b for a [out, in] matrix. Frames [1, L, in] go through the runtime's pointwise
// convolution, the same blocked product as the decoder's convolutions, with the bias added in it.
TtsResult<Array> linear(const Array& x, const Array& weight, const Array* bias, Device device) {
  if (x.ndim() == 3 && weight.ndim() == 2) {
    const std::vector<int32_t> s = weight.shape();
    const Array pointwise = TRY(weight.reshape({s[0], 1, s[1]}, device));
    return TRY(mlx::fast_ops::causal_conv1d(x, pointwise, bias, nullptr, 1, device));
  }
  Array wt = TRY(weight.transpose({1, 0}, device));
  Array y = TRY(matmul::matmul(x, wt, device));
  if (bias) y = TRY(arith::add(y, *bias, device));
  return y;
}

// Row `group` of codes [1, 16, T] as [1, T], looked up in `codebook`: [1, T, dim].
TtsResult<Array> lookup_group(const Array& codes, int32_t group, const VqCodebook& codebook, Device device) {
  const int32_t frames = TRY(codes.dim(2));
  Array row = TRY(codes.slice({0, group, 0}, {1, group + 1, frames}, {1, 1, 1}, device));
  row = TRY(row.reshape({frames}, device));
  Array rows = TRY(codebook.embedding.take(row, 0, device));
  return TRY(rows.reshape({1, frames, TRY(codebook.embedding.dim(1))}, device));
}

// Codes outside their tables would read past them: refused before anything is built.
TtsResult<void> check_codes(const Array& codes, const CodecDecoder& codec) {
  if (codes.ndim() != 3)
    return common::fail(TtsError::mlx("codec codes must be [1, 16, T], got " + std::to_string(codes.ndim()) + " axes"));
  const std::vector<int32_t> s = codes.shape();
  if (s[0] != 1 || s[1] != int32_t(kCodeGroups) || s[2] < 1)
    return common::fail(TtsError::mlx("codec codes must be [1, 16, T] with T >= 1"));
  if (codec.rvq_rest_codebooks.size() != kCodeGroups - 1)
    return common::fail(TtsError::mlx("the codec holds " + std::to_string(codec.rvq_rest_codebooks.size()) +
                                      " rest codebooks, not 15"));
  if (codes.dtype() != mlx::Dtype::I32) return common::fail(TtsError::mlx("codec codes must be I32"));
  const std::vector<uint8_t> bytes = TRY(codes.to_bytes());
  const size_t frames = size_t(s[2]);
  for (size_t g = 0; g < kCodeGroups; ++g) {
    const VqCodebook& book = g == 0 ? codec.rvq_first_codebook : codec.rvq_rest_codebooks[g - 1];
    const int32_t entries = TRY(book.embedding.dim(0));
    for (size_t t = 0; t < frames; ++t) {
      int32_t code = 0;
      std::memcpy(&code, bytes.data() + 4 * (g * frames + t), 4);
      if (code < 0 || code >= entries)
        return common::fail(TtsError::mlx("code " + std::to_string(code) + " of group " + std::to_string(g) +
                                          " outside its codebook of " + std::to_string(entries) + " entries"));
    }
  }
  return {};
}

}  // namespace

TtsResult<Array> Plain::forward(const Array& x, Device device) const {
  return linear(x, weight, bias ? &*bias : nullptr, device);
}

namespace {

// Causal when the padding is (kernel - 1) x dilation: the trimmed result is exactly x's length,
// which the fused convolution gives with its bias (and a residual) added in the same pass.
bool causal(const CodecConv1d& conv) {
  return conv.groups == 1 && conv.weight.ndim() == 3 && conv.padding == (conv.weight.shape()[1] - 1) * conv.dilation;
}

// conv(x) + residual.
TtsResult<Array> conv_plus(const CodecConv1d& conv, const Array& x, const Array& residual, Device device) {
  if (causal(conv))
    return TRY(mlx::fast_ops::causal_conv1d(x, conv.weight, conv.bias ? &*conv.bias : nullptr, &residual,
                                            conv.dilation, device));
  return TRY(arith::add(residual, TRY(conv.forward(x, device)), device));
}

}  // namespace

TtsResult<Array> CodecConv1d::forward(const Array& x, Device device) const {
  if (causal(*this))
    return TRY(mlx::fast_ops::causal_conv1d(x, weight, bias ? &*bias : nullptr, nullptr, dilation, device));
  Array y = TRY(shape::conv1d(x, weight, 1, padding, dilation, groups, device));
  if (padding > 0) {
    const int32_t length = TRY(y.dim(1));
    if (length - padding >= 1) y = TRY(first_frames(y, length - padding, device));
  }
  return with_bias(std::move(y), bias, device);
}

TtsResult<Array> CodecConvT1d::forward(const Array& x, Device device) const {
  if (weight.ndim() == 3 && stride > 0 && trim == weight.shape()[1] - stride && weight.shape()[1] % stride == 0)
    return TRY(mlx::fast_ops::causal_conv_transpose1d(x, weight, bias ? &*bias : nullptr, stride, device));
  Array y = TRY(shape::conv_transpose1d(x, weight, stride, 0, 1, 0, 1, device));
  y = TRY(with_bias(std::move(y), bias, device));
  if (trim > 0) y = TRY(first_frames(y, TRY(y.dim(1)) - trim, device));
  return y;
}

namespace {

// The activation's per-channel factors: e^alpha and 1 / (e^beta + 1e-9).
TtsResult<std::pair<Array, Array>> snake_factors(const SnakeBeta& snake, Device device) {
  Array a = TRY(arith::exp(snake.alpha, device));
  Array b = TRY(arith::exp(snake.beta, device));
  b = TRY(arith::add(b, f32_scalar(1e-9f), device));
  return std::pair(std::move(a), TRY(arith::divide(f32_scalar(1.0f), b, device)));
}

// act(conv(x)), or act(conv(x) + residual), in one pass over the result when the convolution is
// causal.
TtsResult<Array> conv_then(const CodecConv1d& conv, const Array& x, const Array* residual, const SnakeBeta& act,
                           Device device) {
  if (!causal(conv))
    return act.forward(residual ? TRY(conv_plus(conv, x, *residual, device)) : TRY(conv.forward(x, device)), device);
  auto [a, inv_b] = TRY(snake_factors(act, device));
  return TRY(mlx::fast_ops::causal_conv1d_snake(x, conv.weight, conv.bias ? &*conv.bias : nullptr, residual, a,
                                                inv_b, conv.dilation, device));
}

// The group's upsampling and residual units on `activated`, its input after its activation; with
// `next`, the activation that follows the group taken in the last unit's convolution, so the
// frames between them are written once.
TtsResult<Array> upsample_and_units(const DecoderGroup& group, const Array& activated, const SnakeBeta* next,
                                    Device device) {
  Array h = TRY(group.upsample.forward(activated, device));
  std::optional<Array> r;  // the unit's input after its first activation, when made already
  for (size_t i = 0; i < group.res_blocks.size(); ++i) {
    const ResBlock& block = group.res_blocks[i];
    if (!r) r = TRY(block.act1.forward(h, device));
    Array m = TRY(conv_then(block.conv1, *r, nullptr, block.act2, device));
    r.reset();
    if (next && i + 1 == group.res_blocks.size()) return conv_then(block.conv2, m, &h, *next, device);
    if (i + 1 < group.res_blocks.size() && causal(block.conv2)) {
      // The next unit's first activation written beside the residual stream, in the same pass.
      auto [a, inv_b] = TRY(snake_factors(group.res_blocks[i + 1].act1, device));
      const CodecConv1d& c = block.conv2;
      std::array<Array, 2> both = TRY(mlx::fast_ops::causal_conv1d_and_snake(
          m, c.weight, c.bias ? &*c.bias : nullptr, &h, a, inv_b, c.dilation, device));
      h = std::move(both[0]);
      r = std::move(both[1]);
      continue;
    }
    h = TRY(conv_plus(block.conv2, m, h, device));
  }
  if (next) return next->forward(h, device);
  return h;
}

}  // namespace

TtsResult<Array> SnakeBeta::forward(const Array& x, Device device) const {
  auto [a, inv_b] = TRY(snake_factors(*this, device));
  return TRY(mlx::fast_ops::snake(x, a, inv_b, device));
}

TtsResult<Array> ConvNeXt::forward(const Array& x, Device device) const {
  Array h = TRY(dwconv.forward(x, device));
  // The layer norm written out, so that its rounding is the same on every device.
  const int32_t channels = TRY(h.dim(2));
  const Array c = f32_scalar(1.0f / float(channels));
  Array mean = TRY(arith::multiply(TRY(arith::sum_axis_keepdims(h, 2, device)), c, device));
  Array d = TRY(arith::subtract(h, mean, device));
  Array var = TRY(arith::multiply(TRY(arith::sum_axis_keepdims(TRY(arith::multiply(d, d, device)), 2, device)), c, device));
  Array denom = TRY(arith::sqrt(TRY(arith::add(var, f32_scalar(norm_eps), device)), device));
  h = TRY(arith::divide(d, denom, device));
  h = TRY(arith::add(TRY(arith::multiply(h, norm_weight, device)), norm_bias, device));
  h = TRY(linear(h, pwconv1_weight, &pwconv1_bias, device));
  h = TRY(act::gelu(h, device));
  h = TRY(linear(h, pwconv2_weight, &pwconv2_bias, device));
  h = TRY(arith::multiply(gamma, h, device));
  return TRY(arith::add(x, h, device));
}

TtsResult<Array> DecoderGroup::forward(const Array& x, Device device) const {
  return upsample_and_units(*this, TRY(snake.forward(x, device)), nullptr, device);
}

TtsResult<Array> PreTransMlp::forward(const Array& x, Device device) const {
  Array gate = TRY(act::silu(TRY(gate_proj.forward(x, device)), device));
  Array up = TRY(up_proj.forward(x, device));
  return down_proj.forward(TRY(arith::multiply(gate, up, device)), device);
}

TtsResult<Array> PreTransLayer::forward(const Array& x, const PreTransShape& shape, Device device) const {
  if (x.ndim() != 3) return common::fail(TtsError::mlx("pre-transformer input must be [B, L, width]"));
  const std::vector<int32_t> s = x.shape();
  const int32_t batch = s[0], length = s[1], heads = shape.n_heads, width = shape.head_dim;
  Array h = TRY(input_layernorm.forward(x, device));
  auto split_heads = [&](const Plain& projection) -> TtsResult<Array> {
    Array p = TRY(PreTransAttn::lin(projection, h, device));
    p = TRY(p.reshape({batch, length, heads, width}, device));
    return TRY(p.transpose({0, 2, 1, 3}, device));
  };
  Array q = TRY(split_heads(self_attn.q_proj));
  Array k = TRY(split_heads(self_attn.k_proj));
  Array v = TRY(split_heads(self_attn.v_proj));
  auto [cos, sin] = TRY(build_rope(0, length, width, shape.rope_theta, device));
  q = TRY(apply_rope(q, cos, sin, device));
  k = TRY(apply_rope(k, cos, sin, device));
  Array o = TRY(mlx::fast_ops::scaled_dot_product_attention(q, k, v, "causal", nullptr, shape.scale, device));
  o = TRY(o.transpose({0, 2, 1, 3}, device));
  o = TRY(o.reshape({batch, length, heads * width}, device));
  o = TRY(PreTransAttn::lin(self_attn.o_proj, o, device));
  Array x1 = TRY(arith::add(x, TRY(arith::multiply(self_attn_layer_scale, o, device)), device));
  Array h2 = TRY(post_attention_layernorm.forward(x1, device));
  Array m = TRY(mlp.forward(h2, device));
  return TRY(arith::add(x1, TRY(arith::multiply(mlp_layer_scale, m, device)), device));
}

TtsResult<Array> CodecDecoder::latent(const Array& codes, Device device) const {
  TRY(check_codes(codes, *this));
  Array first = TRY(lookup_group(codes, 0, rvq_first_codebook, device));
  first = TRY(rvq_first_output_proj.forward(first, device));
  Array rest = TRY(lookup_group(codes, 1, rvq_rest_codebooks[0], device));
  for (size_t k = 1; k < rvq_rest_codebooks.size(); ++k)
    rest = TRY(arith::add(rest, TRY(lookup_group(codes, int32_t(k + 1), rvq_rest_codebooks[k], device)), device));
  rest = TRY(rvq_rest_output_proj.forward(rest, device));
  return TRY(arith::add(first, rest, device));
}

TtsResult<std::vector<float>> CodecDecoder::decode(const Array& codes, Device device) const {
  Array x = TRY(pre_conv.forward(TRY(latent(codes, device)), device));

  x = TRY(pre_transformer_input_proj.forward(x, device));
  for (const PreTransLayer& layer : pre_transformer_layers) x = TRY(layer.forward(x, pre_transformer_shape, device));
  x = TRY(pre_transformer_norm.forward(x, device));
  x = TRY(pre_transformer_output_proj.forward(x, device));

  for (const auto& [up, block] : upsample) x = TRY(block.forward(TRY(up.forward(x, device)), device));
  // Each activation that starts a group, and the one before the last convolution, is taken in the
  // convolution before it.
  x = TRY(conv_then(decoder_in, x, nullptr, groups.empty() ? final_act : groups[0].snake, device));
  for (size_t g = 0; g < groups.size(); ++g)
    x = TRY(upsample_and_units(groups[g], x, g + 1 < groups.size() ? &groups[g + 1].snake : &final_act, device));
  x = TRY(final_conv.forward(x, device));
  x = TRY(act::tanh(x, device));
  x = TRY(x.astype(mlx::Dtype::F32, device));

  const std::vector<uint8_t> bytes = TRY(x.to_bytes());
  std::vector<float> samples(bytes.size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

}  // namespace tessel::audio::tts
