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

// Calls `visit` on `schema` and then on each schema below it that the schema compiler reads:
// property values, items, union members and definitions. A parent is visited before its
// children, so a visit may add members to it.
template <class Visit>
void for_each_subschema(RawJson& schema, const Visit& visit, int depth = 0) {
  if (depth > 64 || !schema.is_object()) return;
  visit(schema);
  if (auto properties = schema.find("properties"); properties != schema.end() && properties->is_object())
    for (auto& [_, child] : properties->items()) for_each_subschema(child, visit, depth + 1);
  if (auto items = schema.find("items"); items != schema.end()) for_each_subschema(*items, visit, depth + 1);
  for (const char* list : {"anyOf", "oneOf", "allOf"})
    if (auto members = schema.find(list); members != schema.end() && members->is_array())
      for (auto& member : *members) for_each_subschema(member, visit, depth + 1);
  for (const char* defs : {"$defs", "definitions"})
    if (auto table = schema.find(defs); table != schema.end() && table->is_object())
      for (auto& [_, child] : table->items()) for_each_subschema(child, visit, depth + 1);
}

// A forced call's arguments name the properties the tool declares and no others, unless its
// schema says otherwise: an object left open lets a model add made-up properties without end
// (a real model writes "country", "time", "temperature", ... until the token budget runs out),
// so the call never closes. Objects that declare properties and say nothing of further ones are
// closed, at every level.
void close_declared_objects(RawJson& schema) {
  for_each_subschema(schema, [](RawJson& s) {
    // Inserting into an ordered object moves its members: the key goes in before any is held.
    if (s.contains("properties") && s["properties"].is_object() && !s.contains("additionalProperties"))
      s["additionalProperties"] = false;
  });
}

// The arguments of a forced call with the tool's parameters as their schema.
RawJson arguments_schema(const engine::NormalizedTool& tool) {
  RawJson arguments = tool.parameters.is_null() ? RawJson{{"type", "object"}} : tool.parameters;
  close_declared_objects(arguments);
  return arguments;
}

// A tool's parameters refer to definitions of their own ("#/$defs/Address", as Pydantic writes
// nested models), which references inside the call's wrapper would look up at the wrapper's
// root. They move there, each under the name "<index of the tool>:<its name>" so that the
// definitions of several tools cannot meet, and the tool's references follow them.
RawJson hoist_definitions(RawJson& arguments, size_t tool_index) {
  RawJson hoisted = RawJson::object();
  if (!arguments.is_object()) return hoisted;
  RawJson own = constraint_json::schema::definitions_of(arguments);
  arguments.erase("$defs");
  arguments.erase("definitions");
  const std::string prefix = std::to_string(tool_index) + ":";
  const auto rename = [&](RawJson& s) {
    auto ref = s.find("$ref");
    if (ref == s.end() || !ref->is_string()) return;
    const std::string& text = ref->get_ref<const std::string&>();
    for (std::string_view from : {"#/$defs/", "#/definitions/"}) {
      if (!text.starts_with(from)) continue;
      *ref = "#/$defs/" + prefix + text.substr(from.size());
      return;
    }
  };
  for_each_subschema(arguments, rename);
  for (auto& [name, definition] : own.items()) {
    for_each_subschema(definition, rename);
    hoisted[prefix + name] = std::move(definition);
  }
  return hoisted;
}

