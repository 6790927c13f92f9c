#include "halyard/base/settings/settings_control.h"

#include <array>
#include <mutex>
#include <utility>

#include "common/unicode_case.h"
#include "halyard/base/settings/settings_store.h"

namespace halyard {
namespace {

struct Synonym {
  std::string_view word;
  std::string_view canonical;
};

constexpr std::array<Synonym, 17> kSynonyms{{
    {"true", "on"},          {"yes", "on"},        {"enable", "on"},        {"enabled", "on"},     {"1", "on"},
    {"false", "off"},        {"no", "off"},        {"disable", "off"},      {"disabled", "off"},   {"0", "off"},
    {"neighborhood", "neighbourhood"},
    {"home", "typed"},       {"typed area", "typed"}, {"manual", "typed"},
    {"this device", "device"}, {"gps", "device"},  {"automatic", "device"},
}};

std::mutex& handlerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<SettingsControl::Handler>& installedHandler() {
  static std::optional<SettingsControl::Handler> handler;
  return handler;
}

AgentResult<std::string> refuse(std::string text) { return common::fail(AgentError::service(std::move(text))); }

}  // namespace

std::string SettingsControl::normalize(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string lowered = common::utf8_to_lower(value);
  for (const auto& synonym : kSynonyms)
    if (lowered == synonym.word) return std::string(synonym.canonical);
  return lowered;
}

AgentResult<std::string> SettingsControl::apply(AgentSetting setting, std::string_view value, PlaceProvider& place) {
  switch (setting) {
    case AgentSetting::location: {
      PlaceSharing sharing;
      if (value == "off") sharing = PlaceSharing::off;
      else if (value == "typed") sharing = PlaceSharing::home;
      else if (value == "device") sharing = PlaceSharing::device;
      else return refuse("location must be off, typed, or device");
      place.setSharing(sharing);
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
  return refuse(std::string(label(setting)) + " isn't a per-device setting");
}

void SettingsControl::installHandler(Handler handler) {
  std::lock_guard lock(handlerMutex());
  installedHandler() = std::move(handler);
}

std::optional<SettingsControl::Handler> SettingsControl::handler() {
  std::lock_guard lock(handlerMutex());
  return installedHandler();
}

void installSettingsHandler(SettingsStore& store, MainExecutor& main) {
  SettingsControl::installHandler([&store, &main](AgentSetting setting, std::string value, SettingsControl::Reply reply) {
    main.post([&store, setting, value = std::move(value), reply = std::move(reply)] { reply(store.apply(setting, value)); });
  });
}

}  // namespace halyard
