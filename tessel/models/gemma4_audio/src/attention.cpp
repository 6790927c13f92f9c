// The conformer's chunked local attention: queries in blocks of W frames, each block seeing the
// K = W + P + R frames around it, logits from content and relative positions (sinusoids of
// the distances P .. -R projected per head and shifted into place), a tanh soft cap, invalid
// keys given a fixed logit, softmax over the window.

#include <cmath>

#include "tessel/mlx/ops.h"
#include "tessel/models/gemma4_audio/tower.h"
#include "tessel/models/layers/activation.h"

namespace tessel::models::gemma4::audio {
namespace {

namespace ops = mlx::ops;
using mlx::Array;
using mlx::Device;

// The shape of x with axis 1 replaced by the given dimensions.
std::vector<int32_t> with_axis1(const std::vector<int32_t>& shape, std::initializer_list<int32_t> dims) {
  // Axes from 2 on are kept, so one helper serves both the [B, T] mask and the [B, T, H, D]
  // projections; the shape needs at least two axes.
  std::vector<int32_t> out = {shape[0]};
  out.insert(out.end(), dims);
  out.insert(out.end(), shape.begin() + 2, shape.end());
  return out;
}

}  // namespace

// With W = 12, 30 frames make 3 blocks and 6 zero frames fill the last one. forward cuts the
// outputs of those added frames off again.
Result<Array> AudioAttention::convert_to_block(int32_t chunk, const Array& x, Device device) {
  const std::vector<int32_t> shape = x.shape();
  const int32_t t = shape[1];
  const int32_t blocks = (t + chunk - 1) / chunk;
  Array padded = TRY(x.try_clone());
  if (blocks * chunk > t) padded = TRY(ops::shape::pad(x, {1}, {0}, {blocks * chunk - t}, device));
  return padded.reshape(with_axis1(shape, {blocks, chunk}), device);
}

Result<Array> AudioAttention::extract_block_context(const Array& x, Device device) const {
  const auto w = static_cast<int32_t>(chunk_size), p = static_cast<int32_t>(max_past_horizon);
  const auto r = static_cast<int32_t>(max_future_horizon), k = static_cast<int32_t>(context_size);
  const std::vector<int32_t> shape = x.shape();
  // The padding makes the window count equal convert_to_block's block count, as queries and keys
  // are paired by block. For T = 30, W = 12, P = 12, R = 0 (K = 24) the length is 53 and (53 - 24)
  // / 12 + 1 = 3, the same as ceil(30 / 12).
  const Array padded = TRY(ops::shape::pad(x, {1}, {p}, {r + w - 1}, device));
  const int32_t length = shape[1] + p + r + w - 1;
  const int32_t windows = (length - k) / w + 1;
  std::vector<int32_t> indices;
  indices.reserve(static_cast<size_t>(windows) * k);
  for (int32_t u = 0; u < windows; ++u) {
    // Index u * W in the padded array is frame u * W - P of the input. Neighbouring windows
    // overlap by K - W frames, so frames are gathered by index and not by a plain reshape.
    for (int32_t c = 0; c < k; ++c) indices.push_back(u * w + c);
  }
  const Array index = TRY(Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(indices.data()), indices.size() * 4),
      {static_cast<int32_t>(indices.size())}, mlx::Dtype::I32));
  const Array taken = TRY(padded.take(index, 1, device));
  return taken.reshape(with_axis1(shape, {windows, k}), device);
}

