#pragma once
// The place section of the Sources tab: the sharing choices, which rows show for the current
// place settings, and the footer that explains the choice.

#include <array>
#include <string>
#include <string_view>

#include "halyard/tools/place/place_settings.h"

namespace halyard::place_section {

inline constexpr std::string_view kHeader = "Where You Are";
inline constexpr std::string_view kSharingPicker = "Bramble knows where you are";
inline constexpr std::string_view kHomeArea = "Home area";
inline constexpr std::string_view kHomeAreaPrompt = "Hackney, London";
inline constexpr std::string_view kPrecisionPicker = "Precision";
inline constexpr std::string_view kBlocked =
    "Location isn't available to Bramble on this computer. Until it is, the area you typed is used instead.";

struct SharingOption {
  std::string_view text;
  PlaceSharing sharing;
};
inline constexpr std::array<SharingOption, 3> kSharingOptions{{
    {"Never", PlaceSharing::off},
    {"From the area I type", PlaceSharing::home},
    {"From this device", PlaceSharing::device},
}};
inline constexpr std::array kDetailOptions{PlaceDetail::neighbourhood, PlaceDetail::city};

struct Layout {
  bool homeArea = false;
  bool precision = false;
  bool blockedLabel = false;
  std::string footer;

  bool operator==(const Layout&) const = default;
};
// `blocked`: the location authorisation is denied or restricted.
Layout layout(const PlaceSettings& settings, bool blocked);

std::string footer(PlaceSharing sharing, PlaceDetail detail);

}  // namespace halyard::place_section
