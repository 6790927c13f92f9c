#include "tessel/server/completion/generation_plan.h"

#include <algorithm>

#include "common/log.h"
#include "tessel/loader/config.h"
#include "tessel/server/completion/content.h"
#include "tessel/server/completion/tools.h"
#include "tessel/server/constraint_json/json_object_constraint.h"
#include "tessel/server/constraint_json/schema/constraint.h"

namespace tessel::server::completion {
namespace {

using common::LogLevel;

constexpr const char* kTarget = "tessel_server::openai::chat";

// A forced call's arguments name the properties the tool declares and no others, unless its
// schema says otherwise: an object left open lets a model add made-up properties without end
// (a real model writes "country", "time", "temperature", ... until the token budget runs out),
// so the call never closes. Objects that declare properties and say nothing of further ones are
// closed, at every level.
void close_declared_objects(RawJson& schema, int depth = 0) {
  if (depth > 64 || !schema.is_object()) return;
  if (schema.contains("properties") && schema["properties"].is_object()) {
    // Inserting into an ordered object moves its members: the key goes in before any is held.
    if (!schema.contains("additionalProperties")) schema["additionalProperties"] = false;
    for (auto& [_, child] : schema["properties"].items()) close_declared_objects(child, depth + 1);
  }
  if (auto items = schema.find("items"); items != schema.end()) close_declared_objects(*items, depth + 1);
  for (const char* list : {"anyOf", "oneOf", "allOf"})
    if (auto members = schema.find(list); members != schema.end() && members->is_array())
      for (auto& member : *members) close_declared_objects(member, depth + 1);
  for (const char* defs : {"$defs", "definitions"})
    if (auto table = schema.find(defs); table != schema.end() && table->is_object())
      for (auto& [_, child] : table->items()) close_declared_objects(child, depth + 1);
}

RawJson tool_schema(const engine::NormalizedTool& tool) {
  RawJson name = RawJson::object();
  name["type"] = "string";
  name["const"] = tool.name;
  RawJson properties = RawJson::object();
  properties["name"] = std::move(name);
  properties["arguments"] = tool.parameters.is_null() ? RawJson{{"type", "object"}} : tool.parameters;
  close_declared_objects(properties["arguments"]);
  RawJson schema = RawJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = RawJson::array({"name", "arguments"});
  schema["additionalProperties"] = false;
  return schema;
}

std::string ids_text(const std::vector<uint32_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

std::vector<uint32_t> eos_ids_of(const ModelEntry& entry) {
  auto config = loader::load_config(entry.path);
  return config.ok() ? config->eos_token_ids() : std::vector<uint32_t>{};
}

// A forced call's free text: an undeclared key's name and the strings of values its schema does
// not describe. A weak model can write one such string until its token budget runs out, and the
// call never closes; these are long enough for what such a key holds and end it well before.
constexpr constraint_json::schema::FreeStrings kForcedCallFreeStrings{.key = {.max = 64}, .value = {.max = 1024}};

ConstraintPlan forced_call_constraint(const ModelEntry& entry, const engine::NormalizedToolChoice& choice,
                                      const RawJson& schema) {
  namespace cj = constraint_json;
  ConstraintPlan plan;
  plan.bare_json = true;
  if (!entry.tokenizer) {
    common::log(LogLevel::Warn, kTarget,
                "tool_choice constraint requested but tokenizer/path missing — falling back to unconstrained",
                {{"model_id", entry.id}});
    return plan;
  }
  auto eos = eos_ids_of(entry);
  common::log(LogLevel::Info, kTarget, "building SchemaConstraint for tool_choice=required/named (bare JSON mode)",
              {{"model_id", entry.id},
               {"tool_choice", choice.debug_text()},
               {"vocab_size", std::to_string(entry.tokenizer->vocab_size(true))},
               {"eos_ids", ids_text(eos)}});
  auto built = cj::schema::SchemaConstraint::create(entry.tokenizer, std::move(eos), schema, false,
                                                    kForcedCallFreeStrings);
  if (!built.ok()) {
    common::log(LogLevel::Warn, kTarget, "tool_choice schema constraint failed — falling back to unconstrained",
                {{"model_id", entry.id}, {"error", built.error().display()}});
    return plan;
  }
  plan.thinking_flag = (*built)->thinking_flag();
  plan.constraint = std::move(built).value();
  return plan;
}

}  // namespace

std::optional<RawJson> tool_choice_to_schema(const engine::NormalizedToolChoice& choice,
                                             std::span<const engine::NormalizedTool> tools) {
  using Kind = engine::NormalizedToolChoice::Kind;
  switch (choice.kind) {
    case Kind::Auto:
    case Kind::None: return std::nullopt;
    case Kind::Required: {
      if (tools.size() == 1) return tool_schema(tools.front());
      RawJson one_of = RawJson::array();
      for (const auto& tool : tools) one_of.push_back(tool_schema(tool));
      RawJson out = RawJson::object();
      out["oneOf"] = std::move(one_of);
      return out;
    }
    case Kind::Named:
      for (const auto& tool : tools)
        if (tool.name == choice.name) return tool_schema(tool);
      return std::nullopt;
  }
  return std::nullopt;
}

SamplingSources resolve_sampling_sources(std::optional<float> server_temperature, const GenerationConfig* model,
                                         const SamplingAsked& asked) {
  SamplingSources s;
  if (asked.temperature) {
    s.temperature = *asked.temperature;
    s.temperature_source = "request";
  } else if (server_temperature) {
    s.temperature = *server_temperature;
    s.temperature_source = "server_default";
  } else if (model && model->temperature) {
    s.temperature = *model->temperature;
    s.temperature_source = "model_defaults";
  }
  if (asked.top_p) {
    s.top_p = *asked.top_p;
    s.top_p_source = "request";
  } else if (model && model->top_p) {
    s.top_p = *model->top_p;
    s.top_p_source = "model_defaults";
  }
  s.top_k = asked.top_k ? *asked.top_k : model && model->top_k ? *model->top_k : 0;
  s.repetition_penalty = asked.repetition_penalty ? *asked.repetition_penalty
                         : model && model->repetition_penalty ? *model->repetition_penalty
                                                               : 1.0f;
  return s;
}

common::Result<ConstraintPlan, SchemaRefusal> plan_decoding_constraint(
    const ModelEntry& entry, const std::vector<engine::NormalizedTool>& tools,
    const std::optional<engine::NormalizedToolChoice>& tool_choice,
    const std::optional<engine::NormalizedResponseFormat>& response_format) {
  namespace cj = constraint_json;
  using Kind = engine::NormalizedResponseFormat::Kind;
  if (tool_choice && !tools.empty()) {
    auto schema = tool_choice_to_schema(*tool_choice, tools);
    if (schema) return forced_call_constraint(entry, *tool_choice, *schema);
  }
  ConstraintPlan plan;
  if (!response_format || response_format->kind == Kind::Text) return plan;
  if (!entry.tokenizer) {
    common::log(LogLevel::Warn, kTarget,
                "A6.3/A6.4: response_format requested but tokenizer/path missing — falling back to NoOpConstraint",
                {{"model_id", entry.id}});
    plan.constraint = std::make_unique<models::NoOpConstraint>();
    return plan;
  }
  const std::string vocab_size = std::to_string(entry.tokenizer->vocab_size(true));
  auto eos = eos_ids_of(entry);
  if (response_format->kind == Kind::JsonObject) {
    common::log(LogLevel::Info, kTarget, "A6.3: building JsonObjectConstraint (TokenBytesMap precompute)",
                {{"model_id", entry.id}, {"vocab_size", vocab_size}, {"eos_ids", ids_text(eos)}});
    auto built = std::make_unique<cj::JsonObjectConstraint>(entry.tokenizer, std::move(eos));
    plan.thinking_flag = built->thinking_flag();
    plan.constraint = std::move(built);
    return plan;
  }
  const auto& format = *response_format;
  common::log(LogLevel::Info, kTarget, "A6.4: building SchemaConstraint (TokenBytesMap precompute)",
              {{"model_id", entry.id},
               {"schema_name", format.name},
               {"strict", format.strict ? "true" : "false"},
               {"vocab_size", vocab_size},
               {"eos_ids", ids_text(eos)}});
  auto built = cj::schema::SchemaConstraint::create(entry.tokenizer, std::move(eos), format.schema, format.strict);
  if (!built.ok()) {
    const auto& error = built.error();
    if (error.kind == cj::schema::SchemaError::Kind::Unsupported) {
      return common::fail(SchemaRefusal{"unsupported_schema_keyword",
                                        "response_format.json_schema.schema uses a keyword tessel cannot enforce in "
                                        "strict mode: " + error.display()});
    }
    return common::fail(SchemaRefusal{"invalid_request_error",
                                      "response_format.json_schema.schema is not a valid JSON Schema: " +
                                          error.display()});
  }
  plan.thinking_flag = (*built)->thinking_flag();
  plan.constraint = std::move(built).value();
  return plan;
}

bool forces_tool_call(const ModelEntry& entry, const std::vector<engine::NormalizedTool>& tools,
                      const std::optional<engine::NormalizedToolChoice>& tool_choice) {
  return entry.tokenizer && tool_choice && !tools.empty() && tool_choice_to_schema(*tool_choice, tools).has_value();
}

ReasoningPlan plan_reasoning(const ModelEntry& entry, const ConstraintPlan& constraint,
                             std::optional<bool> enable_thinking, std::optional<uint32_t> thinking_budget,
                             const std::optional<std::string>& thinking_end_token, uint32_t output_limit) {
  ReasoningPlan plan;
  plan.enable_thinking = enable_thinking;
  plan.budget = thinking_budget;
  // Only a constraint that holds the answer to a shape needs room for it; an allow-all one
  // (no tokenizer) changes nothing.
  const bool shaped = constraint.thinking_flag != nullptr;
  if (shaped && constraint.bare_json) {
    plan.enable_thinking = false;
    plan.budget.reset();
  } else if (shaped && enable_thinking.value_or(true)) {
    const uint32_t half = output_limit / 2;
    plan.budget = std::min(thinking_budget.value_or(half), half);
  }
  plan.end_id = end_of_thinking_token(plan.budget, &entry, thinking_end_token);
  return plan;
}

common::Result<uint32_t, std::string> fit_output_to_context(uint64_t prompt_tokens, uint64_t context_limit,
                                                            uint32_t output_limit) {
  if (prompt_tokens > context_limit) {
    return common::fail("prompt has " + std::to_string(prompt_tokens) + " tokens, max_ctx is " +
                        std::to_string(context_limit));
  }
  // The first answer token comes from the prompt's own pass; each later one takes a place.
  const uint64_t room = context_limit - prompt_tokens + 1;
  return static_cast<uint32_t>(std::min<uint64_t>(output_limit, room));
}

uint64_t effective_context_limit(const AppState& state, std::string_view model_id, std::optional<int32_t> max_ctx) {
  if (max_ctx) return static_cast<uint64_t>(*max_ctx);
  return state.effective_max_ctx_for(model_id);
}

}  // namespace tessel::server::completion
