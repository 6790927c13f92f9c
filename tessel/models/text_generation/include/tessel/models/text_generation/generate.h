#pragma once
// The text generation driver every decoder family runs through: chunked prefill into fresh
// per-layer caches, logit diagnostics and choice of the first token, then the shared pipelined
// decode loop. A family hands it a TextFamily: its names, sizes, forwards and prompt cache.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/linear_attn.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/mlx/array.h"
#include "tessel/models/family/family.h"
#include "tessel/models/constraint/constraint.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/sampler/sampler.h"
#include "tessel/models/text_generation/snapshot.h"

namespace tessel::models {

// A prompt whose embeddings the caller built (image soft tokens spliced in and scaled): the
// input embeddings [1, L, hidden] and, for the families that read them, the prompt's ids [L].
struct PromptEmbeddings {
  mlx::Array embeddings;
  std::optional<mlx::Array> ids;
};

// The arguments every family generate loop takes, in the order the families list them.
struct GenerateArgs {
  const tokenizer::Tokenizer* tokenizer = nullptr;
  std::span<const uint32_t> prompt;
  size_t max_tokens = 0;  // the first token included
  mlx::Device device = mlx::Device::Gpu;
  kv_quant::KvQuant kv_quant = kv_quant::KvQuant::Kind::K8V8;
  std::optional<int32_t> max_ctx_override;
  uint64_t prompt_cache_slots = 1;
  std::span<const uint32_t> eos_ids;
  StepCallback* on_step = nullptr;  // may be null
  ConstraintEngine* constraint = nullptr;
  // The request's sampler records, read where the caller keeps them (they outlive the run).
  const SamplingParams* sampling = &kGreedySampling;
  Pcg32* rng = nullptr;
  const PenaltyParams* penalties = &kNoPenalties;
  std::vector<uint32_t>* out_ids = nullptr;
  // Set by the caller (typically from on_step) to end the generation after the token just
  // emitted, or between two chunks of the prompt; may be null.
  const std::atomic<bool>* cancel = nullptr;
  // The longest prompt chunk, when shorter than the family's (0: the family's): a run that may
  // be asked to stop for another reads its prompt in short chunks, so it stops soon.
  size_t prefill_chunk_limit = 0;
  // A multimodal prompt (families with image input only): prefilled in one pass from these
  // embeddings, never looked up in nor saved to the prompt cache.
  const PromptEmbeddings* embeddings = nullptr;
};

// The per-layer state of one run: a KV cache per layer and, for hybrid families, a
// linear-attention state per layer (empty for pure-attention families).
struct LayerCaches {
  std::vector<kv_quant::KvCache> kv;
  std::vector<kv_quant::LinearAttnCache> linear;
};

// How the first capacity and the context ceiling of a run's caches follow from the caller's
// context override.
enum class KvSizing : uint8_t {
  // kv_max_seq_and_ceiling with the model's max_position_embeddings.
  ModelCeiling,
  // The override (else 4096) is the first capacity; no ceiling, the caches grow as needed.
  OverrideCapacity,
};

// A snapshot the family's prompt cache offers for a prompt, already an independent copy: the
// whole prompt (Exact), or a prefix whose caches resume at prefix_len, the stored prompt whole
// (PrefixExact) or cut back to its first prefix_len tokens (CutBack).
struct CacheReuse {
  enum class Kind : uint8_t { Exact, PrefixExact, CutBack };
  Kind kind = Kind::Exact;
  TextSnapshot snapshot;
  size_t prefix_len = 0;
  // CutBack: the stored snapshot it was cut from, which the run's own snapshot replaces.
  std::optional<uint64_t> cut_from;
};

// One text family as the shared driver sees it. Its family row gives the prefill chunk, the
// first token's mask rule and whether every step's logits are checked.
struct TextFamily {
  family::Family family = family::Family::Count;
  std::string arch;    // the family's own config.json architecture name
  std::string word;    // lower-case family word for log texts
  std::string target;  // log target of the family's events
  size_t num_layers = 0;
  int32_t vocab_size = 0;
  uint32_t max_position_embeddings = 0;  // 0: unknown
  KvSizing kv_sizing = KvSizing::ModelCeiling;
  // Hybrid models: every layer also gets a linear-attention state, which a run starts empty,
  // the snapshots copy with the KV caches and a reuse takes over whole (it cannot be cut back).
  bool linear_attention = false;
  // Routed experts take a chunk's rows together, each expert's share through a product its size
  // picks, so a row's bits depend on the chunk it ran in: a prefill keeps the chunks of the
  // family's length from the start of the prompt, and a snapshot's raw rows resume it only where
  // such a chunk ends.
  bool routes_experts = false;
  // The family's prompt cache spills evicted snapshots to the SSD tier: a hybrid prefill then also
  // keeps its recurrent states at the last block boundary before the prompt's last token.
  bool snapshots_spill = false;
  // The SSD tier may serve a prompt of the family from any block-aligned prefix of it (attached,
  // and the family's snapshots are cut back to whole blocks): a text prefill then runs blockwise,
  // so that a prompt served from a block answers as its fresh prefill does.
  bool serves_block_prefixes = false;
  // The family's prompt cache serves a snapshot to a longer prompt that begins with its own: a
  // run's answer is then kept with its prompt's snapshot for the next turn (where raw rows resume
  // anywhere). A cache that serves only an identical prompt would lose that prompt's snapshot to
  // one no prompt repeats.
  bool serves_longer_prompts = false;
  // Per layer: the sliding window its cache keeps as a ring, 0 for none. Empty: no rings.
  std::vector<int32_t> layer_windows;
  std::string exact_path_label = "exact_hit";  // cache_path of a run that replays a snapshot
  // Set: a run that resumes a stored prefix logs this one INFO record (arch, prefix_len,
  // tail_len) in place of the generic prefix-hit records.
  std::string prefix_hit_message;
  // Records a family words its own way; empty: the generic text. The first token after a
  // prefill (DEBUG); a failed chunk of a resumed prefix's tail (ERROR, with prefix_len and
  // tail_len) and its failed evaluation (ERROR); a resumed run's snapshot whose evaluation failed
  // (WARN).
  std::string first_token_message;
  std::string tail_failed_message;
  std::string tail_eval_failed_message;
  std::string resumed_pre_eval_message;
  // A first token that ends the run also logs "decode_profile (prefill-EOS)" with the prefill time.
  bool profile_prefill_eos = false;
  // The refusal of an empty prompt; by default Error::Model naming the architecture.
  std::function<Error()> empty_prompt_error;
  // Prompt chunk -> logits of its last position; extends the caches.
  std::function<Result<mlx::Array>(std::span<const uint32_t>, LayerCaches&)> forward_chunk;
  // One-token array -> its logits; extends the caches by one position.
  std::function<Result<mlx::Array>(const mlx::Array&, LayerCaches&)> forward_token;
  // The decode after the first token, pipelined_decode's contract; empty: pipelined_decode.
  std::function<Result<DecodeStats>(DecodeContext&, uint32_t, std::vector<ProbeStep>&, const ForwardStep&,
                                    std::optional<uint32_t>)>
      decode;
  // Prompt embeddings -> logits of the last position; families without image input leave it empty.
  std::function<Result<mlx::Array>(const PromptEmbeddings&, std::vector<kv_quant::KvCache>&)> forward_embeddings;
  // Called before a prefill builds or reuses caches (prompt length, context ceiling, run type),
  // for families that warn about a cache type that costs more than it saves.
  std::function<void(size_t, uint32_t, const kv_quant::KvQuant&)> check_kv_codec;
  // The family's prompt cache, all optional. Look-up: (prompt, run type, slot limit, whether an
  // identical prompt may replay its stored first token) -> a snapshot to resume from, or
  // nothing. Push: stores a post-prefill snapshot (the hook fills its hashes and model
  // identity); `resumed` tells that the run continued a stored prefix, `cut_from` the snapshot
  // its reuse was cut back from (CacheReuse::cut_from). Store: records the last-generation KV bytes.
  std::function<std::optional<CacheReuse>(std::span<const uint32_t>, const kv_quant::KvQuant&, uint64_t, bool)>
      lookup;
  std::function<void(TextSnapshot, bool resumed, std::optional<uint64_t> cut_from)> push_snapshot;
  std::function<void(uint64_t)> store_kv_bytes;
};

// Cache type of every layer: the first two and the last eight layers keep 8-bit K and V.
std::vector<kv_quant::KvQuant> layer_cache_types(size_t num_layers, const kv_quant::KvQuant& run);

// One cache per layer, each in the raw prefill phase with the capacity and ceiling (0: none);
// layer i keeps a sliding-window ring of windows[i] positions when that is above 0. A cache
// type this build cannot store is replaced by plain bf16 for that layer, with a warning.
Result<std::vector<kv_quant::KvCache>> create_layer_caches(size_t num_layers, const kv_quant::KvQuant& run,
                                                           uint32_t capacity, uint32_t ceiling,
                                                           std::span<const int32_t> windows = {});

Result<std::vector<ProbeStep>> run_text_generation(const TextFamily& family, GenerateArgs& args);

// A model whose forwards take a linear-attention state list beside the KV caches.
template <typename Text>
concept HybridText = requires(const Text& model, std::span<const uint32_t> ids, const mlx::Array& token,
                              LayerCaches& caches, mlx::Device device) {
  { model.forward_seq_with_cache(ids, &caches.kv, &caches.linear, device) } -> std::same_as<Result<mlx::Array>>;
  { model.forward_arr(token, 1, &caches.kv, &caches.linear, device) } -> std::same_as<Result<mlx::Array>>;
};

// The fields every decoder text model fills alike: its family and that family's own name, sizes
// from its config, and forwards bound to `model` (which must outlive the run); a hybrid model's
// forwards carry the linear-attention states too.
template <typename Text>
TextFamily text_family_of(const Text& model, mlx::Device device, family::Family of, std::string word,
                          std::string target) {
  TextFamily family;
  family.family = of;
  family.arch = std::string(family::row(of).name());
  family.word = std::move(word);
  family.target = std::move(target);
  family.num_layers = model.layers.size();
  family.vocab_size = static_cast<int32_t>(model.config.vocab_size);
  family.max_position_embeddings = model.config.max_position_embeddings;
  if constexpr (requires { model.config.num_experts; }) family.routes_experts = model.config.num_experts > 0;
  if constexpr (HybridText<Text>) {
    family.linear_attention = true;
    family.forward_chunk = [&model, device](std::span<const uint32_t> ids, LayerCaches& caches) {
      return model.forward_seq_with_cache(ids, &caches.kv, &caches.linear, device);
    };
    family.forward_token = [&model, device](const mlx::Array& token, LayerCaches& caches) {
      return model.forward_arr(token, 1, &caches.kv, &caches.linear, device);
    };
  } else {
    family.forward_chunk = [&model, device](std::span<const uint32_t> ids, LayerCaches& caches) {
      return model.forward_seq_with_cache(ids, &caches.kv, device);
    };
    family.forward_token = [&model, device](const mlx::Array& token, LayerCaches& caches) {
      return model.forward_arr(token, 1, &caches.kv, device);
    };
  }
  return family;
}

}  // namespace tessel::models
