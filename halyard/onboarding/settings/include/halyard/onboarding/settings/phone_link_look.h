#pragma once
// What the toolbar's phone-link indicator and the work banner over the chat say for each state
// of the phone link: the indicator's form, label, tooltip and spoken text, and whether the
// banner shows and its lines. The phone's name falls back to "Your phone" where it leads a text
// and to "your phone" elsewhere.

#include <optional>
#include <string>
#include <string_view>

#include "halyard/base/foundation/clock.h"
#include "halyard/phonelink/monitor/phone_link_monitor.h"

namespace halyard {

struct IndicatorLook {
  enum class Form {
    labelled,      // symbol and title in the secondary style (unpaired, idle)
    connectedDot,  // the phone and a green dot
    working,       // the sprite and a caption on a tinted capsule
  };
  Form form = Form::labelled;
  std::string symbol;  // labelled and connectedDot
  std::string title;   // labelled and working
  bool writing = false;
  std::string tooltip;
  std::string accessibility;

  bool operator==(const IndicatorLook&) const = default;
};

struct BannerLook {
  bool visible = false;
  bool writing = false;
  std::string title;
  std::string_view detail;

  bool operator==(const BannerLook&) const = default;
};

inline constexpr std::string_view kBannerDetail = "The model is running on this computer; your phone is just the screen.";

IndicatorLook indicatorLook(const PhoneLinkMonitor::State& state, const std::optional<std::string>& deviceName,
                            const std::optional<Clock::WallTime>& lastSeen, Clock::WallTime now);
BannerLook bannerLook(const PhoneLinkMonitor::State& state, const std::optional<std::string>& deviceName);

}  // namespace halyard
