#pragma once
// One generation on its worker thread: wait for the server-wide generation lock, route the
// prompt, run the model with the step emitter as its callback, report the prompt-cache,
// KV-cache, memory and latency figures, close the stream with the detokenizer tail and a
// final token or one error item, and release the GPU permit, the lock and then the channel.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/models/decode_loop/decode_loop.h"
#include "tessel/models/prompt_cache/prompt_cache.h"
#include "tessel/models/sampler/sampler.h"
#include "tessel/models/text_generation/generate.h"
#include "tessel/server/detokenizer/detokenizer.h"
#include "tessel/server/engine/generator.h"
#include "tessel/server/engine/media_bundles.h"
#include "tessel/server/think/think.h"
#include "tessel/tokenizer/tokenizer.h"

namespace tessel::server::engine {

// What a run needs of the loaded model: its generation and the family's figures.
class RunModel {
 public:
  virtual ~RunModel() = default;
  virtual Result<std::vector<models::ProbeStep>> generate(models::GenerateArgs& args,
                                                          const kv_quant::KvQuant& kv_quant) const = 0;
  virtual std::optional<models::PromptCacheStats> cache_stats() const = 0;
  virtual uint64_t kv_cache_bytes() const = 0;
  // The loaded model the image and audio encoders feed; null for a model without one.
  virtual const models::arch::Architecture* architecture() const { return nullptr; }
};

struct GenerationRun {
  // From the request.
  std::string model_id;
  std::vector<uint32_t> prompt_ids;  // never empty
  std::vector<std::string> images;
  std::vector<std::string> audio_clips;
  std::optional<size_t> image_max_tokens;  // the request's, else the generator's
  size_t max_tokens = 0;
  // The request's sampler records, taken over whole; the decode loop reads them here.
  models::SamplingParams sampling;
  models::PenaltyParams penalties;
  models::Pcg32 rng;
  std::optional<ThinkSplitter> splitter;
  std::optional<uint32_t> think_end_id;
  std::optional<uint32_t> max_ctx;
  kv_quant::KvQuant kv_quant;
  bool kv_quant_explicit = false;
  uint64_t prompt_cache_slots = 1;
  std::vector<std::string> stop;  // matched by the engine; empty when the handlers alone cut
  bool tool_markers = false;
  std::unique_ptr<models::ConstraintEngine> constraint;
  std::optional<GpuAdmission> admission;
  GenerationTelemetry telemetry;
  std::shared_ptr<std::atomic<bool>> thinking_flag;
  // From the generator.
  GenerationLock generation_lock;
  std::shared_ptr<const RunModel> model;
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer;
  std::shared_ptr<const std::vector<uint32_t>> eos_ids;
  TokenizerKind tokenizer_kind = TokenizerKind::Other;
  size_t effective_max_ctx = 0;
  bool use_gpu = false;
  std::shared_ptr<const VisionBundle> vision;  // absent: images are refused
  std::shared_ptr<const AudioBundle> audio;    // absent: audio clips are refused
  std::shared_ptr<models::multimodal_cache::MultimodalCache> mm_cache;
  uint64_t mm_model_sig = 0;
  // The error item of a run that emitted nothing.
  std::string zero_tokens_error = "generation produced zero tokens";
};

// Runs to the end; every outcome reaches the reader as items sent through `sender`, the only
// way out of the run, which is released last.
void run_generation(GenerationRun run, TokenSender sender);

// The refusal every generator gives before anything else: a request for another model id, or
// one without prompt ids. Nothing for a request it takes.
std::optional<Error> basic_request_refusal(const GenerationRequest& request, const std::string& model_id);

// The cache type of a request, and whether it was asked for: the request's own, else the
// generator's explicit one, else `auto_default` when given, else the automatic choice by prompt
// length. `log_prefix` starts the texts of the records ("generate", "speculative generate").
std::pair<kv_quant::KvQuant, bool> choose_request_kv_quant(const GenerationRequest& request,
                                                           const kv_quant::KvQuant& generator_quant,
                                                           bool generator_explicit, std::string_view log_prefix,
                                                           std::optional<kv_quant::KvQuant> auto_default = std::nullopt);

// The request settings every generator passes to its run alike: the prompt and budget, the
// sampling and penalty records and the seeded random generator, the reasoning end token, the stop strings (unless the request
// declares tools: the handlers' tool-call parser then decides what is content), the tool-marker
// flag, and the request's admission permit and telemetry handles.
void take_common_request_settings(GenerationRun& run, GenerationRequest& request);

// Hands the run to the generation workers and returns its stream at once (one error item when
// the server is shutting down).
TokenStream start_generation(GenerationRun run);

}  // namespace tessel::server::engine
