/*
 * Turns the body of a chat request into the terms the shared completion code works from. The
 * handler reads the body into a typed request, then hands completion::run a callback that checks
 * that request and fills a completion::Asked, along with a protocol record naming this route's log
 * texts and answer writers. A refusal from the read or the checks is already a finished HTTP
 * response and is passed up unchanged. The parsed body stays in the handler's frame, because the
 * filled terms point back into it.
 */
#include "tessel/server/openai/chat.h"

#include "chat_steps.h"
#include "common/log.h"
#include "tessel/server/completion/run.h"
#include "tessel/server/logged_json/logged_json.h"
#include "tessel/server/openai/generate.h"
#include "tessel/server/openai/streaming.h"

namespace tessel::server::openai {
namespace {

using common::LogLevel;
using namespace chat;

// The shared steps' error type names are this protocol's own.
std::string_view same_type(std::string_view shared_type) { return shared_type; }
HttpResponse as_built(HttpResponse refusal) { return refusal; }

// Both hooks are identities, so error types and refusals from the shared steps go out as they were
// built.
constexpr completion::Protocol kChatProtocol{
    .route = "chat_completions",
    .log_target = kTarget,
    .sla_refusal_log = "admission rejected by anticipatory SLA controller",
    .error_type = same_type,
    .in_terms = as_built,
    .blocking = generate_blocking,
    .streaming = generate_streaming,
};

// The checks of the request and its shared terms. Its sampling keys stay in `r`, which the
// run reads in place.
common::Result<completion::Asked, HttpResponse> read_chat(const AppState& state, ChatCompletionsRequest& r) {
  // Comes first because the lines below take the values as valid. A refusal has already been
  // counted and built by check_request, so it is only moved up.
  auto checked = check_request(state, r);
  if (!checked.ok()) return common::fail(std::move(checked).error());
  CheckedSettings settings = std::move(checked).value();

  completion::Asked asked;
  engine::GenerationRequest& request = asked.request;
  request.model_id = r.model;
  request.stop = r.stop ? r.stop->to_list() : std::vector<std::string>{};
  request.system_prompt = system_prompt_of(r);
  request.stream = r.stream;
  request.response_format = normalized_response_format(r);
  request.thinking_start_token = r.thinking_start_token;
  request.thinking_end_token = r.thinking_end_token;
  request.kv_quant = settings.kv_quant;
  request.max_ctx = settings.max_ctx;
  request.image_max_tokens = settings.image_max_tokens;
  RequestMedia media = extract_request_media(r.messages);
  // Logged before the audio list is moved into the request below, while both counts can still be
  // read.
  if (common::log_enabled(LogLevel::Debug)) {
    common::log(LogLevel::Debug, kTarget, "content-part extraction",
                {{"image_count", std::to_string(media.images.size())}, {"audio_count", std::to_string(media.audio.size())}});
  }
  for (auto& image : media.images) request.images.push_back(std::move(image.text));
  request.audio_clips = std::move(media.audio);

  asked.conversation.reserve(r.messages.size());
  for (const auto& message : r.messages) asked.conversation.push_back(to_template_message(message));
  asked.tools = normalized_tools(r);
  asked.tool_choice = normalized_tool_choice(r);
  // A pointer into `r`, not a copy: `r` must outlive every use of `asked`.
  asked.sampling = &r.sampling;
  // 0 means the client did not ask for log-probabilities; otherwise 1 to 20.
  asked.top_logprobs = settings.top_logprobs;
  asked.logit_bias = std::move(settings.logit_bias);
  asked.max_tokens = settings.max_tokens;
  asked.priority = settings.priority;
  asked.enable_thinking = r.enable_thinking;
  asked.thinking_budget = r.thinking_budget;
  asked.include_usage = r.stream_options && r.stream_options->include_usage;
  return asked;
}

}  // namespace

HttpResponse chat_completions(AppState state, RouteRequest& route) {
  auto extracted = LoggedJson<ChatCompletionsRequest>::from_request(route.http, read_chat_request);
  if (!extracted.ok()) return std::move(extracted).error();
  ChatCompletionsRequest& body = extracted->value;
  // The callback holds `state` and `body` by reference, so it is valid only while this frame is
  // alive.
  return completion::run(state, route, kChatProtocol, [&] { return read_chat(state, body); });
}

}  // namespace tessel::server::openai
