#pragma once
// The prompt-cache snapshot of a decoder text model: the prompt, its block hashes, one
// evaluated KV cache per layer (and, for hybrid models, one linear-attention state per layer)
// and the first token the prompt produced, so an identical prompt replays without any forward
// over it. Every snapshot carries the identity of the model whose weights produced it.
//
// A prefill that runs raw to the end of its prompt leaves its caches' raw rows here, as they
// were before the end of prefill encoded them (the copies share the rows with the run, so taking
// them costs nothing): a later prompt that begins with any part of this one resumes that very
// prefill, and the run that serves an identical prompt ends the prefill of its own copy.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/linear_attn.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/models/prefix_index/block_hashes.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/prompt_cache/prompt_cache_entry.h"

namespace tessel::models {

// The KV cache type as the prompt cache compares, prints and salts it.
struct KvQuantKey {
  kv_quant::KvQuant quant;
  friend bool operator==(const KvQuantKey&, const KvQuantKey&) = default;
  std::string display() const { return quant.debug(); }
  uint64_t cache_key_salt() const { return quant.cache_key_salt(); }
};

// The fields every text-family snapshot holds; the generation driver works on these.
struct TextSnapshot {
  std::vector<uint32_t> token_ids;          // the prompt the snapshot covers
  std::vector<uint64_t> hashes;             // chained seeded hash per full 256-token block
  std::vector<kv_quant::KvCache> caches;    // one per decoder layer, K/V of all of the prompt
  // Hybrid models: one per decoder layer, the recurrent state after all of the prompt; empty
  // for pure-attention models.
  std::vector<kv_quant::LinearAttnCache> lin_caches;
  // Hybrid models whose snapshots may spill: the recurrent states after the prompt's first
  // block_state_len tokens, the whole blocks before its last token (recurrent_state_blocks). A
  // block on disk holds these, so that the prompt, read back, still has its last tokens to
  // prefill; empty when the prefill kept none.
  std::vector<kv_quant::LinearAttnCache> block_lin_caches;
  uint64_t block_state_len = 0;
  std::string first_piece;                  // piece of the first generated token
  std::optional<StepLogprobs> first_logprobs;  // top-20 record of the first token, where the family keeps it
  std::optional<KvQuantKey> quant;          // cache type of the run that built it
  uint32_t first_token = 0;
  bool ssd_hydrated = false;
  uint64_t model = 0;                       // model_identity_key of the producing model
  // Raw rows: a prefill resumes from them anywhere (1), or at the multiples of this (the prefill
  // chunk of a model with routed experts, see TextFamily::routes_experts).
  uint64_t resume_every = 1;

  uint64_t kv_bytes() const {
    uint64_t total = 0;
    for (const auto& c : caches) total += c.resident_bytes();
    for (const auto& c : lin_caches) total += static_cast<uint64_t>(c.resident_bytes());
    for (const auto& c : block_lin_caches) total += static_cast<uint64_t>(c.resident_bytes());
    return total;
  }
};

// A K-only codec's layer, whose values live only in the decode mirror, which a block does not
// hold.
inline bool values_in_mirror_only(const kv_quant::KvCache& c) {
  using kv_quant::StorageKind;
  const StorageKind kind = c.storage().kind;
  return kind == StorageKind::PlanarK || kind == StorageKind::IsoKOnly3 || kind == StorageKind::IsoKOnly4 ||
         kind == StorageKind::RotorKOnly3 || kind == StorageKind::RotorKOnly4;
}

// Whether lacks(cache) holds for some attention layer. The attention cache of a layer that keeps
// a recurrent state instead (a filled one in `linear`) stays empty and is not asked.
template <class Lacks>
bool any_attended_layer(std::span<const kv_quant::KvCache> caches, std::span<const kv_quant::LinearAttnCache> linear,
                        const Lacks& lacks) {
  for (size_t i = 0; i < caches.size(); ++i) {
    if (i < linear.size() && (linear[i].delta_state || linear[i].conv_state)) continue;
    if (lacks(caches[i])) return true;
  }
  return false;
}

// Whether a block of these caches, in either phase, would lack some attended layer's rows by
// the layers' kinds: a sliding-window layer keeps them in a ring and a K-only codec its values in
// the decode mirror, neither of which a block holds.
inline bool kinds_lack_block_rows(std::span<const kv_quant::KvCache> caches,
                                  std::span<const kv_quant::LinearAttnCache> linear) {
  return any_attended_layer(caches, linear, [](const kv_quant::KvCache& c) {
    return c.rotating().has_value() || values_in_mirror_only(c);
  });
}

// Whether the caches hold raw prefill rows: every one that is not a sliding-window ring is still
// in prefill (a ring keeps raw rows in either phase).
inline bool holds_raw_rows(std::span<const kv_quant::KvCache> caches) {
  return std::ranges::all_of(caches, [](const kv_quant::KvCache& c) {
    return c.rotating().has_value() || c.phase() == kv_quant::KvPhase::Prefill;
  });
}

// The PromptCacheEntry operations over a TextSnapshot, for one family's entry type.
template <class Self>
struct TextEntry : TextSnapshot {
  using Quant = KvQuantKey;

