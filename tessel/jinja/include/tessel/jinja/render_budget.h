#pragma once
// What one render may spend. Python's jinja2 sets no bound, but a chat template comes with a
// downloaded model folder and renders inside the server: a template that loops without end or
// builds gigabytes must fail with an error instead of stalling the server or exhausting memory.
//
// Work is counted in units that track time more than size: a byte built or printed is 1, an
// element visited by a list operation 32, an evaluation step or an item printed 128 and a loop
// iteration 1024 (each builds the loop variable's record). A render may spend kRenderWorkLimit units, about a second
// of work; chat templates over long conversations spend well under 1% of it.

#include <cstddef>
#include <cstdint>

#include "tessel/jinja/value.h"

namespace tessel::jinja {

inline constexpr uint64_t kRenderWorkLimit = uint64_t{1} << 29;
inline constexpr uint64_t kStepUnits = 128;
inline constexpr uint64_t kIterationUnits = 1024;
inline constexpr uint64_t kElementUnits = 32;
// Largest string or list (in bytes) that one repetition ("ab" * n) may build.
inline constexpr size_t kMaxBuiltBytes = size_t{1} << 26;

// The budget of the render running on this thread, installed for the guard's lifetime. Outside
// a render spending is free and never runs out.
class RenderBudget {
 public:
  RenderBudget();
  ~RenderBudget();
  RenderBudget(const RenderBudget&) = delete;
  RenderBudget& operator=(const RenderBudget&) = delete;

  static void spend(uint64_t units);
  static bool exhausted();
  // Fails once the budget is spent.
  static JResult<void> check();
  // Spends, then checks: for loops inside one operation.
  static JResult<void> spend_checked(uint64_t units) {
    spend(units);
    return check();
  }

 private:
  uint64_t spent_ = 0;
  RenderBudget* outer_ = nullptr;
};

}  // namespace tessel::jinja
