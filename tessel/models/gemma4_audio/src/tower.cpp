// The conformer tower's forward pass outside the attention: the subsampling front end, the
// feed-forward halves, the light convolution, the blocks and the encoder.

#include <cstring>

#include "tessel/mlx/ops.h"
#include "tessel/models/gemma4_audio/tower.h"

namespace tessel::models::gemma4::audio {
namespace {

namespace ops = mlx::ops;
using mlx::Array;
using mlx::Device;

// Limits x to [-bound, bound]. The bound must not be negative, or the range would be inverted.
Result<Array> clamp(const Array& x, float bound, Device device) {
  return ops::arith::clip(x, ops::arith::scalar_f32(-bound), ops::arith::scalar_f32(bound), device);
}

// x with every position whose mask (broadcast to x) is >= 0.5 set to 0.
Result<Array> zero_where_padded(const Array& x, const Array& mask, Device device) {
  // Throughout the tower a mask value of 1 means padding and 0 means a real frame.
  const Array padded = TRY(ops::arith::greater_equal(mask, ops::arith::scalar_f32(0.5f), device));
  return ops::arith::where_cond(padded, ops::arith::scalar_f32(0.0f), x, device);
}

// The stride-2 convolution of x [B, T, F, C_in] (already padded) with w [C_out, k_t, k_f, C_in]
// as one matrix product: the k_t x k_f strided views side by side along the channels, times the
// weight read as [C_out, k_t k_f C_in]. The same sums as a direct convolution, at the speed of
// the runtime's matrix product.
Result<Array> strided_conv(const Array& x, const Array& w, Device device) {
  const std::vector<int32_t> xs = x.shape(), ws = w.shape();
  const int32_t b = xs[0], t = xs[1], f = xs[2], c_in = xs[3];
  const int32_t c_out = ws[0], kt = ws[1], kf = ws[2];
  // The size test also protects the arithmetic below. With t = 2 and kt = 3, (2 - 3) / 2 + 1 is 1,
  // since the division rounds toward zero, and the slices would run past the input.
  if (ws[3] != c_in || t < kt || f < kf) return ops::shape::conv2d(x, w, device);  // the runtime names the misfit
  // With t = 10 and kt = 3 this gives 7 / 2 + 1 = 4 windows, starting at rows 0, 2, 4 and 6. The
  // last one reads rows 6 to 8, and row 9 is not used.
  const int32_t t_out = (t - kt) / 2 + 1, f_out = (f - kf) / 2 + 1;
  std::vector<Array> taps;
  taps.reserve(static_cast<size_t>(kt) * kf);
  for (int32_t a = 0; a < kt; ++a) {
    for (int32_t c = 0; c < kf; ++c) {
      // One tap holds the value at offset (a, c) of every window. The end is the last start plus
      // one: for t_out = 4 and a = 1 it is 8, which selects rows 1, 3, 5 and 7. So all taps share
      // the shape [b, t_out, f_out, c_in].
      taps.push_back(TRY(x.slice({0, a, c, 0}, {b, a + 2 * (t_out - 1) + 1, c + 2 * (f_out - 1) + 1, c_in},
                                 {1, 2, 2, 1}, device)));
    }
  }
  std::vector<const Array*> parts;
  // These pointers refer into taps, which must not grow or go away before the concatenation.
  for (const Array& tap : taps) parts.push_back(&tap);
  // The loop order, a outside and c inside, matches the row-major flattening of the weight: column
  // (a * kf + c) * c_in + channel. Swapping the loops would keep the shapes but pair values with
  // the wrong weights.
  const Array columns = TRY(ops::arith::concatenate(parts, 3, device));
  const Array flat_w = TRY(w.reshape({c_out, kt * kf * c_in}, device));
  return ops::matmul::matmul(columns, TRY(flat_w.transpose({1, 0}, device)), device);
}

}  // namespace

Result<Array> ChannelLayerNorm::forward(const Array& x, Device device) const {
  const int32_t axis = static_cast<int32_t>(x.ndim()) - 1;
  // Mean and variance both divide by the channel count n, not n - 1. A row (1, 3) has mean 2 and
  // variance 1, so it becomes about (-1, 1) before the weight is applied.
  const Array inverse = ops::arith::scalar_f32(1.0f / static_cast<float>(TRY(x.dim(axis))));
  const Array mean = TRY(ops::arith::multiply(TRY(ops::arith::sum_axis_keepdims(x, axis, device)), inverse, device));
  const Array centred = TRY(ops::arith::subtract(x, mean, device));
  const Array squares = TRY(ops::arith::multiply(centred, centred, device));
  const Array variance =
      TRY(ops::arith::multiply(TRY(ops::arith::sum_axis_keepdims(squares, axis, device)), inverse, device));
  // eps goes in under the root, so a row of equal values divides by sqrt(eps) instead of by zero.
  const Array spread =
      TRY(ops::arith::sqrt(TRY(ops::arith::add(variance, ops::arith::scalar_f32(eps), device)), device));
  return ops::arith::multiply(TRY(ops::arith::divide(centred, spread, device)), weight, device);
}

Result<std::pair<Array, Array>> SscpConvBlock::forward(const Array& x, const Array& mask, Device device) const {
  const std::vector<int32_t> shape = x.shape();
  const int32_t b = shape[0], t = shape[1];
  const Array mask4 = TRY(mask.reshape({b, t, 1, 1}, device));
  // Padded frames are cleared before the convolution, because its kernel would otherwise mix their
  // content into neighbouring real frames.
  Array y = TRY(zero_where_padded(x, mask4, device));
  // One zero goes on each side of time and frequency. With a kernel of 3, 9 frames become 11 and
  // then (11 - 3) / 2 + 1 = 5, the same as the 9 mask entries halved and rounded up.
  y = TRY(ops::shape::pad(y, {1, 2}, {1, 1}, {1, 1}, device));
  y = TRY(strided_conv(y, conv, device));
  const int32_t t_out = TRY(y.dim(1));
  const int32_t t_mask = TRY(mask.dim(1));
  // Rounds up, and never keeps more mask entries than there are output frames. Mask and frames
  // stay in step when time_stride equals the fixed step of 2 in strided_conv.
  const int32_t kept = std::min((t_mask + time_stride - 1) / time_stride, t_out);
  // One past the last entry taken: 5 kept entries at stride 2 end at 9 and pick 0, 2, 4, 6 and 8.
  // Nothing kept gives an empty slice.
  const int32_t stop = kept > 0 ? (kept - 1) * time_stride + 1 : 0;
  Array new_mask = TRY(mask.slice({0, 0}, {b, stop}, {1, time_stride}, device));
  y = TRY(norm.forward(y, device));
  y = TRY(ops::shape::maximum(y, ops::arith::scalar_f32(0.0f), device));
  return std::pair{std::move(y), std::move(new_mask)};
}

Result<Array> ConformerFeedForward::forward(const Array& x, Device device) const {
  Array y = TRY(pre_layer_norm.forward(TRY(clamp(x, gradient_clipping, device)), device));
  y = TRY(ffw_layer_1.forward(y, device));
  y = TRY(ops::activation::silu(y, device));
  y = TRY(ffw_layer_2.forward(y, device));
  y = TRY(post_layer_norm.forward(TRY(clamp(y, gradient_clipping, device)), device));
  y = TRY(ops::arith::multiply(y, ops::arith::scalar_f32(residual_weight), device));
  // The residual is the x that came in, not its clamped copy; residual_weight scales the branch
  // alone.
  return ops::arith::add(x, y, device);
}

Result<Array> ConformerLightConv1d::forward(const Array& x, Device device) const {
  Array y = TRY(linear_start.forward(TRY(pre_layer_norm.forward(x, device)), device));
  const std::vector<int32_t> shape = y.shape();
  // linear_start's output is split in two: the first half carries the values, the second becomes
  // their sigmoid gate. A width of 32 gives channels 0-15 and 16-31.
  const int32_t b = shape[0], t = shape[1], width = shape[2], half = width / 2;
  const Array gate_in = TRY(y.slice({0, 0, 0}, {b, t, half}, {1, 1, 1}, device));
  const Array gate = TRY(ops::arith::sigmoid(TRY(y.slice({0, 0, half}, {b, t, 2 * half}, {1, 1, 1}, device)), device));
  y = TRY(ops::arith::multiply(gate_in, gate, device));
  // All padding goes in front, so an output frame depends on no later frame. The sum with x at the
  // end needs the old length back: a kernel of 5 with a padding of 4 turns 10 frames into 14 and
  // then 10 again.
  y = TRY(ops::shape::pad(y, {1}, {causal_padding}, {0}, device));
  y = TRY(ops::shape::conv1d(y, depthwise_conv1d, 1, 0, 1, channels, device));
  y = TRY(conv_norm.forward(TRY(clamp(y, gradient_clipping, device)), device));
  y = TRY(ops::activation::silu(y, device));
  y = TRY(linear_end.forward(y, device));
  return ops::arith::add(x, y, device);
}

Result<Array> ConformerBlock::forward(const Array& x, const Array& mask, const Array& validity, Device device) const {
  const Array a = TRY(feed_forward1.forward(x, device));
  const Array h = TRY(norm_pre_attn.forward(TRY(clamp(a, gradient_clipping, device)), device));
  const Array o = TRY(self_attn.forward(h, mask, validity, device));
  // The attention result is added to a as it was before clamping and normalising.
  const Array b = TRY(ops::arith::add(a, TRY(norm_post_attn.forward(TRY(clamp(o, gradient_clipping, device)), device)),
                                      device));
  const std::vector<int32_t> shape = b.shape();
  const Array mask3 = TRY(mask.reshape({shape[0], shape[1], 1}, device));
  // Inverts the mask so that padded frames become 0 before lconv1d, whose kernel would carry them
  // into the frames after them.
  const Array keep = TRY(ops::arith::subtract(ops::arith::scalar_f32(1.0f), mask3, device));
  const Array c = TRY(ops::arith::multiply(b, keep, device));
  const Array d = TRY(lconv1d.forward(c, device));
  const Array e = TRY(feed_forward2.forward(d, device));
  return norm_out.forward(TRY(clamp(e, gradient_clipping, device)), device);
}

Result<Array> local_validity(int32_t chunk, int32_t context, int32_t past_and_future) {
  std::vector<float> table(static_cast<size_t>(chunk) * context, 0.0f);
  // Row w marks the context columns w to w + past_and_future. With chunk 2, context 4 and a span
  // of 2, row 0 is 1 1 1 0 and row 1 is 0 1 1 1.
  for (int32_t w = 0; w < chunk; ++w) {
    for (int32_t c = w; c <= w + past_and_future && c < context; ++c) table[static_cast<size_t>(w) * context + c] = 1.0f;
  }
  return Array::from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(table.data()), table.size() * 4),
                           {chunk, context}, mlx::Dtype::F32);
}

