#include "tessel/models/family/family.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tessel::models::family {
namespace {

// The family tables state their key as a field every row must give; the coverage check over such
// a key refuses a table that misses the last family (an enumerator added without its row), holds
// one twice or runs out of order.
struct Keyed {
  common::Required<Family> family;
};
constexpr Keyed kFirstOnly[] = {{Family::Gemma4}};
constexpr Keyed kSwapped[] = {{Family::Gemma3}, {Family::Gemma4}};
constexpr Keyed kTwice[] = {{Family::Gemma4}, {Family::Gemma4}};
static_assert(common::enum_count<Family> == std::size(kFamilies));
static_assert(common::rows_cover_enum(kFamilies, &FamilyRow::family));
static_assert(!common::rows_cover_enum(kFirstOnly, &Keyed::family), "a table short of a family is refused");
static_assert(!common::rows_cover_enum(kSwapped, &Keyed::family), "rows out of order are refused");
static_assert(!common::rows_cover_enum(kTwice, &Keyed::family), "a family standing twice is refused");

TEST(FamilyTable, EveryNameFindsItsOwnFamilyOnce) {
  std::set<std::string> seen;
  for (const FamilyRow& f : kFamilies) {
    for (const Name& n : *f.names) {
      EXPECT_TRUE(seen.insert(std::string(*n.name)).second) << *n.name;
      const auto found = find(n.name);
      ASSERT_TRUE(found.has_value()) << *n.name;
      EXPECT_EQ(found->family, &f);
      EXPECT_EQ(found->name, &n);
    }
    EXPECT_EQ(&row(f.family), &f);
  }
  EXPECT_FALSE(find("Qwen3MoeForCausalLM").has_value());
  EXPECT_FALSE(find("").has_value());
}

TEST(FamilyTable, NamesAFamilyByItsFirstName) {
  struct Case {
    std::string_view architecture;
    Family family;
    std::string_view own_name;
  };
  const Case cases[] = {
      {"Gemma4UnifiedForConditionalGeneration", Family::Gemma4, "Gemma4ForConditionalGeneration"},
      {"Qwen3_5ForConditionalGeneration", Family::Qwen3_5Moe, "Qwen3_5MoeForConditionalGeneration"},
      {"Qwen3ForCausalLM", Family::Qwen3, "Qwen3ForCausalLM"},
  };
  for (const Case& c : cases) {
    const auto found = find(c.architecture);
    ASSERT_TRUE(found.has_value()) << c.architecture;
    EXPECT_EQ(*found->family->family, c.family);
    EXPECT_EQ(found->family->name(), c.own_name);
  }
}

}  // namespace
}  // namespace tessel::models::family
