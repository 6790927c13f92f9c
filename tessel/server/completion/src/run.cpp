/*
 * Takes one completion request from its body to its answer, whatever the protocol. The steps run
 * in a fixed order: read, check the model, render the prompt, settle limits and sampling, plan
 * constraint and reasoning, load, fit the context, admit. Each step either adds to the one
 * GenerationRequest inside Asked or ends the request with a response. Checks that need no loaded
 * model come before the load. At the end the request and the model move into the job, which the
 * protocol's streaming or blocking handler answers.
 */
#include "tessel/server/completion/run.h"

#include <chrono>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/server/bounds/bounds.h"
#include "tessel/server/completion/generation_plan.h"
#include "tessel/server/completion/generation_request.h"
#include "tessel/server/completion/session.h"
#include "tessel/server/completion/tools.h"
#include "tessel/server/http/errors.h"
#include "tessel/server/image_io/image_io.h"

namespace tessel::server::completion {
namespace {

using common::LogLevel;

// Used when the request names no max_tokens; the server's cap is still applied to it.
constexpr uint32_t kDefaultMaxTokens = 512;

// A step's error is a complete HTTP response, so the caller returns it unchanged.
template <class T>
using Step = common::Result<T, HttpResponse>;

// The refusals of the shared steps, counted in their category (none: not counted) and answered
// with the protocol's type names.
class Refusals {
 public:
  Refusals(const AppState& state, const Protocol& protocol) : state_(state), protocol_(protocol) {}

  // The type passed in is the shared name; protocol_.error_type() translates it, so callers never
  // spell a protocol's own names.
  HttpResponse operator()(std::optional<ApiError> category, int status, std::string_view type,
                          std::string_view message) const {
    if (category) state_.errors->add(*category);
    return error_response(status, protocol_.error_type(type), message);
  }
  HttpResponse bad_request(std::string_view message) const {
    return (*this)(ApiError::BadRequest, 400, "invalid_request_error", message);
  }

