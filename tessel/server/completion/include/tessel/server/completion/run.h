#pragma once
// The one order of a generation request, whichever protocol it came in: the protocol reads
// its body into the shared terms (its own checks, its refusals in its own words), and `run`
// takes it from there: the model's readiness, the tools, the prompt, the output cap, the
// session, the sampling, the decoding constraint and the reasoning around it, the pictures,
// the load, the context fit, the admission gates and, last, the protocol's blocking or
// streamed answer. A refusal on the way is counted in its category and answered with the
// protocol's error type names.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tessel/server/completion/completion.h"
#include "tessel/server/completion/prompt_pipeline.h"
#include "tessel/server/completion/sampling.h"
#include "tessel/server/engine/types.h"
#include "tessel/server/http/route.h"

namespace tessel::server::completion {

// What a protocol brings to the shared order.
struct Protocol {
  std::string_view route;       // "chat_completions", "messages": starts the texts of its log records
  const char* log_target;
  const char* sla_refusal_log;  // the warning a refusal of the anticipatory check is logged with
  // The protocol's name for an error type the shared steps answer with ("service_unavailable",
  // "internal_error"), and the same renaming applied to a refusal built elsewhere.
  std::string_view (*error_type)(std::string_view shared_type);
  HttpResponse (*in_terms)(HttpResponse refusal);
  HttpResponse (*blocking)(CompletionJob job);
  HttpResponse (*streaming)(CompletionJob job);
};

// A request body in the shared terms, once the protocol's own checks have passed.
struct Asked {
  // What the generation carries as the client set it: the model id, stop strings, stream, the
  // system prompt, the response format, pictures and audio clips, the reasoning markers and the
  // per-request KV settings (max_ctx also bounds the context). `run` fills in the rest.
  engine::GenerationRequest request;
  std::vector<OwnedTplMessage> conversation;
  std::vector<engine::NormalizedTool> tools;
  std::optional<engine::NormalizedToolChoice> tool_choice;
  // The body's own sampling keys, read where the body holds them (it outlives the run).
  const SamplingAsked* sampling = nullptr;
  uint32_t top_logprobs = 0;  // alternatives per token; 0 without log-probabilities
  LogitBias logit_bias;
  std::optional<uint32_t> max_tokens;      // absent: 512
  std::optional<bool> enable_thinking;     // absent: the server's setting
  std::optional<uint32_t> thinking_budget;
  bool include_usage = false;  // a streamed answer ends with a usage chunk
  // Where the request waits for the model: an interactive one goes ahead of standard work.
  engine::RequestPriority priority = engine::RequestPriority::standard;
};

// The protocol's checks and its reading of the body; the error is its counted refusal.
using ReadAsked = std::function<common::Result<Asked, HttpResponse>()>;

// Runs a request through every step, `read` first (after the request's id and its log record).
HttpResponse run(const AppState& state, const RouteRequest& route, const Protocol& protocol, const ReadAsked& read);

}  // namespace tessel::server::completion
