/*
 * Compares the text with each row of the step table, without any normalising.
 */
#include "halyard/onboarding/tour/tour_step.h"

namespace halyard {

std::optional<OnboardingStep> stepFromRaw(std::string_view raw) {
  for (const auto& row : kOnboardingSteps)
    if (row.raw == raw) return row.step;
  return std::nullopt;
}

}  // namespace halyard
