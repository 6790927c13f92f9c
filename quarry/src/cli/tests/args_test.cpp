/*
 * Feeds a hand-built command spec straight to the parser, checking option syntax apart from
 * quarry's own commands.
 */
#include "quarry/cli/args.h"

#include <gtest/gtest.h>

namespace quarry::cli {
namespace {

TEST(ArgsTest, DoubleDashEndsOptionsAndShortValuesAttach) {
  CommandSpec root;
  root.name = "tool";
  ArgSpec words;
  words.id = "words";
  words.kind = ArgKind::Positionals;
  words.value_name = "WORD";
  ArgSpec level;
  level.id = "level";
  level.kind = ArgKind::Value;
  level.long_name = "level";
  level.short_name = 'l';
  level.value_name = "N";
  level.value_type = ValueType::U32;
  root.args = {words, level};
  // -l7 carries its value without a space; after "--" even -x is a plain word, and the "--" itself
  // is dropped.
  auto m = std::get<Matches>(parse(root, {"tool", "-l7", "a", "--", "--not-an-option", "-x"}));
  EXPECT_EQ(m.value("level"), "7");
  EXPECT_EQ(*m.all("words"), (std::vector<std::string>{"a", "--not-an-option", "-x"}));
  // An empty value counts as supplied, so the number conversion refuses it.
  auto bad = std::get<ParseExit>(parse(root, {"tool", "-l", ""}));
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("cannot parse integer from empty string"), std::string::npos);
}

}  // namespace
}  // namespace quarry::cli
