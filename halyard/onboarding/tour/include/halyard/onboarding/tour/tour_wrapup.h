#pragma once
// The tour's last two steps: how far the indexers have got (and whether the model is still on
// its way), then up to three suggested questions and the button that finishes the tour.

#include <optional>
#include <string>
#include <vector>

#include "halyard/library/index_status/index_status.h"
#include "halyard/helpers/model_manager/model_state.h"
#include "halyard/onboarding/tour/onboarding_controller.h"
#include "halyard/onboarding/tour/tour_pages.h"

namespace halyard {

struct IndexingPage {
  // "12 documents · 200+ conversations so far" ("12 documents so far" while no conversation is
  // read, or with no message engine), or the starting sentence while both are 0.
  static std::string progressText(const IndexStatus& status, bool hasMessageEngine = true);
  // Truncated, so that 999 of 1000 bytes is 99, not 100; 0 without a total.
  static int downloadPercent(const DownloadProgress& progress);

  // The row under the progress line, by the model's state.
  enum class ModelRow { none, downloading, waking };
  static ModelRow modelRow(const ModelState& state);
  static std::string modelRowText(const ModelState& state);

  static std::vector<TourButton> buttons(OnboardingController& controller);
};

struct ReadyPage {
  // The first three questions drawn from what is indexed so far.
  static std::vector<std::string> suggestions(const IndexStatus& status);
  static std::vector<TourButton> buttons(OnboardingController& controller);

  struct Tip {
    std::string symbol;
    std::string text;
  };
  // `hotKey`: the shortcut that brings Bramble forward on this desktop, or nothing when none
  // could be set up (the window manager keeps it, or the session has no such grab).
  static std::vector<Tip> tips(const std::optional<std::string>& hotKey);
};

}  // namespace halyard
