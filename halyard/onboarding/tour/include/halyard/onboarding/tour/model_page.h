#pragma once
// The model step: how big the download is (the repository's listing once the hub has answered)
// and how long it takes (at 50 Mbit/s before it starts, at the measured rate while it runs), a
// served model offered when the hub refuses the catalogue's, a status card for
// the model manager's state, and exactly the buttons that state allows. Byte counts read as the
// app's file sizes do ("562.5 MB"). The page only reads the
// published state and calls the manager's operations; the download runs in the manager.

#include <cstdint>
#include <string>
#include <vector>

#include "halyard/base/catalog/model_catalog.h"
#include "halyard/helpers/model_manager/model_state.h"
#include "halyard/onboarding/tour/onboarding_controller.h"
#include "halyard/onboarding/tour/tour_model.h"
#include "halyard/onboarding/tour/tour_pages.h"

namespace halyard {

struct ModelPage {
  // The count the texts speak of: the manager's total once it knows one, else the catalogue's
  // size for this machine; nothing when the machine is unsupported.
  static std::optional<int64_t> downloadBytes(const ModelState& state, const ModelSupport& support);
  // "562.5 MB", or "several GB" without a recommendation.
  static std::string sizeText(const ModelState& state, const ModelSupport& support);
  // Whole minutes at 50 Mbit/s, halves up, in integers so that exact boundaries stay exact.
  static int64_t downloadMinutes(int64_t bytes);
  // Before the download: "" under 2 minutes or without a recommendation, the hour sentence over
  // 59, else " Typically around N minutes.". While it runs: the time left at the measured rate
  // (timeLeftText); paused, or before a rate is known: "".
  static std::string etaText(const ModelState& state, const ModelSupport& support);
  // " About 12 minutes left.", " Less than a minute left.", " About 1 hour 5 minutes left.";
  // "" without a rate.
  static std::string timeLeftText(const DownloadProgress& progress);
  static std::string subtitle(const ModelState& state, const ModelSupport& support);

  // What the status card shows.
  struct Card {
    enum class Kind { none, text, warning, progress, working, done };
    Kind kind = Kind::none;
    std::string symbol;       // warning and done
    std::string headline;     // text, warning, working, done
    std::string detail;       // text, warning, and the progress card's last line
    double fraction = 0;      // progress: 0 to 1
    std::string counts;       // progress while downloading: "1.2 GB of 5 GB"
    std::string rate;         // progress while downloading, at 1 byte/s or more: "3.1 MB/s"

    bool operator==(const Card&) const = default;
  };
  static Card card(const ModelState& state);

  static std::vector<TourButton> buttons(const ModelState& state, TourModel& model, OnboardingController& controller);
};

}  // namespace halyard