  std::span<const uint32_t> tokens() const { return token_ids; }
  std::span<const uint64_t> block_hashes() const { return hashes; }
  uint64_t model_key() const { return model; }
  std::optional<KvQuantKey> kv_quant() const { return quant; }
  bool is_hydrated() const { return ssd_hydrated; }
  uint64_t resident_bytes() const { return kv_bytes(); }
  // A snapshot read back from disk in which some layer came back without its keys or values (a
  // sliding-window layer is spilled without them; a K-only codec's values live only in the
  // decode mirror, which a block does not hold): it cannot stand for its prompt. The attention
  // cache of a layer that keeps a recurrent state instead stays empty and is not asked.
  bool has_payload_less_layer() const {
    if (!ssd_hydrated || token_ids.empty()) return false;
    return any_attended_layer(caches, lin_caches, [](const kv_quant::KvCache& c) {
      return (c.storage().kind == kv_quant::StorageKind::None && !c.decode_fp16_k()) ||
             (values_in_mirror_only(c) && !c.decode_fp16_v());
    });
  }
  // A snapshot whose block would come back so (a sliding-window layer keeps its rows in a ring
  // and a K-only codec its values in the decode mirror, neither of which a block holds): such a
  // block could never stand for its prompt, so it is not written.
  bool block_would_lack_rows() const {
    return kinds_lack_block_rows(caches, lin_caches) ||
           any_attended_layer(caches, lin_caches, [](const kv_quant::KvCache& c) {
             return c.storage().kind == kv_quant::StorageKind::None && !c.decode_fp16_k();
           });
  }
  // A recurrent state cannot be cut back to an earlier position, nor a ring that has filled its
  // window (it no longer holds the rows an earlier position attends).
  bool all_layers_truncatable() const {
    if (!lin_caches.empty()) return false;
    return std::ranges::none_of(caches, [](const kv_quant::KvCache& c) {
      return c.rotating() && c.rotating()->tokens_seen >= c.rotating()->window;
    });
  }
  // Made here (a snapshot read back from disk holds stored rows), and every layer that is not a
  // ring (rings always hold raw rows) still in prefill.
  bool resumes_anywhere() const { return !ssd_hydrated && holds_raw_rows(caches); }
  uint64_t resume_step() const { return resume_every; }
  // What a spill copies: the layer caches, and the recurrent states that sit on a block boundary
  // (a snapshot read back from disk ends on one; a prefill keeps them at block_state_len).
  std::span<const kv_quant::KvCache> layer_caches() const { return caches; }
  std::span<const kv_quant::LinearAttnCache> linear_caches() const {
    return ssd_hydrated ? lin_caches : block_lin_caches;
  }
  // The leading blocks a spill stands for: every full block without recurrent states, else the
  // blocks they were kept after (none when no state sits on a block boundary).
  size_t spill_blocks() const {
    if (ssd_hydrated ? has_payload_less_layer() : block_would_lack_rows()) return 0;
    if (resumes_anywhere()) return 0;  // raw rows, no codes for a block
    if (lin_caches.empty()) return hashes.size();
    if (ssd_hydrated) return token_ids.size() % kBlockTokens == 0 ? token_ids.size() / kBlockTokens : 0;
    return block_lin_caches.empty() ? 0 : block_state_len / kBlockTokens;
  }

  // Every KV cache, then every linear-attention state, copied in layer order; the first failure
  // is returned and the copies made so far are released with `out`.
  Result<Self> deep_clone() const {
    Self out;
    out.caches.reserve(caches.size());
    for (const auto& c : caches) out.caches.push_back(TRY(c.try_deep_clone()));
    out.lin_caches.reserve(lin_caches.size());
    for (const auto& c : lin_caches) out.lin_caches.push_back(TRY(c.try_deep_clone()));
    out.block_lin_caches.reserve(block_lin_caches.size());
    for (const auto& c : block_lin_caches) out.block_lin_caches.push_back(TRY(c.try_deep_clone()));
    out.block_state_len = block_state_len;
    out.token_ids = token_ids;
    out.hashes = hashes;
    out.first_piece = first_piece;
    out.first_logprobs = first_logprobs;
    out.quant = quant;
    out.first_token = first_token;
    out.ssd_hydrated = ssd_hydrated;
    out.model = model;
    out.resume_every = resume_every;
    return out;
  }

  // A whole snapshot serves a longer prompt as it is; a cut back to n tokens is well defined
  // only without linear-attention states.
  Result<Self> prepare_reuse(ReuseMode mode, uint64_t n) const {
    if (mode == ReuseMode::CutBack && !lin_caches.empty()) {
      return common::fail(Error::model("prompt cache: a snapshot with linear-attention states cannot be cut back"));
    }
    Self out = TRY(deep_clone());
    if (mode == ReuseMode::CutBack) {
      const uint64_t keep = std::min<uint64_t>(n, out.token_ids.size());
      for (auto& c : out.caches) TRY_VOID(c.truncate_to(static_cast<int32_t>(keep)));
      out.token_ids.resize(keep);
      out.hashes.resize(std::min<size_t>(out.hashes.size(), keep / kBlockTokens));
    }
    return out;
  }
};

// A signature of the weights in a model folder: its canonical path and the name, size and
// modification time of every safetensors shard, so a folder whose weights were replaced is a
// different model.
std::string weights_signature(const std::filesystem::path& model_dir);

}  // namespace tessel::models