uint64_t AudioEncoder::output_width() const {
  if (output_proj) {
    const auto shape = output_proj->first.shape();
    // The weight is laid out [out, in], as the transpose in forward shows, so the first dimension
    // is the output width. load_audio_parts compares this width with the embedder's input.
    if (!shape.empty()) return static_cast<uint64_t>(shape[0]);
  }
  return config.hidden_size;
}

Result<Array> AudioEncoder::forward(const Array& features, const Array& mask_in, Device device) const {
  const std::vector<int32_t> shape = features.shape();
  if (shape.size() != 3) {
    return common::fail(Error::model("gemma4 audio: features must be [B, T, F], got rank " +
                                     std::to_string(shape.size())));
  }
  Array x = TRY(features.reshape({shape[0], shape[1], shape[2], 1}, device));
  Array mask = TRY(mask_in.astype(mlx::Dtype::F32, device));
  // Each layer halves time, rounding up, and returns a mask to match: with a kernel of 3, 100
  // frames become 50 and then 25.
  std::tie(x, mask) = TRY(subsample_conv_projection.layer0.forward(x, mask, device));
  std::tie(x, mask) = TRY(subsample_conv_projection.layer1.forward(x, mask, device));
  const std::vector<int32_t> sub = x.shape();
  // Frequency and channels merge into one vector for each frame, frequency outermost.
  // input_proj_linear relies on that order.
  x = TRY(x.reshape({sub[0], sub[1], sub[2] * sub[3]}, device));
  x = TRY(ops::matmul::matmul(x, TRY(subsample_conv_projection.input_proj_linear.transpose({1, 0}, device)), device));

  const auto chunk = static_cast<int32_t>(config.attention_chunk_size);
  // The left context counts the current frame, hence the minus one. Left 5, right 2 and chunk 4
  // give past 4, a context of 4 + 4 + 2 = 10 columns and 7 marked columns in each row.
  const int32_t past = config.attention_context_left > 0 ? static_cast<int32_t>(config.attention_context_left) - 1 : 0;
  const auto future = static_cast<int32_t>(config.attention_context_right);
  const Array validity = TRY(local_validity(chunk, chunk + past + future, past + future));
  for (const ConformerBlock& block : layers) x = TRY(block.forward(x, mask, validity, device));

  if (output_proj) {
    x = TRY(ops::matmul::matmul(x, TRY(output_proj->first.transpose({1, 0}, device)), device));
    x = TRY(ops::arith::add(x, output_proj->second, device));
  }
  const std::vector<int32_t> out_shape = x.shape();
  const int32_t frames = out_shape[1];
  int32_t mask_frames = TRY(mask.dim(1));
  if (mask_frames < frames) return x;
  if (mask_frames > frames) mask = TRY(mask.slice({0, 0}, {out_shape[0], frames}, {1, 1}, device));
  const Array mask3 = TRY(mask.reshape({out_shape[0], frames, 1}, device));
  // Padded frames are cleared once more, since the projection's bias alone would leave them
  // non-zero.
  return zero_where_padded(x, mask3, device);
}

}  // namespace tessel::models::gemma4::audio
