/*
 * Turns the place settings into three separate string entries and back. The strings that rawValue
 * gives are the ones load compares with, so both have to change together, or a saved choice reads
 * back as its default.
 */
#include "halyard/tools/place/place_settings.h"

namespace halyard {

std::string_view rawValue(PlaceSharing sharing) {
  switch (sharing) {
    case PlaceSharing::off: return "off";
    case PlaceSharing::home: return "home";
    case PlaceSharing::device: return "device";
  }
  // Reached only by a value outside the enumerators; gives the same choice as load does for
  // unknown text.
  return "off";
}

std::string_view rawValue(PlaceDetail detail) {
  switch (detail) {
    case PlaceDetail::neighbourhood: return "neighbourhood";
    case PlaceDetail::city: return "city";
  }
  return "neighbourhood";
}

std::string_view label(PlaceDetail detail) {
  switch (detail) {
    case PlaceDetail::neighbourhood: return "Neighbourhood";
    case PlaceDetail::city: return "City";
  }
  return "Neighbourhood";
}

PlaceSettings PlaceSettings::load(const Defaults& defaults) {
  PlaceSettings settings;
  // A missing key gives an empty optional, which equals neither string, so the default stays.
  const auto sharing = defaults.string(defaults_keys::placeSharing);
  if (sharing == "device") settings.sharing = PlaceSharing::device;
  else if (sharing == "home") settings.sharing = PlaceSharing::home;
  settings.homeArea = defaults.string(defaults_keys::placeHomeArea).value_or("");
  if (defaults.string(defaults_keys::placeDetail) == "city") settings.detail = PlaceDetail::city;
  return settings;
}

void PlaceSettings::save(Defaults& defaults) const {
  defaults.setString(defaults_keys::placeSharing, rawValue(sharing));
  defaults.setString(defaults_keys::placeHomeArea, homeArea);
  defaults.setString(defaults_keys::placeDetail, rawValue(detail));
}

}  // namespace halyard
