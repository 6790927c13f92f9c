/*
 * Pins the JSON schema that tool_choice_to_schema builds to force a tool call. Most expectations
 * compare dumped text, so the order of keys counts as well as their content. The tests go from
 * which choices yield a schema at all, through how the arguments objects are closed, to where a
 * tool's own definitions end up.
 */
#include "tessel/server/completion/generation_plan.h"

#include <gtest/gtest.h>

namespace tessel::server::completion {
namespace {

using engine::NormalizedTool;
using engine::NormalizedToolChoice;

// Leaving out the parameters gives a JSON null, which stands for a tool without a schema; its
// arguments are then expected to be a plain {"type":"object"}.
NormalizedTool tool(std::string name, nlohmann::ordered_json parameters = nullptr) {
  return NormalizedTool{std::move(name), std::nullopt, std::move(parameters)};
}

TEST(ToolChoiceSchema, ToolChoiceBecomesASchema) {
  using Kind = NormalizedToolChoice::Kind;
  // "z" stands before "a" on purpose: a conversion that sorted the keys would no longer match
  // kGet.
  const std::vector<NormalizedTool> one = {tool("get", nlohmann::ordered_json::parse(R"({"type":"object","z":1,"a":2})"))};
  const std::vector<NormalizedTool> two = {tool("a"), tool("b")};
  const char* kGet =
      R"({"type":"object","properties":{"name":{"type":"string","const":"get"},)"
      R"("arguments":{"type":"object","z":1,"a":2}},"required":["name","arguments"],"additionalProperties":false})";
  const char* kB =
      R"({"type":"object","properties":{"name":{"type":"string","const":"b"},)"
      R"("arguments":{"type":"object"}},"required":["name","arguments"],"additionalProperties":false})";

  // Auto and None force no call, so there is no schema, even though a tool is declared.
  EXPECT_FALSE(tool_choice_to_schema({Kind::Auto, ""}, one));
  EXPECT_FALSE(tool_choice_to_schema({Kind::None, ""}, one));
  EXPECT_EQ(tool_choice_to_schema({Kind::Required, ""}, one)->dump(), kGet);
  // A single tool gives its call schema directly, while several are wrapped in oneOf, one branch
  // per tool in declaration order; index 1 is therefore "b", the same schema that naming "b"
  // gives.
  auto both = tool_choice_to_schema({Kind::Required, ""}, two);
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)["oneOf"].size(), 2u);
  EXPECT_EQ((*both)["oneOf"][1].dump(), kB);
  EXPECT_EQ(tool_choice_to_schema({Kind::Named, "b"}, two)->dump(), kB);
  // Names match case-sensitively, and an unknown name yields no schema rather than falling back to
  // the declared tools.
  EXPECT_FALSE(tool_choice_to_schema({Kind::Named, "B"}, two));
}

// A forced call's arguments are closed wherever the tool declares properties and says nothing of
// others; what the tool says itself stays.
TEST(ToolChoiceSchema, ForcedToolCallArgumentsNameOnlyTheDeclaredProperties) {
  using Kind = NormalizedToolChoice::Kind;
  // The rows show, in turn: a missing additionalProperties is appended as false; an explicit true
  // survives; closing reaches nested objects and array items as well as the outer object; an
  // object that declares no properties stays open.
  struct Case {
    const char* parameters;
    const char* arguments;
  } cases[] = {
      {R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})",
       R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"],"additionalProperties":false})"},
      {R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":true})",
       R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":true})"},
      {R"({"type":"object","properties":{"at":{"type":"object","properties":{"lat":{"type":"number"}}},)"
       R"("tags":{"type":"array","items":{"type":"object","properties":{"k":{"type":"string"}}}}}})",
       R"({"type":"object","properties":{"at":{"type":"object","properties":{"lat":{"type":"number"}},)"
       R"("additionalProperties":false},"tags":{"type":"array","items":{"type":"object","properties":{"k":)"
       R"({"type":"string"}},"additionalProperties":false}}},"additionalProperties":false})"},
      {R"({"type":"object"})", R"({"type":"object"})"},
  };
  for (const auto& c : cases) {
    const std::vector<NormalizedTool> tools = {tool("t", nlohmann::ordered_json::parse(c.parameters))};
    auto schema = tool_choice_to_schema({Kind::Required, ""}, tools);
    ASSERT_TRUE(schema) << c.parameters;
    EXPECT_EQ((*schema)["properties"]["arguments"].dump(), c.arguments) << c.parameters;
  }
}

// A tool's own definitions move to the root of the call's schema, named per tool, with its
// references following them; a schema without definitions gets none.
TEST(ToolChoiceSchema, ToolDefinitionsStandAtTheCallsRoot) {
  using Kind = NormalizedToolChoice::Kind;
  const auto parameters = [](const char* text) { return nlohmann::ordered_json::parse(text); };
  // Tools a and b both define P, one under $defs and the other under definitions, so moving them
  // to one root would collide without a prefix. The prefix is the tool's index, giving 0:P and
  // 1:P.
  const std::vector<NormalizedTool> tools = {
      tool("a", parameters(R"({"$defs":{"P":{"type":"integer"}},"properties":{"p":{"$ref":"#/$defs/P"}}})")),
      tool("b", parameters(R"({"definitions":{"P":{"items":{"$ref":"#/definitions/P"}}},
                               "anyOf":[{"$ref":"#/definitions/P"},{"$ref":"#/elsewhere"}]})")),
      tool("c", parameters(R"({"type":"object"})"))};
  auto both = tool_choice_to_schema({Kind::Required, ""}, tools);
  ASSERT_TRUE(both);
  // The reference inside b's recursive definition is rewritten too; left as #/definitions/P it
  // would point at nothing once the definition has moved.
  EXPECT_EQ((*both)["$defs"].dump(), R"({"0:P":{"type":"integer"},"1:P":{"items":{"$ref":"#/$defs/1:P"}}})");
  EXPECT_EQ((*both)["oneOf"][0]["properties"]["arguments"].dump(),
            R"({"properties":{"p":{"$ref":"#/$defs/0:P"}},"additionalProperties":false})");
  // A reference that names none of the tool's definitions is kept as written. These arguments are
  // not closed either, since b declares no properties, whereas a's are closed even without a
  // "type".
  EXPECT_EQ((*both)["oneOf"][1]["properties"]["arguments"].dump(),
            R"({"anyOf":[{"$ref":"#/$defs/1:P"},{"$ref":"#/elsewhere"}]})");
  auto named = tool_choice_to_schema({Kind::Named, "b"}, tools);
  ASSERT_TRUE(named);
  // Naming b keeps the prefix 1, its place in the full tool list, and leaves out the definitions
  // of a.
  EXPECT_EQ((*named)["$defs"].dump(), R"({"1:P":{"items":{"$ref":"#/$defs/1:P"}}})");
  EXPECT_FALSE(tool_choice_to_schema({Kind::Named, "c"}, tools)->contains("$defs"));
}

}  // namespace
}  // namespace tessel::server::completion
