/*
 * Lets a worker thread read and change the place provider, which is touched here only in work
 * posted to the main executor. Each method blocks until its answer arrives, so the main thread has
 * to go on running posted work meanwhile.
 */
#include "halyard/agent/tools/place_access.h"

#include <future>

#include "halyard/agent/tools/place_setting.h"

namespace halyard {
namespace {

// Runs fn on the main thread and waits for the value it hands to its reply.
template <class T, class Fn>
T onMain(MainExecutor& main, Fn fn) {
  // The reply holds its own share of the promise, so it can still answer after the posted function
  // has returned.
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> answer = promise->get_future();
  main.post([promise, fn = std::move(fn)]() mutable { fn([promise](T value) { promise->set_value(std::move(value)); }); });
  return answer.get();
}

}  // namespace

std::optional<std::string> MainThreadPlaceAccess::currentPlace() {
  using Place = std::optional<std::string>;
  Place place = onMain<Place>(main_, [this](auto reply) { place_.currentPlace(std::move(reply)); });
  // An empty name counts as no place.
  if (place && place->empty()) return std::nullopt;
  return place;
}

PlaceSharing MainThreadPlaceAccess::sharing() {
  return onMain<PlaceSharing>(main_, [this](auto reply) { reply(place_.settings().sharing); });
}

AgentResult<std::string> MainThreadPlaceAccess::applySetting(AgentSetting setting, std::string value) {
  return onMain<AgentResult<std::string>>(main_, [this, setting, value = std::move(value)](auto reply) {
    reply(applyPlaceSetting(setting, value, place_));
  });
}

}  // namespace halyard
