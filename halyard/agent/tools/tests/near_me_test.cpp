/*
 * Checks nearMeRange and placeNearMe together on a table of queries: the range has to cut out the
 * expected phrase, and putting "Lund" in its place has to give the expected text.
 */
#include <gtest/gtest.h>

#include "halyard/agent/tools/near_me.h"

namespace halyard {
namespace {

TEST(NearMeTest, PhrasesAndTheirReplacement) {
  struct Case {
    std::string query;
    std::optional<std::string> phrase;  // the text of the range
    std::string withPlace;              // with the place "Lund"; the query itself without a phrase
  };
  // In the station rows the bare "near" is skipped, and in the last row the search goes on to
  // "near us". "nearest" fails at the word boundary, while two spaces in "near  me" still match.
  const std::vector<Case> cases{
      {"pizza near me", "near me", "pizza in Lund"},
      {"Pizza NEAR ME open now", "NEAR ME", "Pizza in Lund open now"},
      {"cafes nearby", "nearby", "cafes in Lund"},
      {"what's around here", "around here", "what's in Lund"},
      {"plumbers in my area", "in my area", "plumbers in Lund"},
      {"parks close to my house", "close to my house", "parks in Lund"},
      {"restaurants near the station", std::nullopt, "restaurants near the station"},
      {"near  me  bakery", "near  me", "in Lund bakery"},
      {"nearest bakery", std::nullopt, "nearest bakery"},
      {"restaurants near the station, or near us", "near us", "restaurants near the station, or in Lund"},
  };
  for (const Case& c : cases) {
    const auto range = nearMeRange(c.query);
    ASSERT_EQ(range.has_value(), c.phrase.has_value()) << c.query;
    // Without a range there is nothing to replace.
    if (!range) continue;
    EXPECT_EQ(c.query.substr(range->first, range->second), *c.phrase) << c.query;
    EXPECT_EQ(placeNearMe(c.query, *range, "Lund"), c.withPlace) << c.query;
  }
}

}  // namespace
}  // namespace halyard