// One call of the tool, and the definitions its arguments refer to.
RawJson tool_schema(const engine::NormalizedTool& tool, size_t tool_index, RawJson& definitions) {
  RawJson name = RawJson::object();
  name["type"] = "string";
  name["const"] = tool.name;
  RawJson properties = RawJson::object();
  properties["name"] = std::move(name);
  properties["arguments"] = arguments_schema(tool);
  RawJson hoisted = hoist_definitions(properties["arguments"], tool_index);
  for (auto& [key, definition] : hoisted.items()) definitions[key] = std::move(definition);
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

// Why a forced call's schema cannot be enforced, naming the first tool of the choice whose
// parameters cannot be on their own; else the error of the call's whole schema (over its
// limits with every tool together).
SchemaRefusal forced_call_refusal(const engine::NormalizedToolChoice& choice,
                                  std::span<const engine::NormalizedTool> tools,
                                  const constraint_json::schema::SchemaError& whole) {
  for (size_t i = 0; i < tools.size(); ++i) {
    if (choice.kind == engine::NormalizedToolChoice::Kind::Named && tools[i].name != choice.name) continue;
    auto alone = constraint_json::schema::compile_schema(arguments_schema(tools[i]), false);
    if (alone.ok()) continue;
    return {"invalid_request_error", "tools[" + std::to_string(i) + "] (" + tools[i].name +
                                         "): its parameters schema cannot be enforced for a forced tool call: " +
                                         alone.error().display()};
  }
  return {"invalid_request_error", "the schema of the forced tool call cannot be enforced: " + whole.display()};
}

common::Result<ConstraintPlan, SchemaRefusal> forced_call_constraint(const ModelEntry& entry,
                                                                     const engine::NormalizedToolChoice& choice,
                                                                     std::span<const engine::NormalizedTool> tools,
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
  // A forced call that could not hold to its schema would answer free text as if it were the
  // call: the request is refused instead.
  auto built = cj::schema::SchemaConstraint::create(entry.tokenizer, std::move(eos), schema, false,
                                                    kForcedCallFreeStrings);
  if (!built.ok()) return common::fail(forced_call_refusal(choice, tools, built.error()));
  plan.thinking_flag = (*built)->thinking_flag();
  plan.constraint = std::move(built).value();
  return plan;
}

}  // namespace

std::optional<RawJson> tool_choice_to_schema(const engine::NormalizedToolChoice& choice,
                                             std::span<const engine::NormalizedTool> tools) {
  using Kind = engine::NormalizedToolChoice::Kind;
  RawJson definitions = RawJson::object();
  const auto with_definitions = [&](RawJson schema) {
    if (!definitions.empty()) schema["$defs"] = std::move(definitions);
    return schema;
  };
  switch (choice.kind) {
    case Kind::Auto:
    case Kind::None: return std::nullopt;
    case Kind::Required: {
      if (tools.size() == 1) return with_definitions(tool_schema(tools.front(), 0, definitions));
      RawJson one_of = RawJson::array();
      for (size_t i = 0; i < tools.size(); ++i) one_of.push_back(tool_schema(tools[i], i, definitions));
      RawJson out = RawJson::object();
      out["oneOf"] = std::move(one_of);
      return with_definitions(std::move(out));
    }
    case Kind::Named:
      for (size_t i = 0; i < tools.size(); ++i)
        if (tools[i].name == choice.name) return with_definitions(tool_schema(tools[i], i, definitions));
      return std::nullopt;
  }
  return std::nullopt;
}

common::Result<ConstraintPlan, SchemaRefusal> plan_decoding_constraint(
    const ModelEntry& entry, const std::vector<engine::NormalizedTool>& tools,
    const std::optional<engine::NormalizedToolChoice>& tool_choice,
    const std::optional<engine::NormalizedResponseFormat>& response_format) {
  namespace cj = constraint_json;
  using Kind = engine::NormalizedResponseFormat::Kind;
  if (tool_choice && !tools.empty()) {
    auto schema = tool_choice_to_schema(*tool_choice, tools);
    if (schema) return forced_call_constraint(entry, *tool_choice, tools, *schema);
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
    const char* what = error.kind == cj::schema::SchemaError::Kind::TooLarge ? "cannot be enforced"
                                                                             : "is not a valid JSON Schema";
    return common::fail(SchemaRefusal{"invalid_request_error", std::string("response_format.json_schema.schema ") +
                                                                   what + ": " + error.display()});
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

uint64_t effective_context_limit(const AppState& state, std::string_view model_id, std::optional<uint32_t> max_ctx) {
  if (max_ctx) return *max_ctx;
  return state.effective_max_ctx_for(model_id);
}

}  // namespace tessel::server::completion
