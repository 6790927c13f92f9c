/*
 * Pins the strict parser's exact error texts, positions and limits, and the shape of what it
 * returns. A parameterized table feeds malformed input to parse_tree and compares the whole
 * message, so one changed word or column fails a row. The later tests read accepted input three
 * ways: as a JsonValue tree that keeps repeated members, as ordered JSON where the caller picks
 * what a repeat means, and as tokens made from an in-memory value and read back through
 * JsonCursor.
 */
#include "common/json_strict.h"

#include <gtest/gtest.h>

#include <string>

namespace common::json {
namespace {

struct SyntaxCase {
  std::string input;
  std::string expected;  // full error text
  // Eof is for input that stops too early, Syntax for a byte that cannot stand where it is: tru
  // gives Eof, trux gives Syntax.
  JsonErrorKind kind;
};

class JsonSyntaxErrors : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(JsonSyntaxErrors, NameTheFaultAndItsPosition) {
  const auto& c = GetParam();
  auto result = parse_tree(c.input);
  ASSERT_FALSE(result.ok()) << c.input;
  EXPECT_EQ(result.error().text(), c.expected) << c.input;
  EXPECT_EQ(result.error().kind, c.kind) << c.input;
}

const JsonErrorKind S = JsonErrorKind::Syntax;
const JsonErrorKind E = JsonErrorKind::Eof;

INSTANTIATE_TEST_SUITE_P(
    Table, JsonSyntaxErrors,
    ::testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0", E},
        SyntaxCase{"   \n  ", "EOF while parsing a value at line 2 column 2", E},
        SyntaxCase{"[", "EOF while parsing a list at line 1 column 1", E},
        SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3", E},
        SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2", E},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1", E},
        SyntaxCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6", E},
        SyntaxCase{"{\"a\":", "EOF while parsing a value at line 1 column 5", E},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4", E},
        SyntaxCase{"tru", "EOF while parsing a value at line 1 column 3", E},
        SyntaxCase{"trux", "expected ident at line 1 column 4", S},
        SyntaxCase{"x", "expected value at line 1 column 1", S},
        SyntaxCase{"{\"a\":}", "expected value at line 1 column 6", S},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4", S},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8", S},
        SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6", S},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8", S},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4", S},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2", S},
        SyntaxCase{"{} x", "trailing characters at line 1 column 4", S},
        SyntaxCase{"{\"a\":1}\n{\"a\":2}", "trailing characters at line 2 column 1", S},
        SyntaxCase{"01", "invalid number at line 1 column 2", S},
        SyntaxCase{"[01]", "invalid number at line 1 column 3", S},
        SyntaxCase{"-x", "invalid number at line 1 column 2", S},
        SyntaxCase{"1e400", "number out of range at line 1 column 5", S},
        SyntaxCase{"\"a\\x\"", "invalid escape at line 1 column 4", S},
        SyntaxCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0", S},
        SyntaxCase{"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8", S},
        SyntaxCase{"\"\xff\"", "invalid unicode code point at line 1 column 2", S},
        SyntaxCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1", S}));

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonStrict, NestingLimitAllowsTheLimitAndRefusesOneMore) {
  EXPECT_TRUE(parse_tree(nested(127)).ok());
  // The 128th opening bracket is refused as it is read, hence column 128.
  auto deep = parse_tree(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");
  // Thousands of levels fail cleanly instead of exhausting the stack.
  EXPECT_FALSE(parse_tree(std::string(100000, '[')).ok());
  JsonParseOptions shallow;
  // The limit is inclusive and objects count like arrays: the object plus one array makes 2, a
  // second array makes 3.
  shallow.max_depth = 2;
  EXPECT_TRUE(parse_tree("{\"a\":[1]}", shallow).ok());
  EXPECT_FALSE(parse_tree("{\"a\":[[1]]}", shallow).ok());
}

TEST(JsonStrict, TreeKeepsOrderRepeatedKeysAndPositions) {
  auto tree = parse_tree("{\"b\": 1,\n \"a\": [true, null, -2, 1.5, \"x\"], \"b\": 3}  ");
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  const JsonValue& root = tree.value();
  ASSERT_EQ(root.members.size(), 3u);
  EXPECT_EQ(root.members[0].key, "b");
  EXPECT_EQ(root.members[1].key, "a");
  EXPECT_EQ(root.members[2].key, "b");
  // With a repeated key, find returns the last member, here 3 and not 1.
  EXPECT_EQ(root.find("b")->unsigned_value, 3u);
  EXPECT_EQ(root.members[1].key_end.line, 2u);
  EXPECT_EQ(root.members[1].key_end.column, 4u);
  const auto& items = root.members[1].value.items;
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[2].kind, JsonValue::Kind::Signed);
  EXPECT_EQ(items[2].signed_value, -2);
  EXPECT_EQ(items[2].end.column, 21u);  // after "-2", not after the comma the lexer peeked at
  EXPECT_EQ(items[3].float_value, 1.5);
  EXPECT_EQ(root.members[1].value.start.column, 6u);  // before '['
  EXPECT_EQ(root.end.column, 41u);
}

