#pragma once
// The routines every speculative loop shares: chunked prompt prefill into a cache list, and the
// rollback of a round's rejected tokens. KV caches are cut back; the linear-attention state of a
// hybrid model cannot be cut, so it is restored from a copy taken at the round's start and the
// kept tokens are run again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/linear_attn.h"
#include "tessel/mlx/array.h"
#include "tessel/models/arch/architecture.h"
#include "tessel/models/qwen3_5_moe/linear_state_trail.h"

namespace tessel::models::speculative {

// Runs ids through the model in chunks of the family's prefill size (the logits are dropped),
// the caches in their raw prefill phase; every cache leaves that phase afterwards, also after a
// failure. The first failure is returned.
Result<void> prefill_chunked(const arch::Architecture& model, std::span<const uint32_t> ids,
                             std::vector<kv_quant::KvCache>& caches, std::vector<kv_quant::LinearAttnCache>* lin_caches,
                             mlx::Device device);
// prefill_chunked keeping the last chunk's logits (ids must not be empty).
Result<mlx::Array> prefill_chunked_logits(const arch::Architecture& model, std::span<const uint32_t> ids,
                                          std::vector<kv_quant::KvCache>& caches,
                                          std::vector<kv_quant::LinearAttnCache>* lin_caches, mlx::Device device);

// A copy of every linear-attention state, or nothing without a list.
using LinSnapshot = std::optional<std::vector<kv_quant::LinearAttnCache>>;
Result<LinSnapshot> snapshot_lin(const std::vector<kv_quant::LinearAttnCache>* lin_caches);

// After a round in which the caches took round_tokens (in one or several forwards) on top of
// what they held before, keeps only the first `keep` of them. Without linear-attention state
// the KV caches are cut to the round's start plus keep. With it, the KV caches are cut to the
// round's start, the states are restored from the round's snapshot and the kept tokens run
// through the model again over the real caches, so that every layer, attention and gated-delta
// alike, sees exactly the kept sequence. keep = round_tokens.size() keeps everything.
Result<void> restore_and_replay_lin(const arch::Architecture& model, std::vector<kv_quant::KvCache>& caches,
                                    std::vector<kv_quant::LinearAttnCache>* lin_caches, LinSnapshot snapshot,
                                    std::span<const uint32_t> round_tokens, size_t keep, mlx::Device device);

// The same after a round whose forward ran under a recorded trail: the KV caches are cut to the
// round's start plus keep and every recorded linear-attention state is rerun over the kept
// tokens from the chunk's own inputs (the recurrence alone, not the model). A trail that misses
// a state the round changed, or holds fewer tokens than kept, falls back to
// restore_and_replay_lin with the snapshot.
Result<void> keep_round_prefix(const arch::Architecture& model, std::vector<kv_quant::KvCache>& caches,
                               std::vector<kv_quant::LinearAttnCache>* lin_caches,
                               const qwen3_5_moe::LinearStateTrail& trail, LinSnapshot snapshot,
                               std::span<const uint32_t> round_tokens, size_t keep, mlx::Device device);

}  // namespace tessel::models::speculative
