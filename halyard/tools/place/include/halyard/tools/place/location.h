#pragma once
// The location service and reverse geocoder the place provider asks for the machine's place.
// Both are interfaces: this build has no location fix (no service answers, and authorisation
// reads as restricted) and no offline reverse geocoder, so UnavailableLocationSource and
// UnavailableGeocoder stand in; tests drive fakes.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halyard {

struct Location {
  double latitude = 0;
  double longitude = 0;
  std::chrono::system_clock::time_point timestamp;  // when the fix was taken (wall time)
};

enum class LocationAuthorization { notDetermined, restricted, denied, authorizedAlways, authorizedWhenInUse };

// One result of reverse geocoding; a part that is not known is absent.
struct Placemark {
  std::optional<std::string> subLocality;
  std::optional<std::string> locality;
  std::optional<std::string> administrativeArea;
  std::optional<std::string> country;
};

class LocationSource {
 public:
  // Called on the main thread.
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void didUpdateLocations(const std::vector<Location>& locations) = 0;
    virtual void didFail() = 0;
    virtual void didChangeAuthorization(LocationAuthorization authorization) = 0;
  };

  virtual ~LocationSource() = default;
  virtual void setListener(Listener* listener) = 0;  // nullptr: none
  virtual LocationAuthorization authorization() const = 0;
  // Asks the user to allow location while the app is in use (a prompt on systems that have one).
  virtual void requestWhenInUseAuthorization() = 0;
  // The last fix the service holds, if any.
  virtual std::optional<Location> lastLocation() const = 0;
  // Asks for one fix; the answer (or failure) comes through the listener, maybe never.
  virtual void requestLocation() = 0;
};

class Geocoder {
 public:
  virtual ~Geocoder() = default;
  // Calls done on the main thread with the placemarks found; none on an error.
  virtual void reverseGeocode(const Location& location, std::function<void(std::vector<Placemark>)> done) = 0;
};

class UnavailableLocationSource final : public LocationSource {
 public:
  void setListener(Listener*) override {}
  LocationAuthorization authorization() const override { return LocationAuthorization::restricted; }
  void requestWhenInUseAuthorization() override {}
  std::optional<Location> lastLocation() const override { return std::nullopt; }
  void requestLocation() override {}
};

class UnavailableGeocoder final : public Geocoder {
 public:
  void reverseGeocode(const Location&, std::function<void(std::vector<Placemark>)> done) override { done({}); }
};

}  // namespace halyard
