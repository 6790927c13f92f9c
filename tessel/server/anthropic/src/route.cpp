/*
 * Serves the messages route by reading the body, checking it and handing it to the shared
 * completion run. The run gets a protocol table with this API's error names and answer generators,
 * and a callback that turns the request into the shared form. A refusal found by the checks is
 * counted as a bad request and returned as the callback's error. The parsed body stays in the
 * handler's frame throughout the run, because the shared form points into it.
 */
#include "tessel/server/anthropic/route.h"

#include "common/json_write.h"
#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/server/anthropic/blocking.h"
#include "tessel/server/anthropic/checks.h"
#include "tessel/server/anthropic/conversation.h"
#include "tessel/server/anthropic/errors.h"
#include "tessel/server/anthropic/request.h"
#include "tessel/server/anthropic/streaming.h"
#include "tessel/server/completion/run.h"
#include "tessel/server/logged_json/logged_json.h"

namespace tessel::server::anthropic {
namespace {

constexpr const char* kTarget = "tessel_server::anthropic::route";

using common::LogLevel;

// Designated initialisers must follow the order in which Protocol declares its members.
constexpr completion::Protocol kMessagesProtocol{
    .route = "messages",
    .log_target = kTarget,
    .sla_refusal_log = "admission rejected by anticipatory SLA controller (anthropic)",
    .error_type = protocol_error_type,
    .in_terms = in_protocol_terms,
    .blocking = generate_blocking,
    .streaming = generate_streaming,
};

HttpResponse bad_request(const AppState& state, std::string_view message) {
  state.errors->add(ApiError::BadRequest);
  return error_response(400, "invalid_request_error", message);
}

void log_ignored_fields(const MessagesRequest& r) {
  if (!common::log_enabled(LogLevel::Debug)) return;
  // The field names alone are logged, not their values.
  for (const auto& [key, value] : r.extra.items()) {
    common::log(LogLevel::Debug, kTarget, "messages: ignoring unknown request field", {{"field", key}});
  }
  if (r.metadata) {
    COMMON_LOG(LogLevel::Debug, kTarget, "messages: ignoring metadata",
               {{"metadata", common::json::dump(*r.metadata)}});
  }
}

// The checks of the request, its bounds and conversation, and its shared terms. Its sampling
// keys stay in `r`, which the run reads in place.
common::Result<completion::Asked, HttpResponse> read_messages(const AppState& state, MessagesRequest& r) {
  log_ignored_fields(r);
  if (auto message = parameter_refusal(r)) return common::fail(bad_request(state, *message));
  // This refusal brings its own response, so bad_request cannot be used and the count is added by
  // hand.
  if (auto bounds = check_messages_bounds(r); !bounds.ok()) {
    state.errors->add(ApiError::BadRequest);
    return common::fail(bounds.error().response());
  }
  std::optional<std::string> system_text = system_text_of(r);
  // The conversation is built from system_text before the text is moved into the request below;
  // swapping the two would hand it a moved-from string.
  auto conversation = template_messages(r, system_text);
  if (!conversation.ok()) return common::fail(bad_request(state, conversation.error()));
  auto choice = map_tool_choice(r.tool_choice);
  if (!choice.ok()) return common::fail(bad_request(state, choice.error()));

  completion::Asked asked;
  engine::GenerationRequest& request = asked.request;
  request.model_id = r.model;
  request.stop = r.stop_sequences.value_or(std::vector<std::string>{});
  request.system_prompt = std::move(system_text);
  request.stream = r.stream;
  asked.conversation = std::move(conversation).value();
  asked.tools = normalized_tools(r);
  asked.tool_choice = std::move(choice).value();
  // Points into the caller's request instead of copying, so r must outlive the returned value.
  asked.sampling = &r.sampling;
  asked.max_tokens = r.max_tokens;
  return asked;
}

}  // namespace

HttpResponse messages(AppState state, RouteRequest& route) {
  auto extracted = LoggedJson<MessagesRequest>::from_request(route.http, read_messages_request);
  if (!extracted.ok()) return std::move(extracted).error();
  MessagesRequest& body = extracted->value;
  // The callback captures by reference; state and body live in this frame until run returns.
  return completion::run(state, route, kMessagesProtocol, [&] { return read_messages(state, body); });
}

}  // namespace tessel::server::anthropic
