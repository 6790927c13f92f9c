#include "tessel/models/qwen3_5_moe/linear_state_trail.h"

namespace tessel::models::qwen3_5_moe {
namespace {

thread_local LinearStateTrail* recording = nullptr;

}  // namespace

RecordLinearStates::RecordLinearStates(LinearStateTrail& trail) : previous_(recording) { recording = &trail; }
RecordLinearStates::~RecordLinearStates() { recording = previous_; }
LinearStateTrail* RecordLinearStates::active() { return recording; }

}  // namespace tessel::models::qwen3_5_moe
