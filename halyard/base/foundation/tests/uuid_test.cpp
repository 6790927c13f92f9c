/*
 * Checks the fixed bits of random UUIDs and the strictness of the text form. The set of seen ids
 * also exercises the hash and equality.
 */
#include "halyard/base/foundation/uuid.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace halyard {
namespace {

TEST(UuidTest, RandomIdsAreVersionFourAndDistinct) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid id = Uuid::random();
    // The top four bits hold the version, 4; below, the top two bits are binary 10, which reads as
    // 2.
    EXPECT_EQ(id.bytes[6] >> 4, 4);
    EXPECT_EQ(id.bytes[8] >> 6, 2);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(UuidTest, TextRoundTripsAndOnlyTheCanonicalFormParses) {
  const Uuid id = Uuid::random();
  const std::string text = id.toString();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[8], '-');
  EXPECT_EQ(Uuid::parse(text), id);
  EXPECT_EQ(Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")->toString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  // Wrong in turn: empty, no dashes, one digit short, a non-hex digit, braces, and a plus in a
  // dash's place.
  for (const char* bad : {"", "e621e1f8c36c495a93fc0c247a3e6e5f", "e621e1f8-c36c-495a-93fc-0c247a3e6e5",
                          "e621e1f8-c36c-495a-93fc-0c247a3e6e5g", "{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}",
                          "e621e1f8-c36c-495a+93fc-0c247a3e6e5f"})
    EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace halyard