Result<Array> AudioAttention::relative_shift(const Array& x, int32_t batch, int32_t heads, int32_t blocks,
                                             int32_t chunk, int32_t context, int32_t positions, Device device) {
  Array y = TRY(x.try_clone());
  // Padding each row to K + 1 entries and then reading the flat data in rows of K moves row w
  // right by w places. With W = 2, K = 3 and rows [a b], [c d], the padded data a b 0 0 c d 0 0
  // loses its last 2 entries and reads as [a b 0], [0 c d].
  if (context + 1 - positions > 0) y = TRY(ops::shape::pad(x, {4}, {0}, {context + 1 - positions}, device));
  y = TRY(y.reshape({batch, heads, blocks, chunk * (context + 1)}, device));
  // K + 1 - F_r equals W when K = W + P + R, so the W entries cut here are padding of the last row
  // and no position term is lost.
  y = TRY(y.slice({0, 0, 0, 0}, {batch, heads, blocks, chunk * context}, {1, 1, 1, 1}, device));
  return y.reshape({batch, heads, blocks, chunk, context}, device);
}

Result<Array> AudioAttention::rel_pos_logits(const Array& queries, const Array& keys, Device device) const {
  const std::vector<int32_t> qs = queries.shape();
  const int32_t b = qs[0], u = qs[1], w = qs[2], h = qs[3], d = qs[4];
  const int32_t k = TRY(keys.dim(2));
  // Signed types let past - row go below zero for the future distances.
  const auto past = static_cast<int64_t>(max_past_horizon), future = static_cast<int64_t>(max_future_horizon);
  const auto positions = static_cast<int32_t>(past + future + 1);
  const size_t n = inv_timescales.size();

  std::vector<float> timing(static_cast<size_t>(positions) * 2 * n);
  for (int32_t row = 0; row < positions; ++row) {
    // Row 0 is the distance P, row P the distance 0 and the last row -R. Query w and key c of one
    // window are P - (c - w) frames apart, which is row c - w, the entry relative_shift puts
    // there.
    const auto position = static_cast<double>(past - row);
    for (size_t j = 0; j < n; ++j) {
      // Sines fill the first n columns and cosines the last n, so 2n must match the input width of
      // relative_k_proj.
      timing[row * 2 * n + j] = static_cast<float>(std::sin(position * inv_timescales[j]));
      timing[row * 2 * n + n + j] = static_cast<float>(std::cos(position * inv_timescales[j]));
    }
  }
  const Array table = TRY(Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(timing.data()), timing.size() * 4),
      {positions, static_cast<int32_t>(2 * n)}, mlx::Dtype::F32));
  // The weight is stored as [out, in], hence the transpose before multiplying row vectors.
  Array projected = TRY(ops::matmul::matmul(table, TRY(relative_k_proj.transpose({1, 0}, device)), device));
  projected = TRY(projected.reshape({positions, h, d}, device));
  const Array sinusoids = TRY(projected.transpose({1, 2, 0}, device));  // [H, D, F_r]

  const Array q = TRY(queries.transpose({0, 3, 1, 2, 4}, device));  // [B, H, U, W, D]
  const Array kt = TRY(keys.transpose({0, 3, 1, 4, 2}, device));    // [B, H, U, D, K]
  const Array content = TRY(ops::matmul::matmul(q, kt, device));
  // Distances are relative to the query, so one table serves all blocks: the blocks are joined
  // into U * W rows and multiplied by a [H, D, F_r] table that broadcasts over the batch.
  const Array q_rows = TRY(q.reshape({b, h, u * w, d}, device));
  Array position = TRY(ops::matmul::matmul(q_rows, sinusoids, device));  // [B, H, U W, F_r]
  position = TRY(position.reshape({b, h, u, w, positions}, device));
  position = TRY(relative_shift(position, b, h, u, w, k, positions, device));
  return ops::arith::add(content, position, device);
}