 private:
  // Both are borrowed, so a Refusals must not outlive the call that made it.
  const AppState& state_;
  const Protocol& protocol_;
};

std::string route_text(const Protocol& protocol, std::string_view what) {
  return std::string(protocol.route) + ": " + std::string(what);
}

// The conversation rendered and encoded; a cancelled wait gives the uncounted answer of a
// request whose time limit passed or whose client left (nobody reads it).
Step<std::vector<uint32_t>> prompt_ids(const AppState& state, const Protocol& protocol, const Refusals& refuse,
                                       const ModelEntry& entry, Asked& asked, const ToolPlan& tools,
                                       std::optional<bool> enable_thinking, const common::CancelFlag& cancel) {
  // This empties asked.conversation, so the prompt can be rendered only once per request. The
  // model id stays readable for the logs below.
  auto ids = render_prompt_ids(state, entry, std::move(asked.conversation), tools.template_tools, enable_thinking,
                               cancel);
  if (ids.ok()) return std::move(ids).value();
  const PromptFailure& failure = ids.error();
  const std::string& model_id = asked.request.model_id;
  switch (failure.stage) {
    case PromptFailure::Stage::Cancelled: return common::fail(error_response(408, "timeout", failure.message));
    case PromptFailure::Stage::Crashed:
      // The exception's text goes to the log only; the client gets a fixed message.
      common::log(LogLevel::Warn, protocol.log_target, "prompt pipeline task panicked",
                  {{"model_id", model_id}, {"error", failure.message}});
      return common::fail(refuse(ApiError::Internal, 500, "internal_error", "prompt pipeline task panicked"));
    case PromptFailure::Stage::Render:
    case PromptFailure::Stage::Encode: break;
  }
  common::log(LogLevel::Warn, protocol.log_target, "prompt pipeline failed",
              {{"model_id", model_id}, {"error", failure.message}});
  // Render and encode failures do pass their text on to the client.
  return common::fail(refuse(ApiError::Upstream, 503, "service_unavailable", failure.message));
}

// Pictures the client may not send, answered before the model loads.
std::optional<HttpResponse> picture_refusal(const AppState& state, const Refusals& refuse,
                                            const engine::GenerationRequest& request) {
  if (auto bound = check_images(request.images.size()); !bound.ok()) {
    // Counted by hand because the bound's error already brings its own response and does not go
    // through refuse.
    state.errors->add(ApiError::BadRequest);
    return bound.error().response();
  }
  for (size_t i = 0; i < request.images.size(); ++i) {
    if (auto refusal = image_io::client_reference_refusal(request.images[i])) {
      // Images are numbered from 0 in the message, so the first one is "image 0".
      return refuse.bad_request("image " + std::to_string(i) + ": " + *refusal);
    }
  }
  return std::nullopt;
}

// Parts the loaded model cannot read are the client's mistake, answered before the request queues.
std::optional<HttpResponse> media_refusal(const Refusals& refuse, const engine::Generator& generator,
                                          const engine::GenerationRequest& request) {
  // Images are looked at first: a request with both kinds, sent to a model that reads neither, is
  // told about "image_url" only.
  const char* part = !request.images.empty() && !generator.accepts_images() ? "image_url"
                     : !request.audio_clips.empty() && !generator.accepts_audio() ? "input_audio"
                                                                                   : nullptr;
  if (part == nullptr) return std::nullopt;
  return refuse.bad_request("model '" + request.model_id + "' does not take \"" + part +
                            "\" content parts (it reads text only); send the message without them");
}

}  // namespace

HttpResponse run(const AppState& state, const RouteRequest& route, const Protocol& protocol, const ReadAsked& read) {
  const HttpRequest& http = route.http;
  const Refusals refuse(state, protocol);
  // Taken before the body is read, so the start time handed to the job also covers rendering and
  // loading.
  const auto start = std::chrono::steady_clock::now();
  const std::string* id_header = http.header("x-request-id");
  const std::string request_id =
      resolve_request_id(id_header ? std::optional<std::string_view>(*id_header) : std::nullopt);
  common::log(LogLevel::Info, protocol.log_target, route_text(protocol, "incoming request"),
              {{"request_id", request_id}, {"route", std::string(protocol.route)}});

  auto read_body = read();
  if (!read_body.ok()) return std::move(read_body).error();
  Asked asked = std::move(read_body).value();
  engine::GenerationRequest& request = asked.request;
  // A copy, not a reference: the request is moved into admit_job() below, while the id is still
  // needed for that same call's settings.
  const std::string model_id = request.model_id;

  // The model, the tools its template renders, what depends on its vocabulary.
  const ModelEntry* entry = state.registry->get(model_id);
  // Past this check entry is not null and has both a template and a tokenizer, which the following
  // steps dereference unchecked.
  if (auto refusal = unready_model_refusal(state, model_id, entry, "service_unavailable", protocol.log_target)) {
    return refuse(refusal->category, refusal->status, refusal->type, refusal->message);
  }
  ToolPlan tools;
  tools.tools = std::move(asked.tools);
  tools.choice = std::move(asked.tool_choice);
  plan_template_tools(tools, entry, entry->tools_supported, model_id, protocol.log_target);
  // Has to come before resolve_sampling(), which takes the bias map away, and it spares a bad
  // request the cost of rendering.
  if (auto outside = logit_bias_outside_vocabulary(asked.logit_bias, *entry->tokenizer)) {
    return refuse.bad_request(*outside);
  }
  // The request's setting goes before the server's; with neither set it stays empty.
  std::optional<bool> enable_thinking = asked.enable_thinking ? asked.enable_thinking : state.enable_thinking;
  // A forced call is the whole answer: the template renders the reasoning already closed.
  if (forces_tool_call(*entry, tools.tools, tools.choice)) enable_thinking = false;

  // The prompt.
  auto prompt = prompt_ids(state, protocol, refuse, *entry, asked, tools, enable_thinking, route.cancel);
  if (!prompt.ok()) return std::move(prompt).error();
  request.prompt_ids = std::move(prompt).value();
  const uint64_t prompt_tokens = request.prompt_ids.size();
  COMMON_LOG(LogLevel::Debug, protocol.log_target, "prompt pipeline complete",
             {{"model_id", model_id}, {"prompt_token_count", std::to_string(prompt_tokens)}, {"template_used", "true"}});
  record_metric(state.event_recorder, "prompt_tokens", model_id, entry->path_text, static_cast<double>(prompt_tokens));

  // The output cap, the session, the sampling.
  auto max_tokens = enforce_max_tokens_cap(asked.max_tokens.value_or(kDefaultMaxTokens), state.max_tokens_cap);
  if (!max_tokens.ok()) return refuse.bad_request(max_tokens.error());
  // Requests refused before this point leave the session cache untouched.
  const Session session =
      touch_session(state, http, model_id, protocol.log_target, route_text(protocol, "session cache lookup"));
  resolve_sampling(*asked.sampling, {state.default_temperature, entry->generation_config.get()}, asked.top_logprobs,
                   std::move(asked.logit_bias), request, protocol.route, protocol.log_target);

  // The constraint a tool choice or the response format asks for, and the reasoning around it.
  if (common::log_enabled(LogLevel::Debug)) {
    common::log(LogLevel::Debug, protocol.log_target, route_text(protocol, "tools parsed, injected into template"),
                {{"model_id", model_id},
                 {"tool_count", std::to_string(tools.tools.size())},
                 {"tool_choice", tools.choice ? "Some(" + tools.choice->debug_text() + ")" : "None"}});
  }
  auto constrained = plan_decoding_constraint(*entry, tools.tools, tools.choice, request.response_format);
  // No category is passed, so this refusal does not show in the error counters.
  if (!constrained.ok()) return refuse(std::nullopt, 400, constrained.error().type, constrained.error().message);
  ConstraintPlan constraint = std::move(constrained).value();
  const ReasoningPlan reasoning = plan_reasoning(*entry, constraint, enable_thinking, asked.thinking_budget,
                                                 request.thinking_end_token, max_tokens.value());

  if (auto refusal = picture_refusal(state, refuse, request)) return std::move(*refusal);
  request.max_tokens = max_tokens.value();
  // Must follow plan_reasoning(), which still needs the whole constraint plan that this call takes
  // apart.
  take_plans(state, session, tools, constraint, reasoning, request);

  // The load; the decode lease comes with the model.
  auto ensured = state.ensure_loaded(model_id);
  if (!ensured.ok()) return refuse(ApiError::Upstream, 503, "service_unavailable", ensured.error());
  EnsuredModel model = std::move(ensured).value();
  // Only the loaded generator knows which media it accepts, so this cannot join the picture checks
  // above.
  if (auto refusal = media_refusal(refuse, *model.generator, request)) return std::move(*refusal);
  // The pictures' soft tokens are part of the prompt for the context, admission and usage.
  auto image_tokens = model.generator->image_prompt_tokens(request);
  if (!image_tokens.ok()) return refuse.bad_request(image_tokens.error());
  // Has to be stored before prompt_token_count() is taken, or the pictures would be missing from
  // the context check.
  request.image_prompt_tokens = image_tokens.value();

  // The context: the prompt must fit, and the answer gets what it leaves.
  const uint64_t context_limit = effective_context_limit(state, model_id, request.max_ctx);
  auto fitted = fit_output_to_context(engine::prompt_token_count(request), context_limit, request.max_tokens);
  if (!fitted.ok()) return refuse(ApiError::ContextOverflow, 400, "context_length_exceeded", fitted.error());
  request.max_tokens = fitted.value();

  // How the answer is read; the admission gates; the answer.
  const ParserMode parser = parser_mode(constraint, tools, request);
  const bool stream = request.stream;
  auto admitted = admit_job(state, route, std::move(request), std::move(model),
                            JobSettings{model_id, request_id, start, parser, protocol.sla_refusal_log, asked.priority});
  // Admission builds its own refusal, so the protocol rewords the finished response instead of
  // going through refuse.
  if (!admitted.ok()) return protocol.in_terms(std::move(admitted).error());
  CompletionJob job = std::move(admitted).value();
  // Only asked.request was moved from; the other fields of asked are still valid here.
  job.context.include_usage = asked.include_usage;
  return stream ? protocol.streaming(std::move(job)) : protocol.blocking(std::move(job));
}

}  // namespace tessel::server::completion
