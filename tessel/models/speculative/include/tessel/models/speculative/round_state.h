#pragma once
// What every speculative loop keeps for one generation: the per-layer caches of a model, the
// request's cache sizing, the emission of accepted tokens and the arg-max read-back of a
// round's logits.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/linear_attn.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/mlx/array.h"
#include "tessel/models/arch/architecture.h"
#include "tessel/models/decode_loop/decode_loop.h"

namespace tessel::models::speculative {

// The caches of one model for one generation: a KvCache per layer and, for the Qwen3.5 hybrid,
// a linear-attention state per layer.
struct ModelCaches {
  std::vector<kv_quant::KvCache> kv;
  std::optional<std::vector<kv_quant::LinearAttnCache>> lin;

  std::vector<kv_quant::LinearAttnCache>* lin_ptr() { return lin ? &*lin : nullptr; }
};

// Fresh caches for a model, each of the cache type with room for max_seq positions and its
// layer index. Sliding-attention layers get full caches rather than window rings: the model
// masks them to the window by position, and a ring that wrapped during a round could not be cut
// back to the round's accepted tokens.
Result<ModelCaches> make_model_caches(const arch::Architecture& model, const kv_quant::KvQuant& quant,
                                      uint32_t max_seq);

// Whether the family's verify pass gives the bits of one-row decode steps over the caches plain
// greedy generation makes, as its family row says: the greedy pair loop then starts as that
// generation does.
bool verifies_as_plain_greedy(const arch::Architecture& model);

// The caches plain greedy generation gives the verifier: for the families above its per-layer
// cache types (and Gemma 4's sliding-window rings: a verify pass writes a ring row by row and
// takes rejected rows back exactly), so a verify pass reads the keys a decode step reads, in the
// same order; for the other families make_model_caches.
Result<ModelCaches> make_verifier_caches(const arch::Architecture& model, const kv_quant::KvQuant& quant,
                                         uint32_t max_seq);

// The tokens a list of caches holds: the largest offset among them. A hybrid model's gated-delta
// layers keep empty KV caches, so the first cache alone can say 0 while the attention layers
// hold the whole sequence.
int32_t held_tokens(const std::vector<kv_quant::KvCache>& caches);

// The request's context limit, else the verifier's configured maximum when it lies in
// 1..=4096, else 4096.
uint32_t resolve_max_seq(std::optional<uint32_t> max_ctx, const arch::Architecture& verifier);

// The cache type of a request: its own, else k8v8.
kv_quant::KvQuant resolve_kv_quant(const std::optional<kv_quant::KvQuant>& requested);

// Arg-max over the last axis of logits [1, L, vocab] (or [1, vocab]), read back: L ids.
Result<std::vector<uint32_t>> argmax_ids(const mlx::Array& logits, mlx::Device device);

// The emitted steps of a generation and where they go.
struct Emitter {
  const tokenizer::Tokenizer* tokenizer = nullptr;
  StepCallback* on_step = nullptr;  // may be null
  std::span<const uint32_t> eos_ids;
  const std::atomic<bool>* cancel = nullptr;  // may be null
  std::vector<ProbeStep> steps;

  // Builds the step of an accepted token (its vocabulary text or "<unk:ID>", no
  // log-probabilities), hands it to the callback (whose answer is not used) and keeps it.
  // Answers whether the token is an end-of-sequence id.
  bool emit(uint32_t id);
  bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }
};

}  // namespace tessel::models::speculative
