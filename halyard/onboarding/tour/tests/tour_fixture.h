/*
 * Gives each test its own home, defaults file and event bus, and builds controllers on them.
 * Effects and model operations go into string logs, so a test can compare what was asked for and
 * in which order. A bus subscription counts the settings-changed posts. Test classes inherit the
 * fixture beside ::testing::Test, so its state is fresh for each test but shared by the rows of a
 * table inside one.
 */
#pragma once
// What the tour's tests share: a temporary home with the app's defaults file, and step effects
// that only record what they were asked to start.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "halyard/base/foundation/defaults.h"
#include "halyard/base/foundation/event_bus.h"
#include "halyard/onboarding/tour/onboarding_controller.h"
#include "halyard/onboarding/tour/tour_model.h"
#include "testkit/halyard/halyard_home.h"

namespace halyard {

// Calls are appended as short words in call order. `messageEngine` is the answer given to the
// controller and can be set at any time; with false the messages step is left out of the path.
struct RecordedEffects final : TourEffects {
  void refreshMessagesAccess() override { log.push_back("refresh"); }
  void startIndexPolling() override { log.push_back("index"); }
  void startHelpers() override { log.push_back("helpers"); }
  bool hasMessageEngine() const override { return messageEngine; }
  bool messageEngine = true;
  int count(const std::string& what) const { return static_cast<int>(std::count(log.begin(), log.end(), what)); }
  std::vector<std::string> log;
};

// A model manager whose state the test sets; the operations are recorded.
class FakeTourModel final : public TourModel {
 public:
  const ModelState& state() const override { return state_; }
  ModelSupport recommendation() const override { return support; }
  void download() override { calls.push_back("download"); }
  void pause() override { calls.push_back("pause"); }
  void resume() override { calls.push_back("resume"); }
  void retry() override { calls.push_back("retry"); }

  void setState(ModelState state) {
    // The state is replaced before the signal goes out, so a listener that reads state() in
    // response finds the new one.
    state_ = std::move(state);
    Q_EMIT changed();
  }

  ModelSupport support{ModelCatalogEntry{"quick", "", "", 5'000'000'000, "Quick", ""}, ""};
  std::vector<std::string> calls;

 private:
  ModelState state_ = model_state::CheckingHardware{};
};

class TourFixture {
 protected:
  // The handler writes to `posted_` through `this`, so the fixture must stay in place while
  // subscribed.
  TourFixture() {
    settingsPosts_ = bus_.subscribe(std::string(notifications::settingsChanged), [this](const QVariantMap&) { ++posted_; });
  }

  // The controller opens at the step stored at this moment, so a test that wants another page
  // writes onboardingFarthestStep first. It works on the fixture's members and must not outlive
  // them.
  std::unique_ptr<OnboardingController> makeController(bool replay = false) {
    return std::make_unique<OnboardingController>(OnboardingController::Services{defaults_, bus_, effects_}, replay);
  }

  std::optional<std::string> farthest() const { return defaults_.string(defaults_keys::onboardingFarthestStep); }
  std::optional<int64_t> completed() const { return defaults_.integer(defaults_keys::onboardingCompletedVersion); }

  testkit::HalyardHome home_;
  // Needs home_ for its path, so it has to stay declared after it; members are built in order of
  // declaration.
  SettingsDefaults defaults_{home_.paths().defaultsFile()};
  EventBus bus_;
  RecordedEffects effects_;
  // Declared after bus_ and therefore destroyed before it.
  EventBus::Subscription settingsPosts_;
  int posted_ = 0;
};

}  // namespace halyard
