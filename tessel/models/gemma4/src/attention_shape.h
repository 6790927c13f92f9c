#pragma once
// What both Gemma 4 loaders give a layer's attention before its tensors: head counts and size,
// window, rotary settings (the proportional table on full layers) and the weightless value norm.

#include "tessel/core/error.h"
#include "tessel/models/gemma4/model.h"

namespace tessel::models::gemma4 {

// k_eq_v: a full layer whose keys double as values, with the global key/value head count.
Result<Attention> attention_shape(const Gemma4TextConfig& config, LayerType type, bool k_eq_v);

}  // namespace tessel::models::gemma4
