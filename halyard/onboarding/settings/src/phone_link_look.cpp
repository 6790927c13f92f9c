#include "halyard/onboarding/settings/phone_link_look.h"

#include "halyard/ui/display_format/display_format.h"

namespace halyard {

using Kind = PhoneLinkMonitor::State::Kind;

IndicatorLook indicatorLook(const PhoneLinkMonitor::State& state, const std::optional<std::string>& deviceName,
                            const std::optional<Clock::WallTime>& lastSeen, Clock::WallTime now) {
  const std::string name = deviceName.value_or("iPhone");
  IndicatorLook look;
  switch (state.kind) {
    case Kind::unpaired:
      look = {IndicatorLook::Form::labelled, "iphone.slash", "Pair iPhone", false,
              "No iPhone paired yet — click to pair one", "No iPhone paired. Open pairing."};
      break;
    case Kind::idle:
      look = {IndicatorLook::Form::labelled, "iphone", "iPhone", false,
              lastSeen ? name + " last asked something " + display_format::relativeTime(*lastSeen, now)
                       : name + " is paired but hasn't connected to this computer yet",
              name + " not connected. Open device settings."};
      break;
    case Kind::connected:
      look = {IndicatorLook::Form::connectedDot, "iphone", "", false, name + " is connected",
              name + " connected. Open device settings."};
      break;
    case Kind::working:
      // The capsule always says iPhone: a long device name would crowd the toolbar.
      look = {IndicatorLook::Form::working, "", state.writing ? "Answering iPhone" : "Thinking for iPhone",
              state.writing,
              (state.writing ? "Writing an answer for " : "Thinking about a question from ") + name +
                  " — the model is running on this computer",
              "Answering " + name + ". Open device settings."};
      break;
  }
  return look;
}

BannerLook bannerLook(const PhoneLinkMonitor::State& state, const std::optional<std::string>& deviceName) {
  if (state.kind != Kind::working) return {};
  const std::string name = deviceName.value_or("your iPhone");
  return {true, state.writing,
          (state.writing ? "Writing an answer for " : "Thinking about a question from ") + name, kBannerDetail};
}

}  // namespace halyard
