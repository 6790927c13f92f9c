/*
 * Supplies the fixed texts of the tour's pages and the buttons shared between them. Headers,
 * labels and the back button are looked up from the step alone, apart from wording that mentions
 * messages, which depends on whether a message engine exists. Buttons hold a reference to the
 * controller and call it when pressed, so the controller decides which step follows.
 */
#include "halyard/onboarding/tour/tour_pages.h"

#include <array>

namespace halyard {
// The controller is captured by reference and must outlive the button. The button is both default
// and enabled, so defaultButton can pick it.
TourButton advanceButton(OnboardingController& controller, std::string title) {
  return {std::move(title), ButtonStyle::prominent, true, true, [&controller] { controller.advance(); }};
}

// Returns the first button that is default and enabled, or null if there is none. The pointer
// refers into the given vector, so it must not be used after that vector is changed or destroyed.
const TourButton* defaultButton(const std::vector<TourButton>& buttons) {
  for (const auto& button : buttons)
    if (button.isDefault && button.enabled) return &button;
  return nullptr;
}

PageHeader pageHeader(OnboardingStep step, bool hasMessageEngine) {
  // The rows are indexed by the enum's value, so they must stay in its order; unlike the step
  // table, nothing checks this at compile time. The model row has an empty subtitle because that
  // text depends on the model state and comes from ModelPage::subtitle.
  static const std::array<PageHeader, 7> headers{{
      {"BrambleHero", "house.fill", "Bramble",
       "A helper that lives on this computer. Ask about your own life — the documents in your Documents folder and "
       "your Messages history — and nothing you say leaves the house."},
      {"BrambleAvatarPrivacy", "lock.shield", "Private by Construction",
       "Four things worth knowing before anything is set up."},
      {"BrambleAvatarMoveIn", "brain", "Bramble Moves In", ""},
      {"BrambleAvatarDocuments", "doc.text.magnifyingglass", "Your Documents",
       "Bramble reads the documents in your Documents folder so you can ask things like \u201Cwhat's our boiler "
       "model?\u201D or \u201Cfind the vet's invoice from March.\u201D"},
      {"BrambleAvatarMessages", "bubble.left.and.bubble.right", "Your Messages",
       "Half of family life happens in Messages — plans, addresses, who said what when. Include them so the "
       "assistant can answer from there too."},
      {"BrambleAvatarLibrary", "books.vertical", "Reading Your Library",
       "Bramble is learning the house — reading what you chose to include, newest first, so recent things are "
       "answerable right away. A big library can take a few hours the first time; it keeps working quietly in the "
       "background, and steps aside whenever you ask a question."},
      {"BrambleAvatarReady", "checkmark.circle.fill", "You're Set", "Try one of these, or ask anything."},
  }};
  // A copy, since the table is shared by all calls and the subtitle may be replaced below.
  PageHeader header = headers[static_cast<size_t>(step)];
  // Without a message engine there is no message history to speak of.
  if (step == OnboardingStep::welcome && !hasMessageEngine) {
    header.subtitle = "A helper that lives on this computer. Ask about your own life — the documents in your "
                      "Documents folder — and nothing you say leaves the house.";
  }
  return header;
}

bool showsBackButton(OnboardingStep step) { return stepRow(step).backAllowed; }

// The number is the step's place in the full table. Without a message engine the controller passes
// over messages, so the label goes from "Step 4 of 7" to "Step 6 of 7".
std::string progressLabel(OnboardingStep step) {
  return "Step " + std::to_string(stepPosition(step)) + " of " + std::to_string(stepCount());
}

// The counterpart to the model card, which is left at its defaults for this state.
std::optional<std::string> unsupportedReason(const ModelState& state) {
  if (const auto* unsupported = std::get_if<model_state::UnsupportedHardware>(&state)) return unsupported->reason;
  return std::nullopt;
}

std::vector<TourButton> welcomeButtons(OnboardingController& controller) {
  return {advanceButton(controller, "Get Started")};
}

// Only the web search row varies: it mentions messages just when an engine can read them.
std::vector<FactRow> howItWorksFacts(bool hasMessageEngine) {
  std::vector<FactRow> facts{
      {"internaldrive", "Your files stay put.",
       "Bramble builds its index on this computer. Nothing is uploaded, and there is no account to create."},
      {"cpu", "Bramble lives on your computer.",
       "It's a language model that downloads once and then runs here. Your questions are answered on this computer, not "
       "in somebody's data centre."},
      {"globe", "Unless you send him out.",
       std::string("For what your files can't answer — opening hours, prices, the news — Bramble can search the web. "
                   "Only the search words leave; your documents") +
           (hasMessageEngine ? " and messages never do" : " never do") +
           ". Switch it off in Settings and he stays indoors."},
      {"switch.2", "You choose what it sees.",
       "Every source is a switch you're about to set — and you can change your mind any time in Settings."},
  };
  return facts;
}

std::vector<TourButton> howItWorksButtons(OnboardingController& controller) {
  return {advanceButton(controller, "Continue")};
}

}  // namespace halyard
