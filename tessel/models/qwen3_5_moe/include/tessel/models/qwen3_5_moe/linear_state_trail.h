#pragma once
// What a forward fed each gated-delta recurrence, for a caller that may keep only a prefix of
// the tokens it just ran (a speculative round whose later drafts were rejected). A gated-delta
// state cannot be cut back like a KV cache; with the chunk's inputs kept, the state after the
// last kept token is the recurrence over those tokens alone, from the state before the chunk,
// without running the rest of the model again.
//
// While a RecordLinearStates lives on a thread, every gated-delta layer that runs a chunk of
// several tokens over a LinearAttnCache on that thread keeps the chunk's inputs in the trail.

#include <cstdint>
#include <map>

#include "tessel/core/error.h"
#include "tessel/kv-quant/linear_attn.h"
#include "tessel/mlx/array.h"

namespace tessel::models::qwen3_5_moe {

struct LinearChunk {
  mlx::Array q, k, v, g, beta;  // the recurrence's inputs, [B, L, ...]
  mlx::Array start_state;       // the delta state before the chunk
  mlx::Array joined;            // the convolution rows: the K - 1 before the chunk, then its own
  int32_t kernel = 0;           // K

  int32_t length() const;
  // The cache's content after the chunk's first `count` tokens (1 <= count <= length()): the
  // same sums the chunk made for them.
  Result<kv_quant::LinearAttnCache> after(int32_t count, mlx::Device device) const;
};

struct LinearStateTrail {
  std::map<const kv_quant::LinearAttnCache*, LinearChunk> chunks;  // by the cache the chunk updated
};

class RecordLinearStates {
 public:
  explicit RecordLinearStates(LinearStateTrail& trail);
  ~RecordLinearStates();
  RecordLinearStates(const RecordLinearStates&) = delete;
  RecordLinearStates& operator=(const RecordLinearStates&) = delete;

  // The trail being recorded on this thread, or null.
  static LinearStateTrail* active();

 private:
  LinearStateTrail* previous_;
};

}  // namespace tessel::models::qwen3_5_moe
