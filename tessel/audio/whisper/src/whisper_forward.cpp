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
  Array h = TRY(ln.forward(x, device));
  h = TRY(mlp1.forward(h, device));
  h = TRY(activation::gelu(h, device));
  h = TRY(mlp2.forward(h, device));
  return TRY(arith::add(x, h, device));
}

// conv1d with the Whisper padding, plus bias, then GELU.
WhisperResult<Array> conv_gelu(const Array& x, const Array& weight, const Array& bias, int32_t stride, Device device) {
  Array y = TRY(shape::conv1d(x, weight, stride, 1, 1, 1, device));
  y = TRY(arith::add(y, bias, device));
  return TRY(activation::gelu(y, device));
}

}  // namespace

WhisperResult<KvPair> KvPair::clone() const {
  KvPair pair;
  pair.keys = TRY(keys.try_clone());
  pair.values = TRY(values.try_clone());
  if (!scaled_key_heads.is_empty_handle()) pair.scaled_key_heads = TRY(scaled_key_heads.try_clone());
  if (!value_heads.is_empty_handle()) pair.value_heads = TRY(value_heads.try_clone());
  return pair;
}

WhisperResult<Array> Linear::forward(const Array& x, Device device) const {
  Array wt = TRY(weight.transpose({1, 0}, device));
  Array y = TRY(matmul::matmul(x, wt, device));
  if (bias) y = TRY(arith::add(y, *bias, device));
  return y;
}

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
  var = TRY(arith::add(var, arith::scalar_f32(eps), device));
  Array denom = TRY(arith::sqrt(var, device));
  Array y = TRY(arith::divide(xc, denom, device));
  y = TRY(arith::multiply(y, weight, device));
  return TRY(arith::add(y, bias, device));
}

WhisperResult<MultiHeadAttention::Output> MultiHeadAttention::forward(const Array& x, const Array* cross,
                                                                      const KvPair* cache, const Array* mask,
                                                                      Device device) const {
  Array q = TRY(query.forward(x, device));
  Array k, k_new, v;  // k_new: self-attention's keys of this call's positions
  if (cross) {
    if (cache) {
      k = TRY(cache->keys.try_clone());
      v = TRY(cache->values.try_clone());
    } else {
      k = TRY(key.forward(*cross, device));
      v = TRY(value.forward(*cross, device));
    }
  } else {
    k_new = TRY(key.forward(x, device));
    v = TRY(value.forward(x, device));
    if (cache) {
      k = TRY(arith::concatenate({&cache->keys, &k_new}, 1, device));
      v = TRY(arith::concatenate({&cache->values, &v}, 1, device));
    } else {
      k = TRY(k_new.try_clone());
    }
  }

  const std::vector<int32_t> qs = q.shape();
  const int32_t batch = qs[0], t = qs[1], state = qs[2];
  const int32_t tk = TRY(k.dim(1));
  const int32_t head_dim = state / n_head;
  // Both q and k carry D^-1/4, so that their product carries D^-1/2.
  const Array scale = arith::scalar_f32(std::pow(float(head_dim), -0.25f));

  Array qh = TRY(q.reshape({batch, t, n_head, head_dim}, device));
  qh = TRY(qh.transpose({0, 2, 1, 3}, device));
  qh = TRY(arith::multiply(qh, scale, device));
  auto split_scaled = [&](const Array& keys) -> WhisperResult<Array> {
    const int32_t positions = TRY(keys.dim(1));
    Array heads = TRY(keys.reshape({batch, positions, n_head, head_dim}, device));
    heads = TRY(heads.transpose({0, 2, 3, 1}, device));
    return TRY(arith::multiply(heads, scale, device));
  };
  const bool prepared = cache && !cache->scaled_key_heads.is_empty_handle();
  Array kh;
  if (cross && prepared) {
    kh = TRY(cache->scaled_key_heads.try_clone());
  } else if (prepared) {
    Array fresh = TRY(split_scaled(k_new));
    kh = TRY(arith::concatenate({&cache->scaled_key_heads, &fresh}, 3, device));
  } else {
    kh = TRY(split_scaled(k));
  }
  Array vh;
  if (cross && cache && !cache->value_heads.is_empty_handle()) {
    vh = TRY(cache->value_heads.try_clone());
  } else {
    vh = TRY(v.reshape({batch, tk, n_head, head_dim}, device));
    vh = TRY(vh.transpose({0, 2, 1, 3}, device));
    if (cross) vh = TRY(vh.contiguous());
  }

  Array w = TRY(matmul::matmul(qh, kh, device));
  if (mask) {
    Array block = TRY(mask->slice({0, 0}, {t, t}, {1, 1}, device));
    w = TRY(arith::add(w, block, device));
  }
  w = TRY(activation::softmax_precise(w, device));
  Array o = TRY(matmul::matmul(w, vh, device));
  o = TRY(o.transpose({0, 2, 1, 3}, device));
  o = TRY(o.reshape({batch, t, state}, device));
  Output result;
  result.out = TRY(out.forward(o, device));
  result.kv.keys = std::move(k);
  result.kv.values = std::move(v);
  result.kv.scaled_key_heads = std::move(kh);
  if (cross) result.kv.value_heads = std::move(vh);
  return result;
}

