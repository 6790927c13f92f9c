/*
 * Checks that a constexpr table has one row for each enumerator, in declaration order, and that
 * row_of then finds a row by its key.
 */
#include "common/enum_rows.h"

#include <gtest/gtest.h>

namespace {

// The checks are compile-time: each table below either covers its enum or is refused, and the
// asserts say which.
enum class Colour { Red, Green, Blue, Count };

struct Row {
  Colour key;
  int value;
};

constexpr Row kWhole[] = {{Colour::Red, 1}, {Colour::Green, 2}, {Colour::Blue, 3}};
constexpr Row kMissingLast[] = {{Colour::Red, 1}, {Colour::Green, 2}};
constexpr Row kSwapped[] = {{Colour::Red, 1}, {Colour::Blue, 3}, {Colour::Green, 2}};
constexpr Row kRepeated[] = {{Colour::Red, 1}, {Colour::Red, 1}, {Colour::Blue, 3}};

// Count stands last, so its own value, 3, is the number of enumerators before it.
static_assert(common::enum_count<Colour> == 3);
static_assert(common::rows_cover_enum(kWhole, &Row::key));
static_assert(!common::rows_cover_enum(kMissingLast, &Row::key), "an enumerator without its row is refused");
static_assert(!common::rows_cover_enum(kSwapped, &Row::key), "rows out of declaration order are refused");
// The length is right at three rows, so only the key gives it away: the second row holds Red where
// Green is due.
static_assert(!common::rows_cover_enum(kRepeated, &Row::key), "a row standing twice is refused");
// An int has no Count enumerator to take a size from.
static_assert(!common::CountedEnum<int>);

TEST(EnumRows, RowOfFindsTheEnumeratorsRow) {
  EXPECT_EQ(common::row_of(kWhole, Colour::Green).value, 2);
  EXPECT_EQ(common::row_of(kWhole, Colour::Blue).value, 3);
}

}  // namespace
