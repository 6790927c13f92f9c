/*
 * Rebuilds the linear-attention cache as it stood after a prefix of a recorded chunk.
 * GatedDeltaNet::forward stores the recurrence's inputs in the trail that active() returns, and
 * LinearChunk::after replays the first rows from the saved start state.
 */
#include "tessel/models/qwen3_5_moe/linear_state_trail.h"

#include "tessel/models/layers/gated_delta.h"

namespace tessel::models::qwen3_5_moe {
namespace {

thread_local LinearStateTrail* recording = nullptr;

// The first count rows of x along axis 1.
Result<mlx::Array> leading(const mlx::Array& x, int32_t count, mlx::Device device) {
  std::vector<int32_t> start(x.shape().size(), 0), stop = x.shape();
  stop[1] = count;
  return x.slice(start, stop, std::vector<int32_t>(start.size(), 1), device);
}

}  // namespace

int32_t LinearChunk::length() const { return q.shape().at(1); }

Result<kv_quant::LinearAttnCache> LinearChunk::after(int32_t count, mlx::Device device) const {
  if (count < 1 || count > length()) {
    return common::fail(Error::model("LinearChunk: " + std::to_string(count) +
                                     " tokens asked of a chunk of " + std::to_string(length())));
  }
  layers::GatedDeltaOutput step = TRY(layers::gated_delta_step(
      TRY(leading(q, count, device)), TRY(leading(k, count, device)), TRY(leading(v, count, device)),
      TRY(leading(g, count, device)), TRY(leading(beta, count, device)), start_state, device));
  const auto shape = joined.shape();
  kv_quant::LinearAttnCache out;
  out.delta_state = std::move(step.state);
  // joined holds the kernel - 1 earlier rows followed by the chunk's rows. With kernel 4 and count
  // 2 this keeps rows 2 to 4: the last earlier row and the chunk's first two.
  out.conv_state =
      TRY(joined.slice({0, count, 0}, {shape[0], count + kernel - 1, shape[2]}, {1, 1, 1}, device));
  return out;
}

// The previous trail is restored on destruction, so recorders can nest if they end in reverse
// order on the thread that created them.
RecordLinearStates::RecordLinearStates(LinearStateTrail& trail) : previous_(recording) { recording = &trail; }
RecordLinearStates::~RecordLinearStates() { recording = previous_; }
LinearStateTrail* RecordLinearStates::active() { return recording; }

}  // namespace tessel::models::qwen3_5_moe
