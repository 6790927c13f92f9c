/*
 * Carries a prepared generation request through the admission gates into a CompletionJob, and
 * holds the steps the answer paths then share: parsing tool calls, waiting for items, cutting an
 * answer short, counting and measuring. admit_job comes first, as the CompletionContext it fills
 * gives the later steps their cancel flags, deadline, model id and queue figures. While an answer
 * runs, await_item asks answer_cut before each wait, and cut_response turns a cut into the HTTP
 * reply.
 */
#include "tessel/server/completion/completion.h"

#include "common/float_format.h"
#include "common/log.h"
#include "tessel/server/admission/controller.h"
#include "tessel/server/admission/request_admission.h"
#include "tessel/server/engine/helpers.h"
#include "tessel/server/engine/timing.h"
#include "tessel/server/http/errors.h"

namespace tessel::server::completion {
namespace {

constexpr const char* kTarget = "tessel_server::openai::generate";
// A model limit of 2,000,000 is reported as 1,048,576; smaller limits go through unchanged.
constexpr uint64_t kLiveMetricCtxCap = 1'048'576;

}  // namespace

common::Result<CompletionJob, HttpResponse> admit_job(const AppState& state, const RouteRequest& route,
                                                      engine::GenerationRequest request, EnsuredModel model,
                                                      JobSettings settings) {
  const uint64_t prompt_tokens = engine::prompt_token_count(request);
  // A refusal here returns before the request queues for the GPU or counts as started. Without an
  // admission controller only this check is skipped; the wait below still applies.
  if (state.admission) {
    if (auto refusal = admission::check_request_admission(state, prompt_tokens, admission::current_kv_bytes(state),
                                                          request.max_tokens, settings.sla_refusal_log)) {
      return common::fail(std::move(*refusal));
    }
  }
  auto admitted = admission::wait_for_gpu(state, route.cancel, settings.priority);
  if (!admitted.ok()) return common::fail(std::move(admitted).error());
  const uint64_t queue_depth = admitted->pending_at_admit;
  const uint64_t queue_wait_ms = admitted->queue_wait_ms;
  // Taken before the admission is moved into the request on the next line; answer_cut later reads
  // this flag to learn that the request had to give way.
  const common::CancelFlag gave_way = admitted->admission.gave_way();
  request.admission.emplace(std::move(admitted->admission));
  state.requests_started->fetch_add(1, std::memory_order_relaxed);
  const uint64_t live_ctx = std::min(state.effective_max_ctx_for(settings.model_id), kLiveMetricCtxCap);
  emit_live_metric(state, settings.model_id, live_ctx, MetricKind::QueueWaitMs, queue_wait_ms);
  emit_live_metric(state, settings.model_id, live_ctx, MetricKind::QueueDepth, queue_depth);

  // A greedy run without a constraint comes out the same again: it may be replayed.
  const bool has_constraint = request.constraint != nullptr;
  const bool replay = !has_constraint && request.sampling.temperature <= 0.0f;
  common::log(common::LogLevel::Info, kTarget, "admitted to the GPU queue",
              {{"request_id", settings.request_id},
               {"priority", settings.priority == engine::RequestPriority::interactive ? "interactive" : "standard"},
               {"queue_wait_ms", std::to_string(queue_wait_ms)},
               {"prompt_tokens", std::to_string(prompt_tokens)}});
  common::log(common::LogLevel::Info, kTarget, "token-replay eligibility",
              {{"request_id", settings.request_id},
               {"replay_eligible", replay ? "true" : "false"},
               {"temperature", common::format_f32_plain(request.sampling.temperature)},
               {"has_constraint", has_constraint ? "true" : "false"}});

  CompletionJob job;
  // The plan is read from the request, so it must be built before the request is moved into the
  // job.
  if (replay) job.plan = RequestPlan::from_gen_req(request);
  job.request = std::move(request);
  job.lease = std::move(model.lease);
  CompletionContext& context = job.context;
  context.state = state;
  context.generator = std::move(model.generator);
  context.model_id = std::move(settings.model_id);
  context.request_id = std::move(settings.request_id);
  context.start = settings.start;
  context.parser = settings.parser;
  context.cold = model.loaded_now;
  // The capped figure, so that count_usage reports the same context size as the queue metrics
  // above.
  context.ctx_limit = live_ctx;
  context.queue_depth = queue_depth;
  context.queue_wait_ms = queue_wait_ms;
  context.cancel = route.cancel;
  context.gave_way = gave_way;
  context.deadline = route.deadline;
  context.time_limit_secs = route.time_limit_secs;
  return job;
}

std::optional<ToolCallStreamParser> make_tool_parser(const ParserMode& mode, const engine::GenerationRequest& request) {
  if (!mode.format) return std::nullopt;
  ToolCallStreamParser parser(*mode.format);
  if (request.tools) {
    for (const auto& tool : *request.tools) {
      // Parameters that are not a JSON object, null among them, are left undeclared. The round
      // trip through text gives the plain nlohmann::json value that declare_tool is handed.
      if (tool.parameters.is_object()) parser.declare_tool(tool.name, nlohmann::json::parse(tool.parameters.dump()));
    }
  }
  return parser;
}

void append_through_parser(std::optional<ToolCallStreamParser>& parser, const std::string& text, std::string& into) {
  if (!parser) {
    into += text;
  } else if (!text.empty()) {
    parser->push(text);
    // Only what take_text hands back reaches `into`, so the same parser has to serve all pieces of
    // one answer.
    into += parser->take_text();
  }
}

ApiError engine_error_category(const Error& error) {
  if (const auto* oom = error.oom_detail()) {
    // Has no default: a phase not listed here falls through to the checks by kind below.
    switch (oom->phase) {
      case OomPhase::LoadWeights: return ApiError::OomLoad;
      case OomPhase::LoadKvCache: return ApiError::OomKvCache;
      case OomPhase::Generation: return ApiError::OomMidStream;
    }
  }
  if (error.kind() == Error::Kind::InvalidInput) return ApiError::BadRequest;
  return error.kind() == Error::Kind::SmokeProbe ? ApiError::Internal : ApiError::Upstream;
}

void count_engine_failure(const AppState& state, const Error& error) {
  state.errors->add(engine_error_category(error));
  state.requests_failed->fetch_add(1, std::memory_order_relaxed);
}

void emit_live_metric(const AppState& state, std::string_view model_id, uint64_t ctx_limit, MetricKind kind,
                      uint64_t value) {
  if (!state.drainer.has_drainer()) return;
  MetricEvent event;
  event.model_id = model_id;
  event.kv_quant = "none";
  event.ts_utc = engine::spsc_ts();
  event.kind = kind;
  event.value = value;
  event.ctx_max = ctx_limit;
  state.drainer.try_emit(std::move(event));
}

// Whole milliseconds, rounded down: 1.9 ms gives 1. `start` must not lie in the future, as a
// negative span would wrap to a huge unsigned value.
uint64_t elapsed_ms(SteadyTime start) {
  const auto since = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// `between` runs after the first-token record and the ring sample but before the phase record; an
// empty function is skipped.
void record_first_token(const CompletionContext& context, uint64_t ttft_ms, std::string_view ttft_message,
                        std::string_view phase_message, const std::function<void()>& between) {
  const std::string ttft = std::to_string(ttft_ms);
  common::log(common::LogLevel::Info, kTarget, std::string(ttft_message),
              {{"model_id", context.model_id}, {"ttft_ms", ttft}, {"request_id", context.request_id}});
  context.state.ttft_ring->push(TtftSample{context.model_id, ttft_ms});
  if (between) between();
  if (common::log_enabled(common::LogLevel::Debug)) {
    common::log(common::LogLevel::Debug, kTarget, std::string(phase_message),
                {{"model_id", context.model_id}, {"phase", "Decode"}, {"ttft_ms", ttft}});
  }
  // The recording is spawned, so the answer does not wait for it. The lambda holds its own copies
  // because it may run after the context is gone.
  if (auto recorder = context.state.event_recorder) {
    (void)context.state.blocking->spawn([recorder, model_id = context.model_id, cold = context.cold, ttft_ms] {
      engine::record_ttft_and_prefill(*recorder, model_id, cold, ttft_ms);
    });
  }
}

double TokenClock::mean_gap_ms() const {
  // n tokens have n - 1 gaps: five tokens whose first and last are 200 ms apart give 200 / 4 = 50
  // ms. A single token has no gap, and returning 0 here also avoids dividing by zero.
  if (count_ < 2) return 0.0;
  const std::chrono::duration<double, std::milli> span = last_ - first_;
  return span.count() / static_cast<double>(count_ - 1);
}

void count_completion(const AppState& state, uint32_t prompt_tokens, uint32_t completion_tokens) {
  state.tokens_in->fetch_add(prompt_tokens, std::memory_order_relaxed);
  state.tokens_out->fetch_add(completion_tokens, std::memory_order_relaxed);
  state.requests_completed->fetch_add(1, std::memory_order_relaxed);
}

void count_usage(const CompletionContext& context, uint32_t prompt_tokens, uint32_t completion_tokens) {
  emit_live_metric(context.state, context.model_id, context.ctx_limit, MetricKind::PromptTokensLive,
                   prompt_tokens);
  emit_live_metric(context.state, context.model_id, context.ctx_limit, MetricKind::CompletionTokensLive,
                   completion_tokens);
  count_completion(context.state, prompt_tokens, completion_tokens);
}

void record_step_sample(const CompletionContext& context, uint32_t prompt_tokens, uint64_t ttft_ms,
                        const TokenClock& clock, std::string_view message) {
  if (!context.state.admission) return;
  admission::StepMetrics step;
  step.prompt_tokens = prompt_tokens;
  step.decode_kv_bytes = context.generator->kv_cache_bytes();
  step.ttft_ms = ttft_ms;
  step.itl_ms = clock.mean_gap_ms();
  step.decode_steps = clock.count();
  step.queue_depth = context.queue_depth;
  step.queue_wait_ms = context.queue_wait_ms;
  context.state.admission->record_step(step);
  // step_ms in this record is the time since context.start, not that of one decode step.
  if (common::log_enabled(common::LogLevel::Debug)) {
    common::log(common::LogLevel::Debug, kTarget, std::string(message),
                {{"prompt_tokens", std::to_string(prompt_tokens)},
                 {"decode_kv_bytes", std::to_string(step.decode_kv_bytes)},
                 {"step_ms", std::to_string(elapsed_ms(context.start))},
                 {"queue_depth", std::to_string(step.queue_depth)},
                 {"queue_wait_ms", std::to_string(step.queue_wait_ms)}});
  }
}

// The order sets which cause wins: a deadline that passes during a shutdown answers 408, not 503.
// Each cut returned has already been counted as an error, so a caller that gets one must not ask
// again.
std::optional<AnswerCut> answer_cut(const CompletionContext& context, bool with_deadline) {
  const AppState& state = context.state;
  if (with_deadline && context.deadline && state.clock->now() >= *context.deadline) {
    state.errors->add(ApiError::Timeout);
    return AnswerCut{408, "timeout", "request exceeded " + std::to_string(context.time_limit_secs) + " second timeout",
                     std::nullopt};
  }
  if (state.stop_cut.cancelled()) {
    state.errors->add(ApiError::Upstream);
    return AnswerCut{503, "service_unavailable", "server is shutting down; the answer ended before it was complete",
                     std::nullopt};
  }
  if (context.gave_way.cancelled()) {
    state.errors->add(ApiError::Upstream);
    // Only this cut carries a retry hint, which cut_response sends as a Retry-After of one second.
    return AnswerCut{503, "service_unavailable",
                     "this request gave way to an interactive one before its answer was complete; send it again",
                     "1"};
  }
  return std::nullopt;
}

HttpResponse cut_response(const AnswerCut& cut) {
  HttpResponse response = error_response(cut.status, cut.type, cut.message);
  if (cut.retry_after) response.set_header("Retry-After", *cut.retry_after);
  return response;
}

// Waits in slices of kCutCheckPeriod, so a shutdown or a giving way is noticed even while no item
// arrives. The deadline is not checked here (the `false` below), so callers must watch it
// themselves.
Awaited await_item(const CompletionContext& context, ReplayStream& stream) {
  while (true) {
    if (auto cut = answer_cut(context, false)) {
      return Awaited{Awaited::Kind::Cut, std::nullopt, std::move(cut)};
    }
    auto got = stream.receive(async::Wait::after(kCutCheckPeriod).or_cancelled(context.cancel));
    switch (got.status) {
      case async::ReceiveStatus::Value: return Awaited{Awaited::Kind::Item, std::move(got.value), std::nullopt};
      // A stream that ends after the request gave way must not pass for a complete answer.
      case async::ReceiveStatus::Ended:
        if (context.gave_way.cancelled()) continue;  // the cut above answers for it
        return Awaited{Awaited::Kind::Ended, std::nullopt, std::nullopt};
      case async::ReceiveStatus::Cancelled: return Awaited{Awaited::Kind::Cancelled, std::nullopt, std::nullopt};
      // Leaves only the switch; the loop then checks for a cut and waits another period.
      case async::ReceiveStatus::TimedOut: break;
    }
  }
}

bool is_header_safe(std::string_view value) {
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, pass; as negative signed values
  // they would fall below 0x20. CR and LF are refused, since they would end the header line.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace tessel::server::completion
