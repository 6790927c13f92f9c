#pragma once
// The records through which a request reaches a generator and tokens come back, independent of
// the API a request came through: the generation request with its tools, tool choice and
// response format, and the items of the token stream.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel/core/error.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/metrics/events.h"
#include "tessel/models/constraint/constraint.h"
#include "tessel/models/sampler/sampler.h"
#include "tessel/server/engine/admission.h"
#include "tessel/server/engine/logprobs.h"
#include "tessel/server/metrics_drainer/metrics_drainer.h"

namespace tessel::server::engine {

struct NormalizedTool {
  std::string name;
  std::optional<std::string> description;
  nlohmann::ordered_json parameters;  // the JSON Schema of the arguments; null when none was given
};

struct NormalizedToolChoice {
  enum class Kind { Auto, None, Required, Named };
  Kind kind = Kind::Auto;
  std::string name;  // Named only

  // "Auto", "None", "Required", or Named("name") with the name quoted.
  std::string debug_text() const;
};

struct NormalizedResponseFormat {
  enum class Kind { Text, JsonObject, JsonSchema };
  Kind kind = Kind::Text;
  // JsonSchema only:
  std::string name;
  nlohmann::ordered_json schema;
  bool strict = false;
};

// The tool as the chat template receives it: {"type":"function","function":{"name",
// "description" (null when absent),"parameters"}}.
nlohmann::ordered_json normalized_to_jinja_tool(const NormalizedTool& tool);
std::vector<nlohmann::ordered_json> normalized_to_jinja_tools(const std::vector<NormalizedTool>& tools);

// One generation's inter-token latency as the server keeps it (the latest 20 generations).
struct ItlSample {
  std::string model_id;
  double p50_ms = 0;
  double p95_ms = 0;
  double mean_ms = 0;
  uint64_t step_count = 0;
};

// The latest samples of one kind, oldest first; the server keeps 20 of each.
template <class Sample>
struct SampleRing {
  static constexpr size_t kCapacity = 20;
  std::mutex mutex;
  std::deque<Sample> samples;  // oldest first

  // Appends, first dropping the oldest sample when the ring is full.
  void push(Sample sample) {
    std::lock_guard lock(mutex);
    if (samples.size() >= kCapacity) samples.pop_front();
    samples.push_back(std::move(sample));
  }
};

using ItlRing = SampleRing<ItlSample>;

// The handles through which a generation reports its figures: live metric events (none
// without a drainer), the inter-token latency ring and the events table.
struct GenerationTelemetry {
  std::optional<DrainerHandle> drainer;
  std::shared_ptr<ItlRing> itl_ring;
  std::shared_ptr<metrics::EventRecorder> event_recorder;
};

// One generation, built by a handler and moved into Generator::generate.
struct GenerationRequest {
  std::string model_id;  // must equal the generator's
  std::vector<uint32_t> prompt_ids;
  uint32_t max_tokens = 0;
  // The sampler's own records, as the run samples with them: a temperature at or below 0 is
  // greedy, an absent seed samples like 42919, top_logprobs 0 asks for no log-probabilities.
  models::SamplingParams sampling;
  models::PenaltyParams penalties;
  // Stop strings of the client. The handlers cut the text at them; the engine ends the run
  // when one matches the answer text of a request without tools.
  std::vector<std::string> stop;
  std::vector<std::string> images;       // references in prompt order
  // The tokens the pictures' blocks add to prompt_ids once spliced in (soft tokens and their
  // markers), counted by the handler before admission.
  uint64_t image_prompt_tokens = 0;
  std::vector<std::string> audio_clips;  // base64 text or data URIs, in prompt order
  std::optional<std::string> system_prompt;
  std::optional<std::string> session_id;  // "x-session-id"
  std::optional<std::vector<NormalizedTool>> tools;
  std::optional<NormalizedToolChoice> tool_choice;
  std::optional<NormalizedResponseFormat> response_format;
  // Reasoning: marker overrides, the budget and the id forced when it is spent.
  std::optional<std::string> thinking_start_token;
  std::optional<std::string> thinking_end_token;
  std::optional<uint32_t> thinking_budget;
  std::optional<uint32_t> think_end_id;
  std::optional<bool> enable_thinking;  // absent counts as on
  // Per-request overrides of the generator's settings.
  std::optional<uint32_t> max_ctx;
  std::optional<kv_quant::KvQuant> kv_quant;
  // The session cache's slot hint. The prompt cache keeps the server's slot count, so the
  // engine only logs it.
  std::optional<uint64_t> prompt_cache_slots;
  std::optional<size_t> image_max_tokens;
  bool stream = false;
  // Tools are declared and the model has a tool-call syntax: tool-call marker tokens pass
  // through as text.
  bool tool_markers = false;
  std::unique_ptr<models::ConstraintEngine> constraint;
  std::optional<GpuAdmission> admission;  // held until the generation ends
  GenerationTelemetry telemetry;
  // The decoding constraint's reasoning flag: kept equal to whether the latest token is
  // reasoning text, so the constraint stays free inside reasoning.
  std::shared_ptr<std::atomic<bool>> thinking_flag;
};

// The prompt's length as the model sees it: its text ids and the pictures' blocks.
inline uint64_t prompt_token_count(const GenerationRequest& request) {
  return request.prompt_ids.size() + request.image_prompt_tokens;
}

// One item of the token stream.
struct GenerationToken {
  std::string text;                          // newly decoded text (may be empty)
  std::optional<std::string> finish_reason;  // final token only: "stop" or "length"
  std::optional<ChatLogprobContent> logprob;
  uint32_t token_id = 0;  // on the tail and final tokens: the last generated id
  bool is_final = false;
  bool is_thinking = false;
  // The detokenizer's remaining text at the end: no generated token of its own, so usage
  // counts neither it nor the final item.
  bool is_tail = false;
};

// A stream carries one token item per generated token, optionally one item with the
// detokenizer's remaining text, then one final item; or, instead of the rest, one error item.
using GenerationItem = std::variant<GenerationToken, Error>;

}  // namespace tessel::server::engine
