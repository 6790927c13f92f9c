// The forward passes of the talker and the code predictor, as tensor-runtime operations on the
// device the caller names. Nothing here evaluates except argmax_last.

#include <cmath>
#include <cstring>
#include <limits>

#include "tessel/audio/tts_model.h"
#include "tessel/mlx/fast.h"
#include "tessel/mlx/ops.h"

namespace tessel::audio::tts {
namespace {

namespace arith = mlx::ops::arith;
namespace shape = mlx::ops::shape;
namespace matmul = mlx::ops::matmul;

constexpr int32_t kFirstCapacity = 256;  // rows a slot starts with; it doubles when full

// Slot i belongs to layer i for as long as the cache lives. The shorter of the two lists sets how
// many layers run, so the slot count that the caller derives from the config also fixes the depth.
TtsResult<Array> run_layers(const std::vector<TalkerLayer>& layers, const Array& x, std::vector<KvSlot>& slots,
                            int32_t offset, Device device) {
  if (x.ndim() != 3)
    return common::fail(TtsError::mlx("hidden states must be [B, L, width], got " + std::to_string(x.ndim()) +
                                      " axes"));
  Array h = TRY(x.try_clone());
  const size_t n = std::min(slots.size(), layers.size());
  for (size_t i = 0; i < n; ++i) h = TRY(layers[i].forward(h, slots[i], offset, device));
  return h;
}

}  // namespace

TtsResult<Array> Linear::forward(const Array& x, Device device) const {
  // The biases passed here are the offsets of the affine quantization, one part of unpacking the
  // weights; the optional bias below is the layer's own additive term.
  Array y = TRY(matmul::quantized_matmul(x, weight, scales, &biases, group_size, bits, "affine", true, device));
  if (bias) y = TRY(arith::add(y, *bias, device));
  return y;
}

TtsResult<Array> RmsNormLayer::forward(const Array& x, Device device) const {
  return TRY(mlx::fast_ops::rms_norm(x, &weight, eps, device));
}

// The ids are flattened for a single row lookup and their shape restored with the width appended:
// [1, 3] ids become 3 rows and then [1, 3, width].
TtsResult<Array> Embedding::forward(const Array& ids, Device device) const {
  std::vector<int32_t> out_shape = ids.shape();
  out_shape.push_back(TRY(table.dim(1)));
  Array flat = TRY(ids.reshape({-1}, device));
  Array rows = TRY(table.take(flat, 0, device));
  return TRY(rows.reshape(out_shape, device));
}

TtsResult<Array> lookup_embed(const Embedding& embedding, int32_t id, Device device) {
  const int32_t rows = TRY(embedding.table.dim(0));
  // Checked on the host while the id is still a plain integer; the lookup in forward makes no
  // check of its own.
  if (id < 0 || id >= rows)
    return common::fail(TtsError::mlx("id " + std::to_string(id) + " outside an embedding table of " +
                                      std::to_string(rows) + " rows"));
  Array ids = TRY(Array::from_bytes({reinterpret_cast<const uint8_t*>(&id), sizeof id}, {1, 1}, mlx::Dtype::I32));
  return embedding.forward(ids, device);
}

// Grows by doubling, so long runs copy the cache rarely: a need of 300 positions takes 256 to 512,
// and a need of 600 takes it to 1024. Growth replaces both buffers, so a buffer fetched from the
// slot earlier is no longer the current one.
TtsResult<void> KvSlot::reserve(int32_t batch, int32_t kv_heads, int32_t head_dim, mlx::Dtype dtype, int32_t positions,
                                 Device device) {
  if (positions <= capacity_) return {};
  int32_t capacity = std::max(capacity_ * 2, kFirstCapacity);
  while (capacity < positions) capacity *= 2;
  Array keys = TRY(arith::zeros({batch, kv_heads, capacity, head_dim}, dtype, device));
  Array values = TRY(arith::zeros({batch, kv_heads, capacity, head_dim}, dtype, device));
  // Only the filled rows are carried over; the rest of the new buffers stays zero until it is
  // written.
  if (length_ > 0) {
    const std::vector<int32_t> from = {0, 0, 0, 0}, to = {batch, kv_heads, length_, head_dim}, step = {1, 1, 1, 1};
    Array old_keys = TRY(keys_.slice(from, to, step, device));
    Array old_values = TRY(values_.slice(from, to, step, device));
    keys = TRY(keys.slice_update(old_keys, from, to, step, device));
    values = TRY(values.slice_update(old_values, from, to, step, device));
  }
  // The members change only after each step above has succeeded, so a failed growth leaves the
  // slot with its old buffers and capacity.
  keys_ = std::move(keys);
  values_ = std::move(values);
  capacity_ = capacity;
  return {};
}

// Appends the new rows after the cached ones and returns everything cached so far. With 9 rows
// held and 1 passed in, row 9 is written and 10 rows come back, without the unused capacity.
TtsResult<std::pair<Array, Array>> KvSlot::update_and_fetch(const Array& keys, const Array& values, Device device) {
  if (keys.ndim() != 4 || values.ndim() != 4)
    return common::fail(TtsError::mlx("keys and values must be [B, kv_heads, L, D]"));
  const std::vector<int32_t> s = keys.shape();
  // Room is made first, because the writes below address rows up to length_ + s[2].
  TRY(reserve(s[0], s[1], s[3], keys.dtype(), length_ + s[2], device));
  const std::vector<int32_t> step = {1, 1, 1, 1};
  // The slot holds the only handle on its buffers, so the runtime writes the rows in place.
  keys_ = TRY(keys_.slice_update(keys, {0, 0, length_, 0}, {s[0], s[1], length_ + s[2], s[3]}, step, device));
  values_ = TRY(values_.slice_update(values, {0, 0, length_, 0}, {s[0], s[1], length_ + s[2], s[3]}, step, device));
  length_ += s[2];
  Array all_keys = TRY(keys_.slice({0, 0, 0, 0}, {s[0], s[1], length_, s[3]}, step, device));
  Array all_values = TRY(values_.slice({0, 0, 0, 0}, {s[0], s[1], length_, s[3]}, step, device));
  return std::pair{std::move(all_keys), std::move(all_values)};
}

// A gated unit: the gate projection, passed through SiLU, scales the up projection element by
// element before the result is projected back down.
TtsResult<Array> TalkerMlp::forward(const Array& x, Device device) const {
  Array gate = TRY(gate_proj.forward(x, device));
  Array up = TRY(up_proj.forward(x, device));
  Array h = TRY(mlx::fast_ops::swiglu(gate, up, device));
  return down_proj.forward(h, device);
}

// One pre-norm block: attention over the cached and new positions, then the MLP, each added back
// to its input. It also appends this input's keys and values to the slot, so a given input must
// pass through only once.
TtsResult<Array> TalkerLayer::forward(const Array& x, KvSlot& slot, int32_t offset, Device device) const {
  const TalkerAttn& a = self_attn;
  // The zero test comes first, as the remainder would otherwise divide by zero.
  if (a.n_kv_heads == 0 || a.n_heads % a.n_kv_heads != 0)
    return common::fail(TtsError::mlx("query heads " + std::to_string(a.n_heads) +
                                      " are not a multiple of key/value heads " + std::to_string(a.n_kv_heads)));
  // The offset sets the rotary angles and the slot length sets the rows written, so the two must
  // agree or the new keys would carry positions that do not match their place in the cache.
  if (offset != slot.length())
    return common::fail(TtsError::mlx("position offset " + std::to_string(offset) + " does not follow the " +
                                      std::to_string(slot.length()) + " cached positions"));
  Array h = TRY(input_layernorm.forward(x, device));
  const std::vector<int32_t> s = h.shape();
  const int32_t batch = s[0], length = s[1], d = int32_t(a.head_dim);
  Array q = TRY(a.q_proj.forward(h, device));
  Array k = TRY(a.k_proj.forward(h, device));
  Array v = TRY(a.v_proj.forward(h, device));
  // Joined on the last axis so that one operation can split, normalise, rotate and store all
  // three.
  Array qkv = TRY(arith::concatenate({&q, &k, &v}, 2, device));
  // Must precede key_buffer() and value_buffer() below, since growing replaces the arrays they
  // give access to. Taking the type from qkv keeps the cache in the same precision as the
  // projections.
  TRY(slot.reserve(batch, int32_t(a.n_kv_heads), d, qkv.dtype(), slot.length() + length, device));
  // Per-head norms, heads-first layout, rotary positions and the cache rows written in place,
  // in one pass.
  mlx::fast_ops::QkvIntoCache heads = TRY(mlx::fast_ops::qkv_heads_into(
      qkv, int32_t(a.n_heads), int32_t(a.n_kv_heads), d, &a.q_norm.weight, &a.k_norm.weight, a.q_norm.eps, d, offset,
      a.rope_theta, nullptr, slot.key_buffer(), slot.value_buffer(), slot.length(), device));
  // Comes after the call that used slot.length() as its write position; the next input then starts
  // behind these rows and its offset check passes.
  slot.advance(length);
  const Array& keys = heads.k_seen;
  const Array& values = heads.v_seen;
  q = std::move(heads.q);
  // The fused attention reads each key/value head for its group of query heads in place.
  Array o = TRY(mlx::fast_ops::scaled_dot_product_attention(q, keys, values, "causal", nullptr, a.scale, device));
  // Attention returns [B, heads, L, D]. Heads and positions are swapped before the reshape, as
  // joining the last two axes would otherwise mix values of different positions.
  o = TRY(o.transpose({0, 2, 1, 3}, device));
  o = TRY(o.reshape({batch, length, int32_t(a.n_heads) * d}, device));
  o = TRY(a.o_proj.forward(o, device));
  Array x1 = TRY(arith::add(x, o, device));
  Array h2 = TRY(post_attention_layernorm.forward(x1, device));
  return TRY(arith::add(x1, TRY(mlp.forward(h2, device)), device));
}

// The two projections with SiLU between them bring text embeddings to the talker's hidden width,
// so that build_prompt can add them to codec embeddings.
TtsResult<Array> TalkerModel::embed_text(const Array& ids, Device device) const {
  Array e = TRY(text_embedding.forward(ids, device));
  Array h = TRY(text_projection_fc1.forward(e, device));
  h = TRY(mlx::ops::activation::silu(h, device));
  return text_projection_fc2.forward(h, device);
}

TtsResult<TalkerModel::Output> TalkerModel::forward(const Array& x, std::vector<KvSlot>& slots, int32_t offset,
                                                    Device device) const {
  Array h = TRY(run_layers(layers, x, slots, offset, device));
  h = TRY(norm.forward(h, device));
  Array logits = TRY(codec_head.forward(h, device));
  // The hidden state handed out is the normalised one that the logits were computed from;
  // predict_frame conditions the code predictor on it.
  return Output{std::move(logits), std::move(h)};
}

TtsResult<Array> CodePredictor::forward(const Array& x, std::vector<KvSlot>& slots, int32_t offset, size_t head,
                                        Device device) const {
  // Refused before the layers run, so a bad head index leaves the slots as they were.
  if (head >= lm_heads.size())
    return common::fail(TtsError::mlx("output head " + std::to_string(head) + " of " +
                                      std::to_string(lm_heads.size()) + " heads"));
  Array h = TRY(run_layers(layers, x, slots, offset, device));
  h = TRY(norm.forward(h, device));
  return lm_heads[head].forward(h, device);
}

// Tabulates the cosines and sines for positions offset to offset + length - 1. With head_dim 4 and
// base 10000 the inverse frequencies are 1 and 0.01, so position 2 has the angles 2, 0.02, 2,
// 0.02.
TtsResult<std::pair<Array, Array>> build_rope(int32_t offset, int32_t length, int32_t head_dim, float base,
                                              Device device) {
  const int32_t half = head_dim / 2;
  std::vector<float> inv_freq(size_t(std::max(half, 0)));
  for (int32_t i = 0; i < half; ++i) inv_freq[size_t(i)] = 1.0f / std::pow(base, float(2 * i) / float(head_dim));
  std::vector<float> positions(size_t(std::max(length, 0)));
  for (int32_t i = 0; i < length; ++i) positions[size_t(i)] = float(offset + i);
  auto f32 = [](const std::vector<float>& v, std::vector<int32_t> shape) {
    return Array::from_bytes({reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(float)}, shape,
                             mlx::Dtype::F32);
  };
  Array inv = TRY(f32(inv_freq, {1, half}));
  Array pos = TRY(f32(positions, {length, 1}));
  Array freqs = TRY(matmul::matmul(pos, inv, device));
  // The angles are repeated so that both halves of a head vector have one each; apply_rope pairs
  // element i with element i + half, and the two must share an angle.
  Array emb = TRY(arith::concatenate({&freqs, &freqs}, 1, device));
  Array cos = TRY(shape::cos(emb));
  Array sin = TRY(shape::sin(emb));
  cos = TRY(cos.reshape({1, length, 2 * half}, device));
  sin = TRY(sin.reshape({1, length, 2 * half}, device));
  return std::pair{std::move(cos), std::move(sin)};
}

// Rotates each pair (x[i], x[i + half]) by its angle: the first becomes x[i] * cos - x[i + half] *
// sin, the second x[i + half] * cos + x[i] * sin. With D = 4, element 0 pairs with 2 and 1 with 3.
TtsResult<Array> apply_rope(const Array& x, const Array& cos, const Array& sin, Device device) {
  const std::vector<int32_t> s = x.shape();
  if (s.size() != 4) return common::fail(TtsError::mlx("apply_rope takes [B, H, L, D]"));
  const int32_t half = s[3] / 2;
  // The two leading axes of size 1 let the same table broadcast over batch and heads.
  Array c = TRY(cos.reshape({1, 1, s[2], s[3]}, device));
  Array n = TRY(sin.reshape({1, 1, s[2], s[3]}, device));
  Array x1 = TRY(x.slice({0, 0, 0, 0}, {s[0], s[1], s[2], half}, {1, 1, 1, 1}, device));
  Array x2 = TRY(x.slice({0, 0, 0, half}, {s[0], s[1], s[2], s[3]}, {1, 1, 1, 1}, device));
  Array minus_x2 = TRY(arith::negative(x2, device));
  Array rotated = TRY(arith::concatenate({&minus_x2, &x1}, 3, device));
  Array a = TRY(arith::multiply(x, c, device));
  Array b = TRY(arith::multiply(rotated, n, device));
  return TRY(arith::add(a, b, device));
}

// Looks at the last position of the first batch row only, so a nine-position prompt and a single
// step are handled alike.
TtsResult<uint32_t> argmax_last(const Array& logits, std::optional<SuppressWindow> window, Device device) {
  const std::vector<int32_t> s = logits.shape();
  if (s.size() != 3 || s[1] == 0 || s[2] == 0)
    return common::fail(TtsError::mlx("argmax_last takes non-empty logits [B, L, V]"));
  const int32_t v = s[2];
  Array x = TRY(logits.slice({0, s[1] - 1, 0}, {1, s[1], v}, {1, 1, 1}, device));
  x = TRY(x.reshape({1, v}, device));
  if (window) {
    // Clamped so that the mask ranges stay inside the logits: a window starting past the last id
    // masks nothing, and a negative start masks from id 0.
    const int32_t start = std::clamp(window->start, 0, v);
    const int32_t keep = window->keep;
    Array minus_inf = arith::scalar_f32(-std::numeric_limits<float>::infinity());
    // Cast to the type of the logits, so that the fill matches the array it is written into.
    minus_inf = TRY(minus_inf.astype(x.dtype(), device));
    minus_inf = TRY(minus_inf.reshape({1, 1}, device));
    // Every id of the window is masked except `keep`; ids below the window always stay, even
    // when `keep` itself lies below it.
    auto mask = [&](int32_t from, int32_t to) -> TtsResult<void> {
      if (from >= to) return {};
      Array fill = TRY(arith::broadcast_to(minus_inf, {1, to - from}, device));
      x = TRY(x.slice_update(fill, {0, from}, {1, to}, {1, 1}, device));
      return {};
    };
    // With v = 10, start = 6 and keep = 8, ids 6, 7 and 9 are masked. When keep is the first or
    // last id of the window, one of the two ranges is empty and mask returns at once.
    if (keep >= start && keep < v) {
      TRY(mask(start, keep));
      TRY(mask(keep + 1, v));
    } else {
      TRY(mask(start, v));
    }
  }
  Array best = TRY(arith::argmax(x, 1, device));
  // Reading the bytes forces the pending graph to be computed, so each chosen code makes the host
  // wait for the device. The loop needs that, as the next input depends on the value.
  std::vector<uint8_t> bytes = TRY(best.to_bytes());
  if (bytes.size() < 4) return common::fail(TtsError::mlx("argmax_last: unexpected byte length"));
  uint32_t id = 0;
  std::memcpy(&id, bytes.data(), 4);  // little-endian, as the runtime stores it
  return id;
}

}  // namespace tessel::audio::tts
