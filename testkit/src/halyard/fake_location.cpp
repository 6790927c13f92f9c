/*
 * Drives a location listener by hand: events go straight to it on the caller's thread and are
 * dropped when there is none, while the authorization is kept either way.
 */
#include "testkit/halyard/fake_location.h"

namespace testkit {

void FakeLocationSource::setAuthorization(halyard::LocationAuthorization authorization) {
  authorization_ = authorization;
  if (listener_) listener_->didChangeAuthorization(authorization);
}

void FakeLocationSource::deliver(const std::vector<halyard::Location>& locations) {
  if (listener_) listener_->didUpdateLocations(locations);
}

void FakeLocationSource::fail() {
  if (listener_) listener_->didFail();
}

}  // namespace testkit
