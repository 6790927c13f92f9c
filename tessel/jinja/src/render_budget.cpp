/*
 * Keeps a per-thread stack of budgets: construction makes one current and destruction restores the
 * outer one, so they must end in reverse order; with none current, nothing is charged.
 */
#include "tessel/jinja/render_budget.h"

#include <string>

#include "tessel/jinja/environment.h"

namespace tessel::jinja {
namespace {
thread_local RenderBudget* current = nullptr;
}  // namespace

RenderBudget::RenderBudget() : outer_(current) { current = this; }
RenderBudget::~RenderBudget() { current = outer_; }

void RenderBudget::spend(uint64_t units) {
  if (current) current->spent_ += units;
}

// Spending exactly the limit still passes.
bool RenderBudget::exhausted() { return current && current->spent_ > kRenderWorkLimit; }

JResult<void> RenderBudget::check() {
  if (!exhausted()) return {};
  return common::fail(invalid_operation("the template does more work or builds more text than a render may (" +
                                        std::to_string(kRenderWorkLimit >> 20) + " Mi units)"));
}

}  // namespace tessel::jinja
