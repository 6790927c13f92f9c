/*
 * Builds the indicator and banner texts afresh from the monitor's state and the arguments, keeping
 * nothing between calls. Both functions word the working state alike, so a change to one tooltip
 * or title usually belongs in the other too.
 */
#include "halyard/onboarding/settings/phone_link_look.h"

#include "halyard/ui/display_format/display_format.h"

namespace halyard {

using Kind = PhoneLinkMonitor::State::Kind;

IndicatorLook indicatorLook(const PhoneLinkMonitor::State& state, const std::optional<std::string>& deviceName,
                            const std::optional<Clock::WallTime>& lastSeen, Clock::WallTime now) {
  // The name leads most tooltips and follows "from" or "for" in the rest.
  const std::string name = deviceName.value_or("your phone");
  // The fallback covers only a missing name; an empty one is used as it stands.
  const std::string lead = deviceName.value_or("Your phone");
  IndicatorLook look;
  // The braces below fill IndicatorLook by position, so reordering its fields would silently swap
  // texts.
  switch (state.kind) {
    case Kind::unpaired:
      look = {IndicatorLook::Form::labelled, "iphone.slash", "Pair phone", false,
              "No phone paired yet — click to pair one", "No phone paired. Open pairing."};
      break;
    case Kind::idle:
      // The last contact matters only while idle; without one, the tooltip says the phone has yet
      // to connect.
      look = {IndicatorLook::Form::labelled, "iphone", "Phone", false,
              lastSeen ? lead + " last asked something " + display_format::relativeTime(*lastSeen, now)
                       : lead + " is paired but hasn't connected to this computer yet",
              lead + " not connected. Open device settings."};
      break;
    case Kind::connected:
      look = {IndicatorLook::Form::connectedDot, "iphone", "", false, lead + " is connected",
              lead + " connected. Open device settings."};
      break;
    // With no name and writing false, the title is "Thinking for phone" and the tooltip starts
    // "Thinking about a question from your phone".
    case Kind::working:
      // The capsule always says phone: a long device name would crowd the toolbar.
      look = {IndicatorLook::Form::working, "", state.writing ? "Answering phone" : "Thinking for phone",
              state.writing,
              (state.writing ? "Writing an answer for " : "Thinking about a question from ") + name +
                  " — the model is running on this computer",
              "Answering " + name + ". Open device settings."};
      break;
  }
  return look;
}

BannerLook bannerLook(const PhoneLinkMonitor::State& state, const std::optional<std::string>& deviceName) {
  // The default BannerLook is invisible with empty texts.
  if (state.kind != Kind::working) return {};
  const std::string name = deviceName.value_or("your phone");
  // The detail is a view, so it must point at text that outlives the look, as this constant does.
  return {true, state.writing,
          (state.writing ? "Writing an answer for " : "Thinking about a question from ") + name, kBannerDetail};
}

}  // namespace halyard
