/*
 * Checks the place section's rows and footer for combinations of sharing, detail and blocked
 * access, and the order of the menu options. The expected footers are written out in full, so a
 * change of wording has to be made here too.
 */
#include "halyard/onboarding/settings/place_section_model.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

using place_section::layout;

TEST(PlaceSectionModel, RowsAndFooterFollowSharingAndPrecision) {
  const std::string off =
      "Bramble won't know where you are, and questions like \"the best coffee near me\" will ask you which town you "
      "mean.";
  const std::string home =
      "Bramble uses the area you typed, and nothing on this device is measured or looked up. The area becomes part "
      "of a web search when — and only when — you ask about somewhere nearby.";
  // Takes the precision word in lower case, as it stands in the middle of the sentence; the menu
  // shows the same word capitalised.
  auto device = [](const std::string& precision) {
    return "This device works out roughly where it is and reduces it to a " + precision +
           " before Bramble sees it — never a street or an address. It becomes part of a web search only when you "
           "ask about somewhere nearby. If a position isn't available, the area you typed is used instead.";
  };
  struct Case {
    PlaceSharing sharing;
    PlaceDetail detail;
    bool blocked;
    place_section::Layout expected;
  };
  // The blocked flag is also set for off and home sharing, where it must change nothing, and the
  // detail level must not alter the footer for off. Only device sharing with a block turns on the
  // third flag.
  const Case cases[] = {
      {PlaceSharing::off, PlaceDetail::neighbourhood, false, {false, false, false, off}},
      {PlaceSharing::off, PlaceDetail::city, true, {false, false, false, off}},
      {PlaceSharing::home, PlaceDetail::neighbourhood, true, {true, false, false, home}},
      {PlaceSharing::device, PlaceDetail::neighbourhood, false, {true, true, false, device("neighbourhood")}},
      {PlaceSharing::device, PlaceDetail::city, false, {true, true, false, device("city")}},
      {PlaceSharing::device, PlaceDetail::city, true, {true, true, true, device("city")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.sharing)) + " " + std::string(rawValue(c.detail)) +
                 (c.blocked ? " blocked" : ""));
    EXPECT_EQ(layout({c.sharing, "Hackney", c.detail}, c.blocked), c.expected);
  }
}

// The size is asserted first because the lines below index into the list, which would be undefined
// on a shorter one.
TEST(PlaceSectionModel, OptionsInMenuOrder) {
  ASSERT_EQ(place_section::kSharingOptions.size(), 3u);
  EXPECT_EQ(place_section::kSharingOptions[0].sharing, PlaceSharing::off);
  EXPECT_EQ(place_section::kSharingOptions[1].text, "From the area I type");
  EXPECT_EQ(place_section::kSharingOptions[2].sharing, PlaceSharing::device);
  EXPECT_EQ(label(place_section::kDetailOptions[0]), "Neighbourhood");
  EXPECT_EQ(label(place_section::kDetailOptions[1]), "City");
}

}  // namespace
}  // namespace halyard
