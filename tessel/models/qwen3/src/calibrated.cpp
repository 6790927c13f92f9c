// The calibration forward: the plain layer loop, opened up so that each layer's queries and
// keys can be shown to a sink between the rotary embedding and attention.

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/qwen3/model.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::qwen3 {
namespace {

// Joins the sizes with commas for the debug log: {1, 8, 5, 64} becomes "[1, 8, 5, 64]", and an
// empty shape becomes "[]".
std::string shape_text(const std::vector<int32_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace

// Each layer goes through attention_heads and attend_and_project, not attend_writing_cache,
// because the sink needs queries and keys in hand before attention runs.
Result<mlx::Array> Qwen3Text::forward_seq_with_cache_calibrated(std::span<const uint32_t> ids,
                                                                std::vector<kv_quant::KvCache>& caches,
                                                                CalibrationSink& sink, mlx::Device device) const {
  const auto length = static_cast<int32_t>(ids.size());
  if (length < 1) return common::fail(Error::model("qwen3 forward: seq must be >= 1, got 0"));
  // Extra caches are accepted and left untouched; too few would be indexed past the end in the
  // loop.
  if (caches.size() < layers.size()) {
    return common::fail(Error::model("qwen3 forward: " + std::to_string(caches.size()) + " caches for " +
                                     std::to_string(layers.size()) + " layers"));
  }
  const auto hidden = static_cast<int32_t>(config.hidden_size);
  // The first cache's position serves for every layer, so all caches must have advanced equally.
  const int32_t offset = caches[0].offset();
  mlx::Array h = TRY(embed_tokens.forward(TRY(ids_array(ids)), device));
  h = TRY(h.reshape({1, length, hidden}, device));
  for (size_t i = 0; i < layers.size(); ++i) {
    const DecoderLayer& layer = layers[i];
    const Attention& a = layer.self_attn;
    const mlx::Array x = TRY(layer.input_layernorm.forward(h, device));
    auto [q, k, v] = TRY(a.attention_heads(x, 1, length, offset, device));
    // Keeps the last position only: with length 5 the slice covers index 4 up to 5 on the position
    // axis.
    const mlx::Array q_last = TRY(q.slice({0, 0, length - 1, 0}, {1, a.num_attention_heads, length, a.head_dim},
                                          {1, 1, 1, 1}, device));
    COMMON_LOG(common::LogLevel::Debug, "tessel_models::qwen3", "calibration sink capture",
               {common::LogField::number("layer_idx", i), {"q_shape", shape_text(q_last.shape())},
                {"k_shape", shape_text(k.shape())}});
    // A sink failure returns here, after earlier layers have run attention with their caches and
    // before this layer has.
    TRY_VOID(sink.record(i, q_last, k));
    const mlx::Array o = TRY(attend_and_project(a, q, k, v, offset, 1, length, &caches[i], device));
    // h2 is h plus the attention output and m is its normed form, so the residual is added before
    // the feed-forward reads it.
    auto [h2, m] = TRY(layer.post_attention_layernorm.forward_residual(h, o, device));
    h = TRY(mlx::ops::arith::add(h2, TRY(layer.mlp.forward(m, device)), device));
  }
  h = TRY(norm.forward(h, device));
  // Cutting to the last position before the head spares the vocabulary product for all the others.
  h = TRY(h.slice({0, length - 1, 0}, {1, length, hidden}, {1, 1, 1}, device));
  h = TRY(h.reshape({1, 1, hidden}, device));
  if (lm_head) return lm_head->forward(h, device);
  return embed_tokens.as_linear(h, device);
}

}  // namespace tessel::models::qwen3
