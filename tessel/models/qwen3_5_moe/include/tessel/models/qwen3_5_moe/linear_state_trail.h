#pragma once
// The linear-attention state after every position of a forward, for a caller that may keep only
// a prefix of the tokens it just ran (a speculative round whose later drafts were rejected).
// A gated-delta state cannot be cut back like a KV cache; with a trail recorded the round takes
// the state after its last kept token instead of running the kept tokens again.
//
// While a RecordLinearStates lives on a thread, every gated-delta layer that runs a chunk over
// a LinearAttnCache on that thread steps its recurrence one token at a time (the same sums the
// chunk kernel makes, token after token) and keeps the cache's content after each token.

#include <map>
#include <vector>

#include "tessel/kv-quant/linear_attn.h"

namespace tessel::models::qwen3_5_moe {

struct LinearStateTrail {
  // Per cache of the forward: its content after position 0, 1, ... of the chunk.
  std::map<const kv_quant::LinearAttnCache*, std::vector<kv_quant::LinearAttnCache>> after_position;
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
