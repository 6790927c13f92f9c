#include "halyard/onboarding/tour/onboarding_controller.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace halyard {
namespace {

constexpr std::string_view kSelfTestPrefix = "--selftest";
constexpr std::string_view kForceTour = "--onboarding";

bool existsQuietly(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace

bool OnboardingController::needsOnboarding(std::span<const std::string> arguments, Defaults& defaults,
                                           const AppPaths& paths) {
  if (std::ranges::any_of(arguments, [](const std::string& a) { return a.starts_with(kSelfTestPrefix); })) return false;
  if (std::ranges::any_of(arguments, [](const std::string& a) { return a == kForceTour; })) return true;
  if (defaults.integer(defaults_keys::onboardingCompletedVersion).value_or(0) > 0) return false;
  // A tour begun (it records the farthest step it reached) and quit halfway is not done, though
  // the helper manager has written config.json by then: it goes on where it was left.
  if (defaults.string(defaults_keys::onboardingFarthestStep)) return true;
  // Files of an earlier version without a recorded tour count as done.
  if (existsQuietly(paths.configFile()) || existsQuietly(paths.settingsFile())) {
    defaults.setInteger(defaults_keys::onboardingCompletedVersion, 1);
    return false;
  }
  return true;
}

OnboardingController::OnboardingController(Services services, bool replay)
    : services_(services), replay_(replay) {
  if (!replay_) {
    const auto stored = services_.defaults.string(defaults_keys::onboardingFarthestStep);
    if (stored) step_ = stepFromRaw(*stored).value_or(Step::welcome);
  }
  activate(step_);
}

void OnboardingController::go(Step step, bool record) {
  step_ = step;
  Q_EMIT stepChanged();
  if (replay_) return;
  if (record) services_.defaults.setString(defaults_keys::onboardingFarthestStep, rawValue(step));
  activate(step);
}

void OnboardingController::advance() {
  if (step_ == Step::ready) return;
  auto next = static_cast<Step>(static_cast<int>(step_) + 1);
  if (next == Step::messages && !services_.effects.hasMessageEngine()) next = Step::indexing;
  go(next, true);
}

void OnboardingController::goBack() {
  if (!stepRow(step_).backAllowed) return;
  auto previous = static_cast<Step>(static_cast<int>(step_) - 1);
  if (previous == Step::messages && !services_.effects.hasMessageEngine()) previous = Step::documents;
  go(previous, false);
}

void OnboardingController::activate(Step step) {
  if (replay_) return;
  switch (step) {
    case Step::messages:
      services_.effects.refreshMessagesAccess();
      break;
    case Step::indexing:
      // The sources chosen before are applied by the settings store as they change, so a
      // helper started once needs no second start after a way back and forth.
      if (indexingStarted_) break;
      indexingStarted_ = true;
      services_.effects.startIndexPolling();
      services_.effects.startHelpers();
      break;
    case Step::welcome:
    case Step::howItWorks:
    case Step::model:
    case Step::documents:
    case Step::ready:
      break;
  }
}

void OnboardingController::recordCompletion() {
  if (replay_) return;
  services_.defaults.setInteger(defaults_keys::onboardingCompletedVersion, 1);
  services_.bus.post(notifications::settingsChanged);
}

void OnboardingController::finish() {
  recordCompletion();
  onComplete();
}

void OnboardingController::finishWithQuestion(const std::string& question) {
  recordCompletion();
  onSuggestion(question);
}

}  // namespace halyard
