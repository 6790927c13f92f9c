// The forward passes of the Whisper networks, as tensor-runtime operations on the device the
// caller names. Nothing here evaluates except logits_to_f32.

#include <cmath>
#include <cstring>
#include <limits>

#include "tessel/audio/whisper_model.h"
#include "tessel/mlx/ops.h"

namespace tessel::audio {
namespace {

namespace arith = mlx::ops::arith;
namespace shape = mlx::ops::shape;
namespace activation = mlx::ops::activation;
namespace matmul = mlx::ops::matmul;

int32_t last_axis(const Array& x) { return int32_t(x.ndim()) - 1; }

// x + mlp2(gelu(mlp1(mlp_ln(x)))), the feed-forward half of every block.
WhisperResult<Array> residual_mlp(const Array& x, const LayerNorm& ln, const Linear& mlp1, const Linear& mlp2,
                                  Device device) {
  // Only the branch sees the normalised values; the sum at the end adds the untouched x.
  Array h = TRY(ln.forward(x, device));
  h = TRY(mlp1.forward(h, device));
  h = TRY(activation::gelu(h, device));
  h = TRY(mlp2.forward(h, device));
  return TRY(arith::add(x, h, device));
}

// Rows [0, n) along axis 2 of a [B, H, L, D] array.
WhisperResult<Array> leading_rows(const Array& a, int32_t n, Device device) {
  const std::vector<int32_t> s = a.shape();
  return TRY(a.slice({0, 0, 0, 0}, {s[0], s[1], n, s[3]}, {1, 1, 1, 1}, device));
}

// An empty store for `capacity` positions of heads shaped like `like` [B, H, T, D].
WhisperResult<std::shared_ptr<SelfAttentionRows>> new_store(const Array& like, int32_t capacity, Device device) {
  const std::vector<int32_t> s = like.shape();
  // At this point keys and values have the same shape, so one sample sizes both arrays. written
  // starts at 0: the zero rows do not count as positions.
  auto rows = std::make_shared<SelfAttentionRows>();
  rows->key_heads = TRY(arith::zeros({s[0], s[1], capacity, s[3]}, like.dtype(), device));
  rows->value_heads = TRY(arith::zeros({s[0], s[1], capacity, s[3]}, like.dtype(), device));
  return rows;
}

// rows' heads with `keys` and `values` [B, H, T, D] written at positions [start, start + T).
// The store is the only holder of its arrays, so the runtime writes them in place.
WhisperResult<void> write_rows(SelfAttentionRows& rows, const Array& keys, const Array& values, int32_t start,
                               Device device) {
  const std::vector<int32_t> s = keys.shape();
  // The end is exclusive: one token at start 4 covers the range [4, 5) on the position axis.
  const std::vector<int32_t> from = {0, 0, start, 0}, to = {s[0], s[1], start + s[2], s[3]}, step = {1, 1, 1, 1};
  rows.key_heads = TRY(rows.key_heads.slice_update(keys, from, to, step, device));
  rows.value_heads = TRY(rows.value_heads.slice_update(values, from, to, step, device));
  // The runtime is lazy, so evaluating here carries out the writes now, while the caller still
  // holds the store's lock, and stops pending updates from piling up step after step.
  TRY(rows.key_heads.eval());
  TRY(rows.value_heads.eval());
  // Moved only after both arrays have been evaluated; a failure returns before it.
  rows.written = start + s[2];
  return {};
}

// The step's self-attention heads [B, H, T, D] appended after the cache's positions: in the
// cache's own store when the cache is the newest one on it, else in a new store that starts
// with a copy of the cache's positions. Returns the store and every position's heads so far,
// keys as [B, H, D, positions] and values as [B, H, positions, D].
struct SelfHeads {
  std::shared_ptr<SelfAttentionRows> rows;
  int32_t positions = 0;
  Array keys, values;
};

WhisperResult<SelfHeads> append_self_heads(const KvPair* cache, const Array& keys, const Array& values,
                                           int32_t capacity, Device device) {
  // Without a cache this is the first pass and the positions start at 0.
  const int32_t start = cache ? cache->positions : 0;
  const int32_t end = start + keys.shape()[2];
  // Checked before any store is touched. With room for 448, a cache at 447 accepts one more token
  // and a cache at 448 is refused.
  if (end > capacity)
    return common::fail(WhisperError::mlx("self-attention positions " + std::to_string(end) +
                                          " exceed the text context of " + std::to_string(capacity)));
  std::shared_ptr<SelfAttentionRows> rows = cache ? cache->rows : nullptr;
  if (start > 0 && !rows) return common::fail(WhisperError::mlx("a self-attention cache without its positions"));
  // Declared after rows, so an early return releases the mutex before this function lets go of the
  // store that contains it.
  std::unique_lock<std::mutex> lock;
  if (rows) {
    // Held from the check of written to the last slice, because other callers may hold caches on
    // the same store.
    lock = std::unique_lock(rows->mu);
    // Say two steps both continue a cache of 5 positions. The first writes position 5 and written
    // becomes 6; the second finds 6 instead of 5 and copies rows 0 to 4 into a store of its own,
    // leaving the first step's row intact.
    if (rows->written != start) {
      // Another step has written past this cache: its rows below `start` are as they were.
      auto fresh = TRY(new_store(keys, capacity, device));
      // Sliced under the lock, because write_rows replaces the store's arrays; the slices are
      // separate handles and can be used after the unlock.
      const Array old_keys = TRY(leading_rows(rows->key_heads, start, device));
      const Array old_values = TRY(leading_rows(rows->value_heads, start, device));
      // Released before rows is pointed at the new store, so the lock does not outlast this
      // function's hold on the old one. The copy then runs without blocking the old store's other
      // users.
      lock.unlock();
      TRY(write_rows(*fresh, old_keys, old_values, 0, device));
      rows = std::move(fresh);
      // No one else can reach the new store yet; locking it lets both paths go on in the same way.
      lock = std::unique_lock(rows->mu);
    }
  } else {
    rows = TRY(new_store(keys, capacity, device));
    lock = std::unique_lock(rows->mu);
  }
  TRY(write_rows(*rows, keys, values, start, device));
  SelfHeads heads;
  // Cut at end, not at capacity, so attention does not see the zero rows that are still unwritten.
  heads.keys = TRY(leading_rows(rows->key_heads, end, device));
  heads.keys = TRY(heads.keys.transpose({0, 1, 3, 2}, device));
  heads.values = TRY(leading_rows(rows->value_heads, end, device));
  // Moved last, after the slices have been taken from the store; the returned heads keep it alive.
  heads.rows = std::move(rows);
  heads.positions = end;
  return heads;
}

// conv1d with the Whisper padding, plus bias, then GELU.
WhisperResult<Array> conv_gelu(const Array& x, const Array& weight, const Array& bias, int32_t stride, Device device) {
  Array y = TRY(shape::conv1d(x, weight, stride, 1, 1, 1, device));
  y = TRY(arith::add(y, bias, device));
  return TRY(activation::gelu(y, device));
}

}  // namespace

// Copies only the handles that are filled: a pair from stored self-attention has rows and no
// arrays, one from cross-attention has arrays and no rows. The clone shares the store instead of
// copying it, and a step from either pair that finds the store written further moves to its own.
WhisperResult<KvPair> KvPair::clone() const {
  KvPair pair;
  if (!keys.is_empty_handle()) pair.keys = TRY(keys.try_clone());
  if (!values.is_empty_handle()) pair.values = TRY(values.try_clone());
  if (!scaled_key_heads.is_empty_handle()) pair.scaled_key_heads = TRY(scaled_key_heads.try_clone());
  if (!value_heads.is_empty_handle()) pair.value_heads = TRY(value_heads.try_clone());
  pair.rows = rows;  // positions below `positions` are never written again
  pair.positions = positions;
  return pair;
}

WhisperResult<Array> Linear::forward(const Array& x, Device device) const {
  // The weight is stored as [out, in], so it is turned to [in, out] to multiply x from the right.
  Array wt = TRY(weight.transpose({1, 0}, device));
  Array y = TRY(matmul::matmul(x, wt, device));
  if (bias) y = TRY(arith::add(y, *bias, device));
  return y;
}

// Divides the variance by the full width, not by width - 1. A row [1, 3] has mean 2, centred
// values [-1, 1] and variance 1, so it comes out at about [-1, 1] before weight and bias apply.
WhisperResult<Array> LayerNorm::forward(const Array& x, Device device) const {
  const int32_t axis = last_axis(x);
  const int32_t width = TRY(x.dim(axis));
  const Array inv = arith::scalar_f32(1.0f / float(width));
  Array mean = TRY(arith::sum_axis_keepdims(x, axis, device));
  mean = TRY(arith::multiply(mean, inv, device));
  Array xc = TRY(arith::subtract(x, mean, device));
  Array var = TRY(arith::multiply(xc, xc, device));
  var = TRY(arith::sum_axis_keepdims(var, axis, device));
  var = TRY(arith::multiply(var, inv, device));
  // Added before the root, so a row of equal values, whose variance is 0, does not divide by zero.
  var = TRY(arith::add(var, arith::scalar_f32(eps), device));
  Array denom = TRY(arith::sqrt(var, device));
  Array y = TRY(arith::divide(xc, denom, device));
  y = TRY(arith::multiply(y, weight, device));
  return TRY(arith::add(y, bias, device));
}

// Keys and values come from one of three places: ready cross-attention heads in the cache, a
// projection of the cross input, or a projection of x itself. Each path ends with keys as [B, H,
// D, Tk] and values as [B, H, Tk, D], so the scoring below is common to all of them.
WhisperResult<MultiHeadAttention::Output> MultiHeadAttention::forward(const Array& x, const Array* cross,
                                                                      const KvPair* cache, const Array* mask,
                                                                      Device device, int32_t capacity) const {
  Array q = TRY(query.forward(x, device));
  const std::vector<int32_t> qs = q.shape();
  const int32_t batch = qs[0], t = qs[1], state = qs[2];
  // The state must be a multiple of n_head for the reshape to fit. A state of 384 with 6 heads
  // gives D = 64; each side is scaled by 64^-0.25, about 0.354, and the product by 1/8.
  const int32_t head_dim = state / n_head;
  // Both q and k carry D^-1/4, so that their product carries D^-1/2.
  const Array scale = arith::scalar_f32(std::pow(float(head_dim), -0.25f));

  // [B, T, S] -> [B, H, T, D]
  auto split = [&](const Array& a) -> WhisperResult<Array> {
    // Read from the tensor, because in cross-attention the keys have the audio's length and not
    // x's.
    const int32_t positions = TRY(a.dim(1));
    Array heads = TRY(a.reshape({batch, positions, n_head, head_dim}, device));
    return TRY(heads.transpose({0, 2, 1, 3}, device));
  };
  Array qh = TRY(split(q));
  qh = TRY(arith::multiply(qh, scale, device));

  Output result;
  Array kh, vh;  // [B, H, D, Tk] scaled, [B, H, Tk, D]
  // Neither cross nor the key and value projections are read on this path, so the cache must come
  // from the same audio features.
  if (cross && cache && !cache->scaled_key_heads.is_empty_handle() && !cache->value_heads.is_empty_handle()) {
    result.kv = TRY(cache->clone());
    kh = TRY(cache->scaled_key_heads.try_clone());
    vh = TRY(cache->value_heads.try_clone());
  } else if (cross) {
    // A cache that holds only the projected keys and values skips the projections and has its
    // heads built again here.
    Array k = cache ? TRY(cache->keys.try_clone()) : TRY(key.forward(*cross, device));
    Array v = cache ? TRY(cache->values.try_clone()) : TRY(value.forward(*cross, device));
    kh = TRY(split(k));
    kh = TRY(kh.transpose({0, 1, 3, 2}, device));
    kh = TRY(arith::multiply(kh, scale, device));
    vh = TRY(split(v));
    vh = TRY(vh.contiguous());
    result.kv.keys = std::move(k);
    result.kv.values = std::move(v);
    result.kv.scaled_key_heads = TRY(kh.try_clone());
    result.kv.value_heads = TRY(vh.try_clone());
  } else {
    Array k_new = TRY(key.forward(x, device));
    Array v_new = TRY(value.forward(x, device));
    Array k_heads = TRY(split(k_new));
    k_heads = TRY(arith::multiply(k_heads, scale, device));
    Array v_heads = TRY(split(v_new));
    // Without a capacity the cache is not looked at: the keys and values cover x alone.
    if (capacity > 0) {
      SelfHeads heads = TRY(append_self_heads(cache, k_heads, v_heads, capacity, device));
      kh = std::move(heads.keys);
      vh = std::move(heads.values);
      result.kv.rows = std::move(heads.rows);
      result.kv.positions = heads.positions;
    } else {
      kh = TRY(k_heads.transpose({0, 1, 3, 2}, device));
      vh = std::move(v_heads);
      result.kv.keys = std::move(k_new);
      result.kv.values = std::move(v_new);
    }
  }

  // [B, H, T, D] times [B, H, D, Tk] gives one score for each query and key position, [B, H, T,
  // Tk].
  Array w = TRY(matmul::matmul(qh, kh, device));
  if (mask) {
    // In a first pass Tk equals T and the block hides later positions. In a single-token step the
    // block is the one value at [0, 0], which is 0 and broadcasts over every cached position.
    // Several tokens on top of a cache would not fit, since T x T does not match T x Tk.
    Array block = TRY(mask->slice({0, 0}, {t, t}, {1, 1}, device));
    w = TRY(arith::add(w, block, device));
  }
  w = TRY(activation::softmax_precise(w, device));
  Array o = TRY(matmul::matmul(w, vh, device));
  // Positions go back in front of heads before the reshape; without this the reshape would mix
  // values of different positions.
  o = TRY(o.transpose({0, 2, 1, 3}, device));
  o = TRY(o.reshape({batch, t, state}, device));
  result.out = TRY(out.forward(o, device));
  return result;
}

WhisperResult<Array> EncoderBlock::forward(const Array& x, Device device) const {
  Array h = TRY(attn_ln.forward(x, device));
  // No mask and no cache: every audio position attends to the whole window, and the returned keys
  // and values are dropped.
  MultiHeadAttention::Output a = TRY(attn.forward(h, nullptr, nullptr, nullptr, device));
  h = TRY(arith::add(x, a.out, device));
  return residual_mlp(h, mlp_ln, mlp1, mlp2, device);
}

WhisperResult<Array> AudioEncoder::forward(const Array& mel, Device device) const {
  Array x = TRY(conv_gelu(mel, conv1_weight, conv1_bias, 1, device));
  // The stride of 2 halves the time axis: with a kernel three wide, 3000 frames become 1500
  // positions, the length the positional embedding must have.
  x = TRY(conv_gelu(x, conv2_weight, conv2_bias, 2, device));
  // Not sliced: a window that does not come out at n_audio_ctx positions fails here.
  x = TRY(arith::add(x, positional_embedding, device));
  for (const EncoderBlock& block : blocks) x = TRY(block.forward(x, device));
  return ln_post.forward(x, device);
}

WhisperResult<TextDecoder::Output> TextDecoder::forward(const Array& tokens, const Array& audio_features,
                                                        int32_t offset, const std::vector<KvPair>& self_kv,
                                                        const std::vector<KvPair>& cross_kv, Device device) const {
  return run(tokens, audio_features, offset, self_kv, cross_kv, false, std::nullopt, device);
}

WhisperResult<TextDecoder::Output> TextDecoder::forward_last(const Array& tokens, const Array& audio_features,
                                                             int32_t offset, const std::vector<KvPair>& self_kv,
                                                             const std::vector<KvPair>& cross_kv, Device device) const {
  return run(tokens, audio_features, offset, self_kv, cross_kv, true, std::nullopt, device);
}

WhisperResult<TextDecoder::Output> TextDecoder::forward_last_and_row(const Array& tokens, const Array& audio_features,
                                                                     int32_t offset, const std::vector<KvPair>& self_kv,
                                                                     const std::vector<KvPair>& cross_kv, int32_t row,
                                                                     Device device) const {
  return run(tokens, audio_features, offset, self_kv, cross_kv, true, row, device);
}

// Embeds the tokens, adds their positions, passes them through the blocks and projects the result
// onto the vocabulary. Caches are matched to blocks by index; an empty vector means no cache, as
// in a prompt's first pass. Fresh caches are collected in the same order, so the result can be
// handed straight to the next call.
WhisperResult<TextDecoder::Output> TextDecoder::run(const Array& tokens, const Array& audio_features, int32_t offset,
                                                    const std::vector<KvPair>& self_kv,
                                                    const std::vector<KvPair>& cross_kv, bool last_only,
                                                    std::optional<int32_t> row, Device device) const {
  if (tokens.ndim() != 2)
    return common::fail(WhisperError::mlx("decoder tokens must be [1, T], got " + std::to_string(tokens.ndim()) +
                                          " axes"));
  const int32_t t = tokens.shape()[1];
  // The lookup runs on a flat list of ids, and the reshape after it restores the batch axis. That
  // axis is fixed at 1, so a larger batch fails there.
  Array ids = TRY(tokens.reshape({-1}, device));
  Array x = TRY(token_embedding.take(ids, 0, device));
  x = TRY(x.reshape({1, t, n_state}, device));
  // Past n_text_ctx the slice comes out short and the reshape fails.
  Array p = TRY(positional_embedding.slice({offset, 0}, {offset + t, n_state}, {1, 1}, device));
  p = TRY(p.reshape({1, t, n_state}, device));
  x = TRY(arith::add(x, p, device));

  Output result;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const DecoderBlock& block = blocks[i];
    Array h = TRY(block.attn_ln.forward(x, device));
    // The mask is n_text_ctx on a side, so its first dimension also serves as the capacity of the
    // self-attention store.
    MultiHeadAttention::Output a = TRY(block.attn.forward(h, nullptr, i < self_kv.size() ? &self_kv[i] : nullptr,
                                                          &mask, device, TRY(mask.dim(0))));
    x = TRY(arith::add(x, a.out, device));
    result.self_kv.push_back(std::move(a.kv));

    h = TRY(block.cross_attn_ln.forward(x, device));
    // The audio features are passed at every step, but they are projected only while this block
    // has no cross cache.
    MultiHeadAttention::Output c =
        TRY(block.cross_attn.forward(h, &audio_features, i < cross_kv.size() ? &cross_kv[i] : nullptr, nullptr, device));
    x = TRY(arith::add(x, c.out, device));
    result.cross_kv.push_back(std::move(c.kv));

    x = TRY(residual_mlp(x, block.mlp_ln, block.mlp1, block.mlp2, device));
  }
  // The embedding table doubles as the output projection, turned to [n_state, n_vocab].
  Array table = TRY(token_embedding.transpose({1, 0}, device));
  if (row) {
    if (*row < 0 || *row >= t)
      return common::fail(WhisperError::mlx("decoder row " + std::to_string(*row) + " is outside the " +
                                            std::to_string(t) + " tokens"));
    // Taken before x is cut to its last position below; after that cut an earlier row would be
    // gone.
    Array r = TRY(x.slice({0, *row, 0}, {1, *row + 1, n_state}, {1, 1, 1}, device));
    r = TRY(ln.forward(r, device));
    result.row_logits = TRY(matmul::matmul(r, table, device));
  }
  // Normalisation works on each position by itself, so cutting first gives the same logits and
  // spares the projection of the other positions. A single token is already the last.
  if (last_only && t > 1) x = TRY(x.slice({0, t - 1, 0}, {1, t, n_state}, {1, 1, 1}, device));
  x = TRY(ln.forward(x, device));
  result.logits = TRY(matmul::matmul(x, table, device));
  return result;
}

WhisperResult<std::vector<float>> logits_to_f32(const Array& logits, size_t n, Device device) {
  Array flat = TRY(logits.reshape({-1}, device));
  // Weights keep the archive's element type, so the logits may not be F32; the raw bytes are read
  // as floats below.
  flat = TRY(flat.astype(mlx::Dtype::F32, device));
  std::vector<uint8_t> bytes = TRY(flat.to_bytes());
  // Ids beyond the logits stay at negative infinity and cannot win the greedy choice: 3 values
  // with n = 5 leave two such entries. The min in the copy also stops a longer row from running
  // past the buffer.
  std::vector<float> out(n, -std::numeric_limits<float>::infinity());
  std::memcpy(out.data(), bytes.data(), std::min(n, bytes.size() / sizeof(float)) * sizeof(float));
  return out;
}

}  // namespace tessel::audio
