#pragma once
// A location service and a geocoder that answer when the test says so, and count what was
// asked of them.

#include <functional>
#include <optional>
#include <vector>

#include "halyard/tools/place/location.h"

namespace testkit {

class FakeLocationSource final : public halyard::LocationSource {
 public:
  void setListener(Listener* listener) override { listener_ = listener; }
  halyard::LocationAuthorization authorization() const override { return authorization_; }
  void requestWhenInUseAuthorization() override { ++authorizationRequests; }
  std::optional<halyard::Location> lastLocation() const override { return last; }
  void requestLocation() override { ++locationRequests; }

  // Changes the authorisation and tells the listener, as the system does.
  void setAuthorization(halyard::LocationAuthorization authorization);
  // Answers the pending requests.
  void deliver(const std::vector<halyard::Location>& locations);
  void fail();

  std::optional<halyard::Location> last;
  int authorizationRequests = 0;
  int locationRequests = 0;

 private:
  Listener* listener_ = nullptr;
  halyard::LocationAuthorization authorization_ = halyard::LocationAuthorization::notDetermined;
};

// Answers at once with `placemarks` (none: a failed lookup).
class FakeGeocoder final : public halyard::Geocoder {
 public:
  void reverseGeocode(const halyard::Location& location,
                      std::function<void(std::vector<halyard::Placemark>)> done) override {
    ++lookups;
    asked.push_back(location);
    done(placemarks);
  }

  std::vector<halyard::Placemark> placemarks;
  int lookups = 0;
  std::vector<halyard::Location> asked;
};

}  // namespace testkit
