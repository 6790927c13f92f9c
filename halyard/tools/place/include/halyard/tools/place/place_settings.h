#pragma once
// Whether and how the assistant may know roughly where the user is: nothing, a home area the
// user typed, or this machine's own location (falling back to the home area), at neighbourhood
// or city detail. Kept in the user defaults under "place.sharing", "place.homeArea" and
// "place.detail".

#include <string>
#include <string_view>

#include "halyard/base/foundation/defaults.h"

namespace halyard {

enum class PlaceSharing { off, home, device };
enum class PlaceDetail { neighbourhood, city };

std::string_view rawValue(PlaceSharing sharing);  // "off", "home", "device"
std::string_view rawValue(PlaceDetail detail);    // "neighbourhood", "city"
std::string_view label(PlaceDetail detail);       // "Neighbourhood", "City"

struct PlaceSettings {
  PlaceSharing sharing = PlaceSharing::off;
  std::string homeArea;  // as typed
  PlaceDetail detail = PlaceDetail::neighbourhood;

  bool operator==(const PlaceSettings&) const = default;

  // "device" and "home" (exactly) give those; anything else, or nothing, gives off. "city" gives
  // city, anything else neighbourhood. A missing home area is empty.
  static PlaceSettings load(const Defaults& defaults);
  void save(Defaults& defaults) const;
};

}  // namespace halyard
