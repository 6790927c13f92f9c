#pragma once
// A loaded model as the perplexity run sees it: its architecture name, its window layout and
// the logits of every position of a window.

#include <memory>
#include <string_view>
#include <vector>

#include "tessel/models/arch/architecture.h"
#include "tessel/models/ppl/ppl.h"

namespace tessel::models::arch {

// Borrows the model, which must outlive the result. Families without an all-position forward
// report PplFamily::Unsupported.
std::unique_ptr<PplModel> ppl_model_of(const Architecture& model);

// The architecture strings of the families the perplexity scorer supports, in family order.
std::vector<std::string_view> ppl_supported_archs();

}  // namespace tessel::models::arch
