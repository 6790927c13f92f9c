/*
 * Decides whether a parsed chat request can be served, and converts its prompt, tool and format
 * fields to the engine's forms. check_request runs the checks in a fixed order and stops at the
 * first failure, which it counts as a bad request and returns as a response; on success it returns
 * the settings it worked out on the way. The small refusal helpers return a message or nothing and
 * leave the counting to it. The conversion functions at the end refuse nothing, so they belong
 * after a successful check.
 */
#include <algorithm>

#include "chat_steps.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/server/completion/tools.h"
#include "tessel/server/engine/helpers.h"
#include "tessel/server/http/errors.h"
#include "tessel/server/openai/chat.h"
#include "tessel/server/openai/chat_bounds.h"

namespace tessel::server::openai::chat {

using namespace completion;
namespace {

using common::LogLevel;

// The refusal text in check_request spells this bound out as a literal, so the two must change
// together.
constexpr uint32_t kMaxTopLogprobs = 20;
constexpr std::string_view kEchoRefusal =
    "echo=true is not yet wired into the chat endpoint; use the `tessel eval ppl` CLI subcommand for "
    "per-prompt-position logprobs; a future release will land the HTTP path.";

// An absent value passes and both ends are included. NaN fails both comparisons and is refused.
bool within(const std::optional<float>& value, float low, float high) { return !value || (*value >= low && *value <= high); }

// The first range check a sampling value fails, in the order they are checked.
std::optional<std::string_view> range_refusal(const ChatCompletionsRequest& r) {
  if (!within(r.sampling.temperature, 0.0f, 2.0f)) return "temperature must be in [0.0, 2.0]";
  if (!within(r.sampling.top_p, 0.0f, 1.0f)) return "top_p must be in [0.0, 1.0]";
  if (!within(r.sampling.min_p, 0.0f, 1.0f)) return "min_p must be in [0.0, 1.0]";
  // Written as a negated comparison so that NaN is refused along with zero and negatives. There is
  // no upper limit.
  if (r.sampling.repetition_penalty && !(*r.sampling.repetition_penalty > 0.0f)) return "repetition_penalty must be > 0.0";
  if (!within(r.sampling.frequency_penalty, -2.0f, 2.0f)) return "frequency_penalty must be in [-2.0, 2.0]";
  if (!within(r.sampling.presence_penalty, -2.0f, 2.0f)) return "presence_penalty must be in [-2.0, 2.0]";
  return std::nullopt;
}

// A message of a role the template does not know would vanish from the prompt without a word.
std::optional<std::string> role_refusal(const ChatCompletionsRequest& r) {
  static constexpr std::string_view kRoles[] = {"system", "developer", "user", "assistant", "tool", "function"};
  for (size_t i = 0; i < r.messages.size(); ++i) {
    const std::string& role = r.messages[i].role;
    // The match is exact and case-sensitive: "User" is refused.
    if (std::find(std::begin(kRoles), std::end(kRoles), role) == std::end(kRoles)) {
      return "messages[" + std::to_string(i) + "].role '" + echoed(role) +
             "' is not one of 'system', 'developer', 'user', 'assistant', 'tool', 'function'";
    }
  }
  return std::nullopt;
}

// A forced call to a function the request does not declare could only be ignored.
std::optional<std::string> tool_choice_refusal(const ChatCompletionsRequest& r) {
  if (!r.tool_choice) return std::nullopt;
  const auto* named = std::get_if<NamedToolChoice>(&r.tool_choice->value);
  // A mode given as text passes here whatever it says; only a named function has to be looked up.
  if (named == nullptr) return std::nullopt;
  // Without a tools list nothing can match, so a named choice falls through to the refusal.
  if (r.tools) {
    for (const auto& tool : *r.tools)
      if (tool.function.name == named->function.name) return std::nullopt;
  }
  return "tool_choice names the function '" + echoed(named->function.name) + "', which is not in tools";
}

std::optional<std::string> tool_names_refusal(const ChatCompletionsRequest& r) {
  if (!r.tools) return std::nullopt;
  for (size_t i = 0; i < r.tools->size(); ++i) {
    const std::string field = "tools[" + std::to_string(i) + "].function.name";
    if (auto refusal = tool_name_refusal(field, (*r.tools)[i].function.name)) return refusal;
  }
  return std::nullopt;
}

// One choice is all the server makes: a request for more would get fewer than it asked for.
std::optional<std::string> choice_count_refusal(const ChatCompletionsRequest& r) {
  // The typed request has no field for "n", so it arrives among the unknown keys. Null counts as
  // absent; 1 passes, while 2, 1.0 and "1" are refused.
  const auto n = r.extra_fields.find("n");
  if (n == r.extra_fields.end() || n->is_null()) return std::nullopt;
  if (n->is_number_integer() && *n == 1) return std::nullopt;
  return std::string("n must be 1: this server answers with one choice per request");
}

}  // namespace

HttpResponse refuse(const AppState& state, std::optional<ApiError> category, int status, std::string_view type,
                    std::string_view message) {
  // Without a category the response is built but no error is counted.
  if (category) state.errors->add(*category);
  return error_response(status, type, message);
}

StepResult<CheckedSettings> check_request(const AppState& state, const ChatCompletionsRequest& r) {
  // Gives the checks below one way out: each refusal adds one BadRequest to the counters and
  // answers 400.
  const auto bad = [&](std::string_view message) {
    return common::fail(refuse(state, ApiError::BadRequest, 400, "invalid_request_error", message));
  };
  if (auto message = refuse_unknown_fields(r)) return bad(*message);
  if (auto message = range_refusal(r)) return bad(*message);
  if (auto message = choice_count_refusal(r)) return bad(*message);
  if (auto message = role_refusal(r)) return bad(*message);
  if (auto message = tool_names_refusal(r)) return bad(*message);
  if (auto message = tool_choice_refusal(r)) return bad(*message);

  CheckedSettings settings;
  if (r.kv_quant) {
    auto parsed = engine::parse_request_kv_quant(*r.kv_quant);
    if (!parsed.ok()) return bad("kv_quant: " + parsed.error());
    settings.kv_quant = *parsed;
  }
  if (r.max_ctx) {
    // Tested while the value is still signed: cast first, -1 would become 4294967295 and pass as a
    // huge context.
    if (*r.max_ctx < 1) return bad("max_ctx must be > 0");
    settings.max_ctx = static_cast<uint32_t>(*r.max_ctx);
  }
  if (settings.kv_quant || settings.max_ctx) {
    common::log(LogLevel::Info, kTarget, "chat_completions: per-request KV-config override (issue #26)",
                {{"kv_quant", settings.kv_quant ? "Some(" + settings.kv_quant->debug() + ")" : "None"},
                 {"max_ctx", settings.max_ctx ? "Some(" + std::to_string(*settings.max_ctx) + ")" : "None"}});
  }

  if (r.image_max_tokens && *r.image_max_tokens == 0) return bad("image_max_tokens must be > 0");
  // The request's own value wins over the server-wide one; with neither, the setting stays unset.
  if (r.image_max_tokens) {
    settings.image_max_tokens = *r.image_max_tokens;
  } else if (state.image_max_tokens) {
    settings.image_max_tokens = static_cast<size_t>(*state.image_max_tokens);
  }
  const bool logprobs = r.logprobs.value_or(false);
  if (r.top_logprobs && !logprobs) return bad("top_logprobs requires logprobs to be set to true");
  if (r.top_logprobs && *r.top_logprobs > kMaxTopLogprobs) return bad("top_logprobs must be in [0, 20]");
  // With logprobs on, an absent or zero top_logprobs becomes 1 and 5 stays 5. With logprobs off
  // the result is 0, which stands for none.
  settings.top_logprobs = logprobs ? std::max<uint32_t>(1, r.top_logprobs.value_or(1)) : 0;
  if (r.echo.value_or(false)) return bad(kEchoRefusal);
  auto bias = parse_logit_bias(r.logit_bias);
  if (!bias.ok()) return bad(bias.error());
  settings.logit_bias = std::move(bias).value();
  // Sending both fields is accepted when they agree: 100 and 100 pass, 100 and 200 are refused.
  if (r.max_tokens && r.max_completion_tokens && *r.max_tokens != *r.max_completion_tokens) {
    return bad("max_tokens (" + std::to_string(*r.max_tokens) + ") and max_completion_tokens (" +
               std::to_string(*r.max_completion_tokens) + ") differ; send one of them");
  }
  settings.max_tokens = r.max_tokens ? r.max_tokens : r.max_completion_tokens;
  if (settings.max_tokens && *settings.max_tokens == 0) {
    // Names the field the client really sent. If both were sent they are equal by now, and
    // max_tokens is named.
    return bad(r.max_tokens ? "max_tokens must be > 0" : "max_completion_tokens must be > 0");
  }
  if (r.messages.empty()) return bad("messages must not be empty");
  if (r.service_tier) {
    const std::string& tier = *r.service_tier;
    // Only "priority" changes the setting; the other four accepted names leave the default in
    // place.
    if (tier == "priority") {
      settings.priority = engine::RequestPriority::interactive;
    } else if (tier != "auto" && tier != "default" && tier != "flex" && tier != "scale") {
      return bad("service_tier must be one of \"auto\", \"default\", \"flex\", \"scale\" or \"priority\"");
    }
  }

  // The bounds error builds its own response, so it bypasses `bad` and the error has to be counted
  // by hand here.
  auto bounds = check_chat_bounds(r);
  if (!bounds.ok()) {
    state.errors->add(ApiError::BadRequest);
    return common::fail(bounds.error().response());
  }
  return settings;
}

// Takes the first "system" message only; a "developer" message does not count as one. A system
// message without content gives an empty string, which callers can tell from the nullopt of a
// request that has none.
std::optional<std::string> system_prompt_of(const ChatCompletionsRequest& request) {
  for (const auto& message : request.messages) {
    if (message.role == "system") return message.content ? message.content->as_text() : std::string();
  }
  return std::nullopt;
}

std::vector<engine::NormalizedTool> normalized_tools(const ChatCompletionsRequest& request) {
  std::vector<engine::NormalizedTool> tools;
  if (!request.tools) return tools;
  for (const auto& tool : *request.tools) {
    // The tool's "type" is not carried over. Parameters the client left out arrive as JSON null.
    tools.push_back({tool.function.name, tool.function.description, tool.function.parameters});
  }
  return tools;
}

std::optional<engine::NormalizedToolChoice> normalized_tool_choice(const ChatCompletionsRequest& request) {
  if (!request.tool_choice) return std::nullopt;
  using Kind = engine::NormalizedToolChoice::Kind;
  engine::NormalizedToolChoice choice;
  if (const auto* mode = std::get_if<std::string>(&request.tool_choice->value)) {
    // Any text other than "none" and "required" becomes Auto, "auto" included. An absent
    // tool_choice has already returned nullopt, so the two cases stay distinct.
    choice.kind = *mode == "none" ? Kind::None : *mode == "required" ? Kind::Required : Kind::Auto;
  } else {
    choice.kind = Kind::Named;
    choice.name = std::get<NamedToolChoice>(request.tool_choice->value).function.name;
  }
  return choice;
}

std::optional<engine::NormalizedResponseFormat> normalized_response_format(const ChatCompletionsRequest& r) {
  if (!r.response_format) return std::nullopt;
  using Kind = engine::NormalizedResponseFormat::Kind;
  engine::NormalizedResponseFormat format;
  const auto& value = r.response_format->value;
  if (std::holds_alternative<ResponseFormat::Text>(value)) {
    // An explicit "text" format still yields a value, unlike an absent response_format, which
    // gives nullopt.
    format.kind = Kind::Text;
    COMMON_LOG(LogLevel::Debug, kTarget, "chat_completions: response_format=text (no-op)",
               {{"model_id", r.model}, {"response_format", "Text"}});
  } else if (std::holds_alternative<ResponseFormat::JsonObject>(value)) {
    format.kind = Kind::JsonObject;
    COMMON_LOG(LogLevel::Debug, kTarget, "chat_completions: response_format parsed; the decoding constraint enforces it",
               {{"model_id", r.model}, {"response_format", "JsonObject"}});
  } else {
    // The variant has three alternatives and two are ruled out above, so this std::get cannot
    // throw. A fourth alternative would need its own branch before this one.
    const auto& json_schema = std::get<ResponseFormat::JsonSchema>(value).json_schema;
    format.kind = Kind::JsonSchema;
    format.name = json_schema.name;
    format.schema = json_schema.schema;
    format.strict = json_schema.strict;
    COMMON_LOG(LogLevel::Debug, kTarget, "chat_completions: response_format parsed; the decoding constraint enforces it",
               {{"model_id", r.model}, {"response_format", "JsonSchema"}, {"schema_name", json_schema.name}});
  }
  return format;
}

}  // namespace tessel::server::openai::chat
