/*
 * Builds the tour's widgets over the app's objects and routes what happens in them back: the
 * indexing step's start request goes to a worker, and the user's way out goes to the app, which
 * decides whether the composer gets the keyboard.
 */
#include "halyard/app/tour/app_tour.h"

#include "halyard/onboarding/access_views/messages_access_views.h"

namespace halyard {

// `effects_` is built from `services_`, not from the moved-from argument, so `services_` must stay
// declared first.
AppTour::AppTour(Services services)
    : services_(std::move(services)),
      effects_(services_.permissions, services_.index, [this] { startHelpersOnWorker(); }, services_.messageEngine) {}

void AppTour::startHelpersOnWorker() {
  // Starting the helpers waits for their endpoints; the tour moves on meanwhile.
  services_.workers.run([start = services_.startHelpers](const common::CancelFlag&) {
    // A copy of the function travels with the task, which therefore does not touch this object.
    if (start) start();
  });
}

std::function<void()> AppTour::openFolder() const {
  if (services_.openDatabaseFolder) return services_.openDatabaseFolder;
  return [&paths = services_.paths] { openMessagesDatabaseFolder(paths); };
}

QWidget* AppTour::makeHost(QWidget* parent) {
  TourViewServices views{services_.model, services_.settings, services_.permissions, services_.index,
                         services_.paths, {},                  openFolder(),          {},
                         services_.hotKey};
  HalyardApp& app = services_.app;
  EventBus& bus = services_.bus;
  return new OnboardingHost(OnboardingHost::Services{services_.defaults, bus, effects_, std::move(views)},
                            app.replayingTour,
                            [&app, &bus](std::optional<std::string> suggestion) {
                              if (app.finishTour(suggestion)) bus.post(notifications::focusComposer);
                            },
                            parent);
}

QWidget* AppTour::makeBanner(QWidget* parent) {
  return new MessagesAccessBanner(services_.permissions, openFolder(), parent);
}

}  // namespace halyard