Result<Array> AudioAttention::forward(const Array& hidden, const Array& mask, const Array& validity,
                                      Device device) const {
  const std::vector<int32_t> shape = hidden.shape();
  const int32_t b = shape[0], t = shape[1];
  const auto heads = static_cast<int32_t>(num_heads), d = static_cast<int32_t>(head_dim);
  const auto w = static_cast<int32_t>(chunk_size), k = static_cast<int32_t>(context_size);
  Array q = TRY(TRY(q_proj.forward(hidden, device)).reshape({b, t, heads, d}, device));
  Array key = TRY(TRY(k_proj.forward(hidden, device)).reshape({b, t, heads, d}, device));
  const Array v = TRY(TRY(v_proj.forward(hidden, device)).reshape({b, t, heads, d}, device));
  // Softplus keeps the learned per-dimension scale positive. It is applied to the queries before
  // blocking, so it reaches both the content and the position logits, while k_scale below affects
  // the content term alone.
  const Array per_dim =
      TRY(ops::arith::multiply(TRY(layers::softplus(per_dim_scale, device)), ops::arith::scalar_f32(q_scale), device));
  q = TRY(ops::arith::multiply(q, per_dim, device));
  key = TRY(ops::arith::multiply(key, ops::arith::scalar_f32(k_scale), device));

  const Array q_blocks = TRY(convert_to_block(w, q, device));  // [B, U, W, H, D]
  const Array k_blocks = TRY(extract_block_context(key, device));
  const Array v_blocks = TRY(extract_block_context(v, device));  // [B, U, K, H, D]
  const int32_t u = TRY(q_blocks.dim(1));

  // 1 where the key is a real frame inside the query's window.
  const Array valid = TRY(ops::arith::subtract(ops::arith::scalar_f32(1.0f), mask, device));
  // The mask is inverted before windowing because extract_block_context fills with zeros: here a
  // zero means no frame, whereas in the original mask it would mark the filler as real.
  Array valid_keys = TRY(extract_block_context(valid, device));
  valid_keys = TRY(valid_keys.reshape({b, 1, u, 1, k}, device));
  const Array window = TRY(validity.reshape({1, 1, 1, w, k}, device));
  // Both factors are 0 or 1, so the product is a logical and, broadcast over heads on one side and
  // over batch and blocks on the other.
  const Array condition = TRY(ops::arith::multiply(valid_keys, window, device));

  Array logits = TRY(rel_pos_logits(q_blocks, k_blocks, device));  // [B, H, U, W, K]
  const Array cap = ops::arith::scalar_f32(logit_cap);
  // cap * tanh(logit / cap) leaves small logits nearly alone and bounds large ones: with a cap of
  // 50, 10 becomes about 9.87 and 50 about 38.1.
  logits = TRY(ops::arith::multiply(logits, ops::arith::scalar_f32(1.0f / logit_cap), device));
  logits = TRY(ops::arith::multiply(TRY(ops::activation::tanh(logits, device)), cap, device));
  const Array keep = TRY(ops::arith::greater_equal(condition, ops::arith::scalar_f32(0.5f), device));
  // This must follow the cap, which would otherwise squash the invalid value to about -50 and let
  // masked keys take weight. A finite value also gives a query without a valid key equal weights,
  // where minus infinity would give NaN.
  logits = TRY(ops::arith::where_cond(keep, logits, ops::arith::scalar_f32(invalid_logits_value), device));
  Array probabilities = TRY(ops::activation::softmax(logits, device));

  // Heads move ahead of the W x K axes so that each block and head is one matrix product with its
  // K values.
  probabilities = TRY(probabilities.transpose({0, 2, 1, 3, 4}, device));      // [B, U, H, W, K]
  const Array values = TRY(v_blocks.transpose({0, 1, 3, 2, 4}, device));     // [B, U, H, K, D]
  Array context = TRY(ops::matmul::matmul(probabilities, values, device));    // [B, U, H, W, D]
  context = TRY(context.transpose({0, 1, 3, 2, 4}, device));                  // [B, U, W, H, D]
  context = TRY(context.reshape({b, u * w, heads, d}, device));
  // Drops the outputs of the frames convert_to_block added, such as 36 back to 30, so the result
  // lines up with the input frames.
  context = TRY(context.slice({0, 0, 0, 0}, {b, t, heads, d}, {1, 1, 1, 1}, device));
  context = TRY(context.reshape({b, t, heads * d}, device));
  return post.forward(context, device);
}

}  // namespace tessel::models::gemma4::audio
