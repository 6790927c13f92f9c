#pragma once
// The seven steps of the first-run tour in their fixed order, which defines next and previous,
// the progress dots and the "Step n of 7" label. A step's raw value is its own name; it is what
// "onboarding.farthestStep" stores.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace halyard {

enum class OnboardingStep { welcome, howItWorks, model, documents, messages, indexing, ready };

struct OnboardingStepRow {
  OnboardingStep step;
  std::string_view raw;
  // From welcome there is nowhere to go back to.
  bool backAllowed;
};

inline constexpr std::array<OnboardingStepRow, 7> kOnboardingSteps{{
    {OnboardingStep::welcome, "welcome", false},
    {OnboardingStep::howItWorks, "howItWorks", true},
    {OnboardingStep::model, "model", true},
    {OnboardingStep::documents, "documents", true},
    {OnboardingStep::messages, "messages", true},
    {OnboardingStep::indexing, "indexing", true},
    {OnboardingStep::ready, "ready", true},
}};

constexpr bool stepTableFollowsTheEnum() {
  for (size_t i = 0; i < kOnboardingSteps.size(); ++i)
    if (static_cast<size_t>(kOnboardingSteps[i].step) != i) return false;
  return true;
}
static_assert(stepTableFollowsTheEnum(), "one row per step, in the enum's order");

constexpr const OnboardingStepRow& stepRow(OnboardingStep step) { return kOnboardingSteps[static_cast<size_t>(step)]; }
constexpr std::string_view rawValue(OnboardingStep step) { return stepRow(step).raw; }
// 1 to 7.
constexpr int stepPosition(OnboardingStep step) { return static_cast<int>(step) + 1; }
constexpr int stepCount() { return static_cast<int>(kOnboardingSteps.size()); }

// Exactly one of the seven raw values (case-sensitive, untrimmed); nothing for anything else.
std::optional<OnboardingStep> stepFromRaw(std::string_view raw);

}  // namespace halyard
