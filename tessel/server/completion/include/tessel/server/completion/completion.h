#pragma once
// What the chat handler hands to a completion path once a request is admitted, and the
// bookkeeping both paths share: failure categories, live metric events, the first-token
// records, the counters of a finished request and the admission controller's step sample.

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tessel/server/app_state/app_state.h"
#include "tessel/server/async/cancel.h"
#include "tessel/server/engine/generator.h"
#include "tessel/server/http/route.h"
#include "tessel/server/retry/retry.h"
#include "tessel/server/tool_parser/tool_parser.h"

namespace tessel::server::completion {

// How the answer's text is read for tool calls and JSON.
struct ParserMode {
  std::optional<ToolCallFormat> format;  // a tool-call parser watches the text
  bool bare_json = false;                // the whole answer is one JSON tool call
  bool json_output = false;              // the answer is to be read as JSON
};

using SteadyTime = std::chrono::steady_clock::time_point;

// The request's settings and shared handles, read by the path from start to end.
struct CompletionContext {
  AppState state;
  std::shared_ptr<engine::Generator> generator;
  std::string model_id;
  std::string request_id;
  SteadyTime start;  // when the handler began: the origin of the time to first token
  ParserMode parser;
  bool cold = false;           // this request loaded the model
  bool include_usage = false;  // "stream_options": {"include_usage": true}
  uint64_t ctx_limit = 0;      // the context limit live metric events carry
  uint64_t queue_depth = 0;
  uint64_t queue_wait_ms = 0;
  common::CancelFlag cancel;  // cancelled when the request's time limit passes or its client leaves
  common::CancelFlag gave_way;  // cancelled when an interactive request needs the GPU this one holds
  std::optional<async::TimePoint> deadline;  // the request's time limit, on the state's clock
  uint64_t time_limit_secs = 0;
};

// How often a path that waits for tokens looks whether its answer must end early.
inline constexpr async::Duration kCutCheckPeriod = std::chrono::milliseconds(200);

// Why an answer still being generated must end now, as the error it ends with: its time limit
// passed (408 "timeout", counted as one), the server's stop reached its limit (503
// "service_unavailable"), or it gave way to an interactive request (503 "service_unavailable"
// with a Retry-After: the client may send it again). Nothing while it may go on.
// `with_deadline` false looks at the stop and the giving way alone (a blocking answer's time
// limit is answered by the middleware).
struct AnswerCut {
  int status = 0;
  std::string type;
  std::string message;
  std::optional<std::string> retry_after;  // seconds, for the Retry-After header
};
std::optional<AnswerCut> answer_cut(const CompletionContext& context, bool with_deadline);
// The error answer of a cut, with its Retry-After when it has one.
HttpResponse cut_response(const AnswerCut& cut);

// What waiting for the next item of an answer's token stream came to: an item, the end of the
// stream, an answer that must end now (its cut), or a request whose time limit passed or whose
// client left (nobody reads the answer any more).
struct Awaited {
  enum class Kind { Item, Ended, Cut, Cancelled };
  Kind kind = Kind::Ended;
  std::optional<engine::GenerationItem> item;  // Item only
  std::optional<AnswerCut> cut;                // Cut only
};

// Waits for the next item, looking every kCutCheckPeriod whether the server's stop ends the
// answer (answer_cut without the deadline, which the middleware answers) and giving up when
// the request's cancel flag is set. A stream that ends because its run gave way ends in the cut.
Awaited await_item(const CompletionContext& context, ReplayStream& stream);

struct CompletionJob {
  CompletionContext context;
  engine::GenerationRequest request;
  std::optional<RequestPlan> plan;  // present for a reproducible request
  DecodeLeaseGuard lease;           // held until the answer is sent or the stream is dropped
};

// What a generation handler tells the admission of a request that is ready to queue.
struct JobSettings {
  std::string model_id;
  std::string request_id;
  SteadyTime start;
  ParserMode parser;
  std::string sla_refusal_log;  // the warning a refusal of the anticipatory check is logged with
  engine::RequestPriority priority = engine::RequestPriority::standard;
};

// Admits a request and makes its job: the anticipatory check (with a controller), the wait in
// the GPU queue (whose permit goes into the request), requests_started, the queue's live
// metrics, and a replay plan for a greedy request without a decoding constraint (logged). The
// error is the counted answer of a gate that refused.
common::Result<CompletionJob, HttpResponse> admit_job(const AppState& state, const RouteRequest& route,
                                                      engine::GenerationRequest request, EnsuredModel model,
                                                      JobSettings settings);

// A tool-call parser for the answer, told the request's tools so that typed values keep
// their types; none without a format.
std::optional<ToolCallStreamParser> make_tool_parser(const ParserMode& mode, const engine::GenerationRequest& request);

// A token's text onto `into`: through the tool-call parser when there is one (which keeps
// what belongs to a call), else as it is.
void append_through_parser(std::optional<ToolCallStreamParser>& parser, const std::string& text, std::string& into);

// The error counter an engine failure counts in.
ApiError engine_error_category(const Error& error);
// One failed request: its category and requests_failed.
void count_engine_failure(const AppState& state, const Error& error);

// One live metric event through the drainer (nothing without one); never waits.
void emit_live_metric(const AppState& state, std::string_view model_id, uint64_t ctx_limit, MetricKind kind,
                      uint64_t value);

// Whole milliseconds since `start`.
uint64_t elapsed_ms(SteadyTime start);

// What a first token leaves behind: the TTFT log event, a ring sample and, with a recorder,
// its rows written on a blocking worker (not awaited). The phase-transition event follows
// `between` (which may emit more) as each path orders it.
void record_first_token(const CompletionContext& context, uint64_t ttft_ms, std::string_view ttft_message,
                        std::string_view phase_message, const std::function<void()>& between = {});

// Timing of the generated tokens, for the admission controller's sample.
class TokenClock {
 public:
  void tick() {
    const auto now = std::chrono::steady_clock::now();
    if (count_ == 0) first_ = now;
    last_ = now;
    ++count_;
  }
  // The mean time between generated tokens; 0 below two tokens.
  double mean_gap_ms() const;
  uint64_t count() const { return count_; }

 private:
  SteadyTime first_{};
  SteadyTime last_{};
  uint64_t count_ = 0;
};

// The end of a request that generated: tokens in and out, requests_completed.
void count_completion(const AppState& state, uint32_t prompt_tokens, uint32_t completion_tokens);

// The usage of a finished answer: its prompt and completion live metric events, then
// count_completion.
void count_usage(const CompletionContext& context, uint32_t prompt_tokens, uint32_t completion_tokens);

// The admission controller's sample of a finished generation (nothing without a controller),
// with its debug event.
void record_step_sample(const CompletionContext& context, uint32_t prompt_tokens, uint64_t ttft_ms, const TokenClock& clock,
                        std::string_view message);

// Whether the request id may be sent back as a header value: no control byte but tab.
bool is_header_safe(std::string_view value);

}  // namespace tessel::server::completion
