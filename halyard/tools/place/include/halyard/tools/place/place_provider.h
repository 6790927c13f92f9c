#pragma once
// The user's place for the assistant's prompt. Holds the place settings (saved to the user
// defaults by each setter), follows the location authorisation, and for device sharing gets one
// fix (a last fix under 300 s old, else a new one awaited at most 8 s), reverse-geocodes it to a
// short text such as "Shoreditch, London, England", and caches that text for 900 s. Whenever no
// device place comes, the typed home area stands in. Lives on the main thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>

#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/defaults.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/tools/place/location.h"
#include "halyard/tools/place/place_settings.h"

namespace halyard {

class PlaceProvider final : public QObject, private LocationSource::Listener {
  Q_OBJECT

 public:
  using PlaceCallback = std::function<void(std::optional<std::string>)>;

  static constexpr std::chrono::seconds kCacheLifetime{900};
  static constexpr std::chrono::seconds kLastFixMaxAge{300};
  static constexpr std::chrono::seconds kFixWait{8};

  // Reads the place settings from `defaults` once, here.
  PlaceProvider(Defaults& defaults, LocationSource& source, Geocoder& geocoder, Clock& clock, MainExecutor& main);
  ~PlaceProvider() override;

  const PlaceSettings& settings() const { return settings_; }
  LocationAuthorization authorization() const { return authorization_; }

  // Each setter stores its value, saves the settings and forgets the cached place. Choosing
  // device while authorisation is not yet determined asks for when-in-use authorisation.
  void setSharing(PlaceSharing sharing);
  void setHomeArea(std::string homeArea);
  void setDetail(PlaceDetail detail);

  // Authorisation is denied or restricted.
  bool isBlocked() const;

  // The place line for a turn (nothing when none is shared). `done` runs on the main thread,
  // possibly before this returns.
  void currentPlace(PlaceCallback done);
  // The place from the machine's location alone (nothing unless authorised always).
  void lookUpDevicePlace(PlaceCallback done);

  // Sub-locality (neighbourhood detail only), locality, then the administrative area (or the
  // country without one) unless it repeats a part; nothing with fewer than two parts.
  static std::optional<std::string> placeText(const Placemark& placemark, PlaceDetail detail);

 Q_SIGNALS:
  void settingsChanged();
  void authorizationChanged();

 private:
  void didUpdateLocations(const std::vector<Location>& locations) override;
  void didFail() override;
  void didChangeAuthorization(LocationAuthorization authorization) override;

  void store(PlaceSettings settings);
  void oneShotFix(std::function<void(std::optional<Location>)> done);
  void resumeWaits(const std::optional<Location>& location);

  Defaults& defaults_;
  LocationSource& source_;
  Geocoder& geocoder_;
  Clock& clock_;
  MainExecutor& main_;
  PlaceSettings settings_;
  LocationAuthorization authorization_;
  // The place text and when it was obtained, on the continuous clock, so that neither sleep nor
  // a change of the wall clock makes an old place look fresh.
  std::optional<std::pair<std::string, Clock::Duration>> cached_;
  uint64_t generation_ = 0;  // moves with every setter, so a lookup begun before one is not cached
  std::vector<std::function<void(std::optional<Location>)>> waiting_;
};

}  // namespace halyard
