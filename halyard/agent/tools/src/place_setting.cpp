/*
 * Applies one place setting to the provider and returns a sentence saying what happened, or a
 * service error. A value is checked before anything is stored, so a refused value changes nothing.
 * Settings that don't belong to a place are refused by name.
 */
#include "halyard/agent/tools/place_setting.h"

#include <string>
#include <utility>

#include "common/unicode_case.h"

namespace halyard {
namespace {

AgentResult<std::string> refuse(std::string text) { return common::fail(AgentError::service(std::move(text))); }

}  // namespace

AgentResult<std::string> applyPlaceSetting(AgentSetting setting, std::string_view value, PlaceProvider& place) {
  switch (setting) {
    case AgentSetting::location: {
      PlaceSharing sharing;
      // The word and the stored value differ for "typed", which becomes PlaceSharing::home.
      // Matching is exact, so "Device" is refused.
      if (value == "off") sharing = PlaceSharing::off;
      else if (value == "typed") sharing = PlaceSharing::home;
      else if (value == "device") sharing = PlaceSharing::device;
      else return refuse("location must be off, typed, or device");
      place.setSharing(sharing);
      // The choice is stored first, so a blocked system still counts as success, with a reply that
      // names the permission to give.
      if (sharing == PlaceSharing::device && place.isBlocked()) {
        return std::string(
            "Location sharing is set to use this device, but the system is currently blocking location for Bramble — "
            "it has to be allowed in Settings › Privacy › Location Services.");
      }
      if (sharing == PlaceSharing::device) {
        return std::string(
            "Location sharing is now set to use this device. If a permission prompt appears, it needs an answer "
            "before this works.");
      }
      return "Location sharing is now " + std::string(sharing == PlaceSharing::off ? "off" : "set to the typed area") + ".";
    }
    case AgentSetting::homeArea: {
      const std::string text(common::trim_unicode_whitespace(value));
      if (text.empty()) return refuse("home area can't be empty");
      place.setHomeArea(text);
      // Naming an area while sharing is off also turns on home sharing. Device sharing is left
      // alone, so " Leith " then gives just "Home area set to Leith."
      if (place.settings().sharing == PlaceSharing::off) {
        place.setSharing(PlaceSharing::home);
        return "Home area set to " + text + ", and location sharing turned on to use it.";
      }
      return "Home area set to " + text + ".";
    }
    case AgentSetting::locationPrecision: {
      PlaceDetail detail;
      if (value == "neighbourhood") detail = PlaceDetail::neighbourhood;
      else if (value == "city") detail = PlaceDetail::city;
      else return refuse("precision must be neighbourhood or city");
      place.setDetail(detail);
      return "Location precision is now " + std::string(rawValue(detail)) + ".";
    }
    case AgentSetting::webSearch:
    case AgentSetting::documents:
    case AgentSetting::messages:
    case AgentSetting::messageAttachments:
      return refuse(std::string(label(setting)) + " isn't a per-device setting");
  }
  // Reached only if setting holds a value that is none of the enumerators above.
  return refuse(std::string(label(setting)) + " isn't a per-device setting");
}

}  // namespace halyard