TEST(JsonStrict, OrderedParseRejectsOrKeepsRepeatedKeys) {
  auto rejected = parse_ordered("{\"x\":1,\"x\":2}");
  ASSERT_FALSE(rejected.ok());
  // Column 10 is the closing quote of the second x. The text is well-formed JSON, so the kind is
  // Data and not Syntax.
  EXPECT_EQ(rejected.error().text(), "duplicate field `x` at line 1 column 10");
  EXPECT_EQ(rejected.error().kind, JsonErrorKind::Data);

  auto kept = parse_ordered("{\"z\":1,\"a\":{\"q\":1},\"z\":2}", DuplicateKeys::KeepLast);
  ASSERT_TRUE(kept.ok());
  // The later value takes over the first one's place: z becomes 2 but stays ahead of a.
  EXPECT_EQ(kept.value().dump(), "{\"z\":2,\"a\":{\"q\":1}}");
}

TEST(JsonStrict, LargeIntegersAndTrailingOption) {
  auto big = parse_tree("18446744073709551615");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big.value().unsigned_value, 18446744073709551615ull);
  auto beyond = parse_tree("18446744073709551616");
  ASSERT_TRUE(beyond.ok());
  // 2^64 no longer fits the unsigned field, so the number turns into a Float instead of failing.
  EXPECT_EQ(beyond.value().kind, JsonValue::Kind::Float);

  JsonParseOptions lenient;
  lenient.allow_trailing = true;
  EXPECT_TRUE(parse_tree("{} {}", lenient).ok());
}

TEST(JsonStrict, TokensOfAnInMemoryValueRoundTripWithTheParsersNumberKinds) {
  nlohmann::ordered_json built = {{"z", 5}, {"neg", -2}, {"f", 1.5}, {"s", "x"}, {"a", {nullptr, true}}};
  JsonTokens tokens = tokens_of(built);
  ASSERT_FALSE(tokens.error);
  const auto& t = tokens.tokens;
  // Two object marks, five keys, four scalars, two array marks and two array items make 15.
  ASSERT_EQ(t.size(), 15u);
  EXPECT_EQ(t[0].kind, JsonToken::Kind::BeginObject);
  EXPECT_EQ(t[1].text, "z");
  // nlohmann stores the int 5 as signed, yet its token is Unsigned because the value is not
  // negative, just as for parsed text.
  EXPECT_EQ(t[2].kind, JsonToken::Kind::Unsigned);
  EXPECT_EQ(t[4].kind, JsonToken::Kind::Signed);
  EXPECT_EQ(t[6].kind, JsonToken::Kind::Float);
  EXPECT_EQ(t[2].pos.line, 0u);
  JsonCursor cursor(tokens);
  JsonValue tree = cursor.read_tree().value();
  EXPECT_TRUE(cursor.finish().ok());
  EXPECT_EQ(tree.start.line, 0u);
  EXPECT_EQ(to_ordered_json(tree), built);
}

}  // namespace
}  // namespace common::json
