/*
 * Builds the per-layer caches a speculative run works on and supplies the small steps shared by
 * its rounds: the held length, the default limits, greedy token choice and the output of tokens.
 * Cache construction depends on the model's family, because a verifier flagged as matching plain
 * greedy generation gets its caches from that generator's own function.
 */
#include "tessel/models/speculative/round_state.h"

#include <algorithm>
#include <cstring>

#include "tessel/mlx/ops.h"
#include "tessel/models/gemma4/model.h"
#include "tessel/models/text_generation/generate.h"

namespace tessel::models::speculative {

Result<ModelCaches> make_model_caches(const arch::Architecture& model, const kv_quant::KvQuant& quant,
                                      uint32_t max_seq) {
  ModelCaches out;
  const size_t layers = model.num_hidden_layers();
  out.kv.reserve(layers);
  for (size_t i = 0; i < layers; ++i) {
    kv_quant::KvCache cache = TRY(kv_quant::KvCache::with_quant_max_seq(quant, max_seq));
    cache.set_layer_index(i);
    out.kv.push_back(std::move(cache));
  }
  // Only this kind gets linear-attention caches, one per layer; for the others lin stays unset.
  if (model.kind() == arch::Architecture::Kind::Qwen3_5Moe) out.lin.emplace(layers);
  return out;
}

bool verifies_as_plain_greedy(const arch::Architecture& model) {
  return family::row(model.kind()).verifies_as_plain_greedy;
}

Result<ModelCaches> make_verifier_caches(const arch::Architecture& model, const kv_quant::KvQuant& quant,
                                         uint32_t max_seq) {
  if (!verifies_as_plain_greedy(model)) return make_model_caches(model, quant, max_seq);
  const auto* gemma = model.model_if<gemma4::Gemma4Text>();
  // Only a Gemma 4 text model supplies per-layer windows; other models pass an empty list.
  const std::vector<int32_t> windows = gemma != nullptr ? gemma4::layer_windows(*gemma) : std::vector<int32_t>{};
  ModelCaches out;
  out.kv = TRY(create_layer_caches(model.num_hidden_layers(), quant, max_seq, 0, windows));
  return out;
}

int32_t held_tokens(const std::vector<kv_quant::KvCache>& caches) {
  int32_t held = 0;
  // The longest cache decides, since layers may hold different lengths; no caches gives 0.
  for (const auto& cache : caches) held = std::max(held, cache.offset());
  return held;
}

uint32_t resolve_max_seq(std::optional<uint32_t> max_ctx, const arch::Architecture& verifier) {
  // An explicit limit is returned unchanged, even above 4096. A configured ceiling counts only
  // from 1 to 4096: 2048 gives 2048, while 8192 gives 4096.
  if (max_ctx) return *max_ctx;
  const std::optional<int32_t> configured = verifier.context_ceiling();
  if (configured && *configured >= 1 && *configured <= 4096) return static_cast<uint32_t>(*configured);
  return 4096;
}

kv_quant::KvQuant resolve_kv_quant(const std::optional<kv_quant::KvQuant>& requested) {
  return requested.value_or(kv_quant::KvQuant(kv_quant::KvQuant::Kind::K8V8));
}

Result<std::vector<uint32_t>> argmax_ids(const mlx::Array& logits, mlx::Device device) {
  mlx::Array ids = TRY(mlx::ops::arith::argmax(logits, -1, device));
  ids = TRY(ids.astype(mlx::Dtype::I32, device));
  TRY_VOID(ids.eval());
  const std::vector<uint8_t> bytes = TRY(ids.to_bytes());
  std::vector<uint32_t> out(bytes.size() / sizeof(int32_t));
  // Indices are never negative, so the I32 bits can be copied straight into uint32_t.
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(int32_t));
  return out;
}

bool Emitter::emit(uint32_t id) {
  ProbeStep step;
  step.token_id = id;
  step.piece = resolve_piece(tokenizer, true, id);
  steps.push_back(std::move(step));
  if (on_step != nullptr && *on_step) (*on_step)(steps.back());
  // True tells the caller to stop. The end token itself has already been stored and passed to
  // on_step.
  return std::find(eos_ids.begin(), eos_ids.end(), id) != eos_ids.end();
}

}  // namespace tessel::models::speculative
