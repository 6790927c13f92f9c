#pragma once
// The state of the first-run tour: whether it is shown at this launch, the step on screen, the
// moves between steps, the progress kept in the user defaults, and the work each step sets
// going when the user reaches it. A replay (the user asked to see the tour again) walks the same
// steps but writes nothing, starts nothing and posts nothing. Lives on the main thread;
// stepChanged() follows every assignment of the step.

#include <functional>
#include <span>
#include <string>

#include <QObject>

#include "halyard/base/foundation/app_paths.h"
#include "halyard/base/foundation/defaults.h"
#include "halyard/base/foundation/event_bus.h"
#include "halyard/onboarding/tour/tour_step.h"

namespace halyard {

// What reaching a step starts, outside a replay. Each returns at once.
class TourEffects {
 public:
  virtual ~TourEffects() = default;
  // The messages step: check again whether the message database can be read.
  virtual void refreshMessagesAccess() = 0;
  // The indexing step: the index status polling, then the helper processes (off the main
  // thread, neither kept nor awaited).
  virtual void startIndexPolling() = 0;
  virtual void startHelpers() = 0;
  // Whether this computer has the message engine (courier); without it the messages step is
  // passed over.
  virtual bool hasMessageEngine() const { return true; }
};

class OnboardingController final : public QObject {
  Q_OBJECT

 public:
  using Step = OnboardingStep;

  struct Services {
    Defaults& defaults;
    EventBus& bus;
    TourEffects& effects;
  };

  // Whether the tour is shown at this launch, from the process's whole argument list (program
  // first). A self-test switch hides it, "--onboarding" forces it, a stored completion hides it,
  // and so does the app's config.json or settings.json, which then stores the completion.
  static bool needsOnboarding(std::span<const std::string> arguments, Defaults& defaults, const AppPaths& paths);

  // Opens at welcome in a replay, else at the stored farthest step; that step's work starts now.
  OnboardingController(Services services, bool replay);

  Step step() const { return step_; }
  bool replay() const { return replay_; }
  // This computer has the message engine (the effects' answer).
  bool hasMessageEngine() const { return services_.effects.hasMessageEngine(); }

  // Shows a step; a recorded move (a forward one) is remembered outside a replay.
  void go(Step step, bool record);
  // Forward one step (two from documents without a message engine); nothing on the last.
  void advance();
  // Back one step (to documents from indexing without a message engine); nothing from welcome.
  void goBack();
  // The step's work, without moving or recording anything; nothing in a replay. The indexing
  // step's work (index polling, the helpers) starts once per tour, however often it is reached.
  void activate(Step step);

  // Leaving the tour from its last step, plainly or through a picked question. Outside a replay
  // the completion is stored and "SettingsStore.changed" posted, so that the app's parts
  // re-read the sources chosen on the way; then the host's callback runs.
  void finish();
  void finishWithQuestion(const std::string& question);

  // Set by the host before the user can act.
  std::function<void()> onComplete = [] {};
  std::function<void(const std::string&)> onSuggestion = [](const std::string&) {};

 Q_SIGNALS:
  void stepChanged();

 private:
  void recordCompletion();

  Services services_;
  bool replay_;
  Step step_ = Step::welcome;
  bool indexingStarted_ = false;
};

}  // namespace halyard
