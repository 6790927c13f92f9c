/*
 * Checks the JSON in which tools are handed to the chat template, and the debug text of a tool
 * choice.
 */
#include "tessel/server/engine/types.h"

#include <gtest/gtest.h>

namespace tessel::server::engine {
namespace {

TEST(EngineTypes, ToolsReachTheTemplateInOneShape) {
  // The comparison is on dumped text, so key order counts: ordered_json keeps "z" before "a",
  // where plain nlohmann::json would sort them.
  NormalizedTool described{"get", "Fetch a page", nlohmann::ordered_json::parse(R"({"type":"object","z":{},"a":{}})")};
  // A missing description and null parameters are written as null; their keys are not left out.
  NormalizedTool bare{"now", std::nullopt, nullptr};
  auto tools = normalized_to_jinja_tools({described, bare});
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].dump(),
            R"({"type":"function","function":{"name":"get","description":"Fetch a page","parameters":{"type":"object","z":{},"a":{}}}})");
  EXPECT_EQ(tools[1].dump(), R"({"type":"function","function":{"name":"now","description":null,"parameters":null}})");
}

TEST(EngineTypes, ToolChoiceDebugText) {
  using Kind = NormalizedToolChoice::Kind;
  EXPECT_EQ((NormalizedToolChoice{Kind::Auto, ""}).debug_text(), "Auto");
  EXPECT_EQ((NormalizedToolChoice{Kind::Required, ""}).debug_text(), "Required");
  // Quotes inside the name come out escaped.
  EXPECT_EQ((NormalizedToolChoice{Kind::Named, "say \"hi\""}).debug_text(), R"(Named("say \"hi\""))");
}

}  // namespace
}  // namespace tessel::server::engine