WhisperResult<Array> EncoderBlock::forward(const Array& x, Device device) const {
  Array h = TRY(attn_ln.forward(x, device));
  MultiHeadAttention::Output a = TRY(attn.forward(h, nullptr, nullptr, nullptr, device));
  h = TRY(arith::add(x, a.out, device));
  return residual_mlp(h, mlp_ln, mlp1, mlp2, device);
}

WhisperResult<Array> AudioEncoder::forward(const Array& mel, Device device) const {
  Array x = TRY(conv_gelu(mel, conv1_weight, conv1_bias, 1, device));
  x = TRY(conv_gelu(x, conv2_weight, conv2_bias, 2, device));
  // Not sliced: a window that does not come out at n_audio_ctx positions fails here.
  x = TRY(arith::add(x, positional_embedding, device));
  for (const EncoderBlock& block : blocks) x = TRY(block.forward(x, device));
  return ln_post.forward(x, device);
}

WhisperResult<TextDecoder::Output> TextDecoder::forward(const Array& tokens, const Array& audio_features,
                                                        int32_t offset, const std::vector<KvPair>& self_kv,
                                                        const std::vector<KvPair>& cross_kv, Device device) const {
  if (tokens.ndim() != 2)
    return common::fail(WhisperError::mlx("decoder tokens must be [1, T], got " + std::to_string(tokens.ndim()) +
                                          " axes"));
  const int32_t t = tokens.shape()[1];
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
    MultiHeadAttention::Output a =
        TRY(block.attn.forward(h, nullptr, i < self_kv.size() ? &self_kv[i] : nullptr, &mask, device));
    x = TRY(arith::add(x, a.out, device));
    result.self_kv.push_back(std::move(a.kv));

    h = TRY(block.cross_attn_ln.forward(x, device));
    MultiHeadAttention::Output c =
        TRY(block.cross_attn.forward(h, &audio_features, i < cross_kv.size() ? &cross_kv[i] : nullptr, nullptr, device));
    x = TRY(arith::add(x, c.out, device));
    result.cross_kv.push_back(std::move(c.kv));

    x = TRY(residual_mlp(x, block.mlp_ln, block.mlp1, block.mlp2, device));
  }
  x = TRY(ln.forward(x, device));
  Array table = TRY(token_embedding.transpose({1, 0}, device));
  result.logits = TRY(matmul::matmul(x, table, device));
  return result;
}

WhisperResult<std::vector<float>> logits_to_f32(const Array& logits, size_t n, Device device) {
  Array flat = TRY(logits.reshape({-1}, device));
  flat = TRY(flat.astype(mlx::Dtype::F32, device));
  std::vector<uint8_t> bytes = TRY(flat.to_bytes());
  std::vector<float> out(n, -std::numeric_limits<float>::infinity());
  std::memcpy(out.data(), bytes.data(), std::min(n, bytes.size() / sizeof(float)) * sizeof(float));
  return out;
}

}  // namespace tessel::audio
