/*
 * Checks the steps that prepare a generation request and the reading of its answer, on hand-built
 * values without a loaded model. take_plans folds the session, tool, constraint and reasoning
 * plans into a request whose other fields are already set. parser_mode then picks the way the
 * output is read from the same plans plus the request's response format. The last test covers the
 * earlier step that decides which tools the template renders.
 */
#include "tessel/server/completion/generation_request.h"

#include <gtest/gtest.h>

#include "tessel/models/constraint/constraint.h"

namespace tessel::server::completion {
namespace {

using engine::NormalizedResponseFormat;

TEST(GenerationRequest, TakesThePlansAndTheServersTelemetry) {
  AppState state;
  ToolPlan tools;
  tools.tools = {engine::NormalizedTool{"get", std::nullopt, nullptr}};
  tools.choice = engine::NormalizedToolChoice{engine::NormalizedToolChoice::Kind::Required, ""};
  tools.active = true;
  ConstraintPlan constraint;
  constraint.constraint = std::make_unique<models::NoOpConstraint>();
  constraint.thinking_flag = std::make_shared<std::atomic<bool>>(false);
  // The values come out below as enable_thinking, thinking_budget and think_end_id, in this order.
  const ReasoningPlan reasoning{false, 16, 99};

  engine::GenerationRequest request;
  request.model_id = "m";
  request.max_tokens = 32;
  request.sampling.temperature = 0.5f;
  request.stop = {"END"};
  take_plans(state, Session{"s1", 5}, tools, constraint, reasoning, request);
  EXPECT_EQ(request.session_id, "s1");
  EXPECT_EQ(request.prompt_cache_slots, 5u);
  ASSERT_TRUE(request.tools);
  EXPECT_EQ(request.tools->size(), 1u);
  EXPECT_TRUE(request.tool_choice);
  EXPECT_TRUE(request.tool_markers);
  EXPECT_EQ(request.enable_thinking, false);
  EXPECT_EQ(request.thinking_budget, 16u);
  EXPECT_EQ(request.think_end_id, 99u);
  EXPECT_TRUE(request.constraint);
  EXPECT_FALSE(constraint.constraint);  // moved into the request
  // Unlike the constraint, the flag is shared: plan and request hold the same atomic afterwards,
  // so a change made through one is seen through the other.
  EXPECT_EQ(request.thinking_flag, constraint.thinking_flag);
  EXPECT_FALSE(request.telemetry.drainer);  // the state has no drainer
  EXPECT_EQ(request.telemetry.itl_ring, state.itl_ring);
  EXPECT_EQ(request.telemetry.event_recorder, state.event_recorder);
  // What the route set before stays as it was.
  EXPECT_EQ(request.model_id, "m");
  EXPECT_EQ(request.max_tokens, 32u);
  EXPECT_EQ(request.sampling.temperature, 0.5f);
  EXPECT_EQ(request.stop, std::vector<std::string>{"END"});

  // Without tools the request declares none.
  ConstraintPlan none;
  engine::GenerationRequest plain;
  take_plans(state, {}, ToolPlan{}, none, {}, plain);
  EXPECT_FALSE(plain.tools);
  EXPECT_FALSE(plain.tool_markers);
  EXPECT_FALSE(plain.constraint);
}

TEST(GenerationRequest, HowTheAnswerIsRead) {
  struct Row {
    const char* name;
    bool bare_json;
    bool tools_active;
    std::optional<NormalizedResponseFormat::Kind> format;
    bool want_bare;
    bool want_parser;
    bool want_json;
  };
  // In the forced call row bare JSON wins over active tools, so no parser format is chosen
  // although the tools have one. A JSON object format asks for JSON output without the bare
  // reading, and a text format behaves like no format at all.
  const Row rows[] = {
      {"plain", false, false, std::nullopt, false, false, false},
      {"forced call", true, true, std::nullopt, true, false, true},
      {"active tools", false, true, std::nullopt, false, true, false},
      {"json object", false, false, NormalizedResponseFormat::Kind::JsonObject, false, false, true},
      {"text format", false, false, NormalizedResponseFormat::Kind::Text, false, false, false},
  };
  for (const auto& row : rows) {
    ConstraintPlan constraint;
    constraint.bare_json = row.bare_json;
    ToolPlan tools;
    tools.active = row.tools_active;
    // Set in each row, even with inactive tools, so that a missing format in the resulting mode
    // comes from the choice made there and not from a lack of input.
    tools.format = ToolCallFormat::Hermes;
    engine::GenerationRequest request;
    // The field stays unset for rows without a format, which keeps "no format" distinct from an
    // explicit Text.
    if (row.format) request.response_format = NormalizedResponseFormat{*row.format, "", nullptr, false};
    const ParserMode mode = parser_mode(constraint, tools, request);
    EXPECT_EQ(mode.bare_json, row.want_bare) << row.name;
    EXPECT_EQ(mode.format.has_value(), row.want_parser) << row.name;
    EXPECT_EQ(mode.json_output, row.want_json) << row.name;
  }
}

TEST(ToolPlanning, TheTemplateRendersTheToolsOnlyWhereItTakesThem) {
  for (bool takes : {true, false}) {
    ToolPlan plan;
    plan.tools = {engine::NormalizedTool{"get", std::nullopt, nullptr}};
    // The null entry leaves the call format undetected, while the tools are still converted and
    // kept or cleared by the template flag alone.
    plan_template_tools(plan, nullptr, takes, "m", "test");
    EXPECT_EQ(plan.template_tools.size(), takes ? 1u : 0u) << takes;
    // The list is empty when the template takes no tools, so indexing it is limited to the other
    // case.
    if (takes) {
      EXPECT_EQ(plan.template_tools[0]["function"]["name"], "get");
    }
    // Without an entry there is no call format, so the plan stays inactive.
    EXPECT_FALSE(plan.format);
    EXPECT_FALSE(plan.active);
  }
}

}  // namespace
}  // namespace tessel::server::completion
