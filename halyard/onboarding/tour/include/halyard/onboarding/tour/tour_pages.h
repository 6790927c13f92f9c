#pragma once
// The page models of the tour: each step's header, its buttons (which exist, which Return
// presses, which are enabled, what each does) and the frame around them, as plain values the
// views draw and tests read without a window. The welcome, how-it-works and unsupported pages
// are here; the model, sources and closing steps have headers of their own beside them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "halyard/helpers/model_manager/model_state.h"
#include "halyard/onboarding/tour/onboarding_controller.h"

namespace halyard {

enum class ButtonStyle { standard, prominent };

struct TourButton {
  std::string title;
  ButtonStyle style = ButtonStyle::prominent;
  bool isDefault = false;  // Return presses it
  bool enabled = true;
  std::function<void()> press;
};

// A prominent default button that moves the tour one step on.
TourButton advanceButton(OnboardingController& controller, std::string title);

// The enabled default button, which Return presses; nothing when there is none.
const TourButton* defaultButton(const std::vector<TourButton>& buttons);

struct PageHeader {
  std::string heroImage;  // an image asset's name
  std::string symbol;     // the symbol drawn where no hero image is found
  std::string title;
  std::string subtitle;   // empty where the page builds it from data (the model step)
};

// One row per step.
// The header of a step; the welcome speaks of the Messages history only where a message engine
// reads it.
PageHeader pageHeader(OnboardingStep step, bool hasMessageEngine = true);

// The footer's Back button exists on the steps one can go back from.
bool showsBackButton(OnboardingStep step);
// The progress dots' label: "Step 1 of 7".
std::string progressLabel(OnboardingStep step);

// The model manager's reason while this machine cannot run the model: the whole tour then
// gives way to the unsupported page, whatever the step.
std::optional<std::string> unsupportedReason(const ModelState& state);

struct FactRow {
  std::string symbol;
  std::string title;
  std::string detail;
};

std::vector<TourButton> welcomeButtons(OnboardingController& controller);
std::vector<FactRow> howItWorksFacts(bool hasMessageEngine = true);
std::vector<TourButton> howItWorksButtons(OnboardingController& controller);

struct UnsupportedPage {
  static constexpr const char* kSymbol = "desktopcomputer.trianglebadge.exclamationmark";
  static constexpr const char* kTitle = "This computer Can't Run Bramble";
  static constexpr const char* kQuit = "Quit Bramble";
};

}  // namespace halyard
