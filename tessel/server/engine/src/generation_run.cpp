#include "tessel/server/engine/generation_run.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/core/warning_window.h"
#include "common/worker_pool.h"
#include "tessel/mlx/memory.h"
#include "tessel/mlx/runtime.h"
#include "tessel/server/engine/helpers.h"
#include "tessel/server/engine/media_prompt.h"
#include "tessel/server/engine/qwen3_vl_image_run.h"
#include "tessel/server/engine/step_emitter.h"
#include "tessel/server/engine/timing.h"

namespace tessel::server::engine {
namespace {

constexpr const char* kTarget = "tessel_server::engine::arch_generator";

using common::LogLevel;

void log(LogLevel level, std::string message, std::vector<common::LogField> fields = {}) {
  common::log(level, kTarget, std::move(message), std::move(fields));
}

// The closing items (the error, the detokenizer's tail, the final item) never wait for room: a
// reader that fell behind gets them after the rest, and the generation lets the model go now.
void send_error(TokenSender& sender, Error error) { (void)sender.send_last(GenerationItem(std::move(error))); }

// What the model call starts from: the text prompt, or the prompt with its image or audio
// blocks and their input embeddings.
struct RoutedPrompt {
  std::optional<MediaPrompt> media;
  bool qwen3_vl_image = false;
};

// Whether the family row sends image prompts through the family's own image run (whose bundle
// the row's vision tower gives).
bool runs_family_image(const models::arch::Architecture& arch, const VisionBundle& vision) {
  return models::family::row(arch.kind()).image_path == models::family::ImagePath::FamilyImageRun &&
         std::holds_alternative<Qwen3VlVision>(vision);
}

// Combined input is refused before any encoder runs: the work would be thrown away.
Result<RoutedPrompt> route_prompt(const GenerationRun& run) {
  RoutedPrompt routed;
  if (!run.images.empty() && !run.audio_clips.empty()) {
    log(LogLevel::Warn, "rejecting combined image + audio input in one request", {{"model_id", run.model_id}});
    return common::fail(
        Error::invalid_input("combined image + audio input in one request is not supported; send them in separate turns"));
  }
  const models::arch::Architecture* arch = run.model->architecture();
  if (!run.images.empty()) {
    if (!run.vision || arch == nullptr) {
      return common::fail(Error::invalid_input("this model does not accept image input (no vision tower)"));
    }
    if (runs_family_image(*arch, *run.vision)) {
      routed.qwen3_vl_image = true;
      return routed;
    }
    ImagePromptSettings settings;
    settings.image_max_tokens = run.image_max_tokens;
    settings.use_gpu = run.use_gpu;
    settings.mm_cache = run.mm_cache.get();
    settings.mm_model_sig = run.mm_model_sig;
    auto media = build_gemma_image_prompt(*arch, *run.vision, run.images, run.prompt_ids, settings);
    if (!media.ok()) {
      log(LogLevel::Warn, "image preprocessing failed", {{"error", media.error().display()}});
      return common::fail(std::move(media).error());
    }
    routed.media = std::move(media).value();
    return routed;
  }
  if (!run.audio_clips.empty()) {
    if (!run.audio || arch == nullptr) {
      return common::fail(Error::invalid_input("this model does not accept audio input (no audio tower)"));
    }
    if (run.audio_clips.size() != 1) {
      return common::fail(Error::invalid_input("audio input currently serves exactly one audio clip per request (got " +
                                               std::to_string(run.audio_clips.size()) + ")"));
    }
    auto media = build_gemma_audio_prompt(*arch, *run.audio, run.audio_clips.front(), run.prompt_ids, run.use_gpu);
    if (!media.ok()) {
      log(LogLevel::Warn, "audio preprocessing failed", {{"error", media.error().display()}});
      return common::fail(std::move(media).error());
    }
    routed.media = std::move(media).value();
  }
  return routed;
}

// The run stopped because the KV cache has no room for one more token, after it had emitted
// tokens (so the prompt itself fitted).
bool reached_context_end(const Error& error, const StepEmitter& emitter) {
  const bool full = error.kind() == Error::Kind::KvCeilingExceeded || error.kind() == Error::Kind::KvHardCapExceeded;
  return full && emitter.last_token_id().has_value();
}

class Reporter {
 public:
  explicit Reporter(const GenerationRun& run) : run_(run), label_(kv_quant_label(run.kv_quant)) {}

  void emit(MetricKind kind, MetricValue value) const {
    if (!run_.telemetry.drainer) return;
    MetricEvent event;
    event.model_id = run_.model_id;
    event.kv_quant = label_;
    event.ts_utc = spsc_ts();
    event.kind = kind;
    event.value = value;
    event.ctx_max = run_.effective_max_ctx;
    run_.telemetry.drainer->try_emit(std::move(event));
  }

  void prompt_cache() const {
    const auto stats = run_.model->cache_stats();
    if (!stats) return;
    const uint64_t lookups = stats->hits + stats->misses;
    const double hit_rate = lookups == 0 ? 0.0 : static_cast<double>(stats->hits) / static_cast<double>(lookups);
    log(LogLevel::Info, "generate: prompt-cache stats (N19)",
        {{"model_id", run_.model_id},
         {"prompt_cache_hits", std::to_string(stats->hits)},
         {"prompt_cache_misses", std::to_string(stats->misses)},
         {"prompt_cache_bytes", std::to_string(stats->bytes)},
         {"prompt_cache_max_bytes", std::to_string(stats->max_bytes)},
         {"prompt_cache_hit_rate", std::to_string(hit_rate)}});
    const std::pair<MetricKind, uint64_t> counters[] = {
        {MetricKind::PromptCacheHits, stats->hits},
        {MetricKind::PromptCacheMisses, stats->misses},
        {MetricKind::PromptCacheBytes, stats->bytes},
        {MetricKind::PromptCacheBlockHits, stats->block_hits},
        {MetricKind::PromptCacheBlockMisses, stats->block_misses},
        {MetricKind::PromptCachePartialHits, stats->partial_hits},
        {MetricKind::PromptCacheSsdHits, stats->ssd_hits},
    };
    for (const auto& [kind, value] : counters) emit(kind, value);
  }

  void kv_cache() const {
    const uint64_t bytes = run_.model->kv_cache_bytes();
    if (bytes == 0) return;
    log(LogLevel::Info, "generate: kv-cache bytes (N16)",
        {{"model_id", run_.model_id}, {"quant_mode", label_}, {"kv_cache_bytes", std::to_string(bytes)}});
    emit(MetricKind::KvCacheBytes, bytes);
    if (!run_.telemetry.event_recorder) return;
    auto written = run_.telemetry.event_recorder->record(metrics::EventRecord{run_.model_id, label_, "request", "kv_cache_bytes",
                                                                    "bytes", "", static_cast<double>(bytes)});
    if (!written.ok()) {
      const std::string error = written.error().message();
      warning_window::warn(kTarget, "events-table write failed", error, {{"error", error}, {"op", "kv_cache_bytes"}});
    }
  }

  void peak_memory() const {
    mlx::install_error_handler();
    auto peak = mlx::memory::peak_memory();
    if (!peak.ok()) return;
    const uint64_t mb = peak.value() >> 20;
    log(LogLevel::Info, "generate: metal peak alloc (C7)",
        {{"model_id", run_.model_id}, {"metal_peak_alloc_mb", std::to_string(mb)}});
    emit(MetricKind::MetalPeakAllocMb, mb);
  }

  void inter_token_latency(std::span<const std::chrono::steady_clock::time_point> instants, bool success) const {
    const auto stats = compute_itl_stats(instants);
    if (!stats) return;
    const uint64_t step_count = instants.size();
    COMMON_LOG(LogLevel::Debug, kTarget, "generate: ITL stats (M30)",
        {{"model_id", run_.model_id},
         {"step_count", std::to_string(step_count)},
         {"p50_ms", std::to_string(stats->p50)},
         {"p95_ms", std::to_string(stats->p95)},
         {"p99_ms", std::to_string(stats->p99)},
         {"mean_ms", std::to_string(stats->mean)},
         {"itl_spikes", std::to_string(stats->spikes)}});
    if (run_.telemetry.itl_ring) run_.telemetry.itl_ring->push(ItlSample{run_.model_id, stats->p50, stats->p95, stats->mean, step_count});
    emit(MetricKind::ItlStats, ItlValues{stats->p50, stats->p95, stats->mean});
    emit(MetricKind::ItlP99Ms, stats->p99);
    emit(MetricKind::ItlSpikes, static_cast<uint64_t>(stats->spikes));
    if (success && run_.telemetry.event_recorder) {
      record_itl_percentiles(*run_.telemetry.event_recorder, run_.model_id, label_, stats->p50, stats->p95, stats->p99);
    }
  }

 private:
  const GenerationRun& run_;
  std::string label_;
};

// The Qwen3-VL image run keeps unquantized caches unless a cache type was asked for.
Result<std::vector<models::ProbeStep>> run_qwen3_vl_image(const GenerationRun& run, models::GenerateArgs& args) {
  const kv_quant::KvQuant quant = qwen3_vl_image_kv_quant(run.kv_quant, run.kv_quant_explicit);
  return engine::run_qwen3_vl_image(*run.model->architecture(), std::get<Qwen3VlVision>(*run.vision), run.images,
                                    args, quant, run.mm_cache.get(), run.mm_model_sig);
}

constexpr size_t kGivingWayChunk = 64;

// Everything between taking the lock and the releases; per-run state ends with it.
void generate_locked(GenerationRun& run, TokenSender& sender) {
  COMMON_LOG(LogLevel::Debug, kTarget, "generate: blocking thread started", {{"model_id", run.model_id}});
  // A client that went away while the run waited for the lock costs no prefill.
  if (sender.is_closed()) {
    COMMON_LOG(LogLevel::Debug, kTarget, "generate: receiver dropped before the run started, skipping", {{"model_id", run.model_id}});
    return;
  }
  auto routed_prompt = route_prompt(run);
  if (!routed_prompt.ok()) {
    send_error(sender, std::move(routed_prompt).error());
    return;
  }
  RoutedPrompt routed = std::move(routed_prompt).value();

  StepEmitterSettings settings;
  settings.tokenizer_kind = run.tokenizer_kind;
  // The context bounds what can be generated; a huge max_tokens must not reserve for itself.
  settings.expected_tokens = std::min<size_t>(run.max_tokens, std::max<size_t>(run.effective_max_ctx, 1));
  settings.tool_markers = run.tool_markers;
  settings.splitter = std::move(run.splitter);
  settings.thinking_flag = run.thinking_flag;
  settings.think_end_id = run.think_end_id;
  settings.stop = std::move(run.stop);
  StepEmitter emitter(*run.tokenizer, sender, std::move(settings));
  // A run that gives way to an interactive request stops at its next step and sends nothing
  // more: its caller answers for it, and a run stopped on purpose is no failure to replay.
  const auto give_way = [&emitter] { emitter.stop(); };
  std::optional<std::stop_callback<decltype(give_way)>> giving_way;
  if (run.admission) giving_way.emplace(run.admission->gave_way().stop_token(), give_way);
  const auto gave_way = [&run] { return run.admission && run.admission->gave_way().cancelled(); };
  models::StepCallback on_step = [&emitter](const models::ProbeStep& step) { return emitter.on_step(step); };

  std::vector<uint32_t> history;
  models::GenerateArgs args;
  args.tokenizer = run.tokenizer.get();
  args.prompt = run.prompt_ids;
  args.max_tokens = run.max_tokens;
  args.device = run.use_gpu ? mlx::Device::Gpu : mlx::Device::Cpu;
  if (run.max_ctx) args.max_ctx_override = static_cast<int32_t>(std::min<uint32_t>(*run.max_ctx, INT32_MAX));
  args.prompt_cache_slots = run.prompt_cache_slots;
  args.eos_ids = *run.eos_ids;
  args.on_step = &on_step;
  args.constraint = run.constraint.get();
  args.sampling = &run.sampling;
  args.rng = &run.rng;
  args.penalties = &run.penalties;
  args.out_ids = &history;
  args.cancel = &emitter.cancel();
  // A run an interactive request may stop reads its prompt in short chunks: the request waits
  // for at most one of them, not one of the family's long ones (seconds each on a busy CPU).
  if (run.admission && run.admission->may_give_way()) args.prefill_chunk_limit = kGivingWayChunk;
  std::optional<models::PromptEmbeddings> embeddings;
  if (routed.media) {
    args.prompt = routed.media->prompt;
    embeddings.emplace(models::PromptEmbeddings{std::move(routed.media->embeddings), std::move(routed.media->ids)});
    args.embeddings = &*embeddings;
  }
  auto outcome = routed.qwen3_vl_image ? run_qwen3_vl_image(run, args) : run.model->generate(args, run.kv_quant);

  if (emitter.receiver_gone()) return;
  if (gave_way()) {
    log(LogLevel::Info, "generate: the run gave way to an interactive request", {{"model_id", run.model_id}});
    return;
  }

  const Reporter report(run);
  report.prompt_cache();
  report.kv_cache();
  report.peak_memory();
  report.inter_token_latency(emitter.emission_times(), outcome.ok());

  uint32_t last_id = 0;
  const char* finish_reason = "length";
  if (!outcome.ok()) {
    // A generation that fills the context ends there, with what it produced, like one that
    // reaches its output limit; only a prompt that alone does not fit is a failure.
    if (!reached_context_end(outcome.error(), emitter)) {
      COMMON_LOG(LogLevel::Debug, kTarget, "generate: greedy error", {{"model_id", run.model_id}, {"error", outcome.error().display()}});
      send_error(sender, std::move(outcome).error());
      return;
    }
    log(LogLevel::Info, "generate: context full, ending with finish_reason length",
        {{"model_id", run.model_id}, {"error", outcome.error().display()}});
    last_id = *emitter.last_token_id();
  } else {
    const std::vector<models::ProbeStep>& steps = outcome.value();
    if (steps.empty()) {
      send_error(sender, Error::other(run.zero_tokens_error));
      return;
    }
    // A step whose logits held NaN values ends the generation as a failure, never as a length
    // or stop finish.
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].nan_count == 0) continue;
      send_error(sender, Error::other("generation stopped: logits hold " + std::to_string(steps[i].nan_count) +
                                      " NaN values at step " + std::to_string(i)));
      return;
    }
    last_id = steps.back().token_id;
    const bool at_eos = std::find(run.eos_ids->begin(), run.eos_ids->end(), last_id) != run.eos_ids->end();
    if (emitter.stop_matched() || at_eos) finish_reason = "stop";
  }

  auto tail = emitter.finalize();
  if (!tail.ok()) {
    COMMON_LOG(LogLevel::Debug, kTarget, "A10 detok.finalize error, dropping tail", {{"error", tail.error().message}});
  } else if (!tail.value().empty()) {
    GenerationToken token;
    token.text = std::move(tail).value();
    token.token_id = last_id;
    token.is_tail = true;
    (void)sender.send_last(GenerationItem(std::move(token)));
  }
  GenerationToken final_token;
  final_token.finish_reason = finish_reason;
  final_token.token_id = last_id;
  final_token.is_final = true;
  (void)sender.send_last(GenerationItem(std::move(final_token)));
  COMMON_LOG(LogLevel::Debug, kTarget, "generate: blocking thread done", {{"model_id", run.model_id}});
}

}  // namespace

void run_generation(GenerationRun run, TokenSender sender) {
  {
    std::unique_lock lock(*run.generation_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
      log(LogLevel::Warn,
          "ArchGenerator: concurrent generation — waiting for lock (one generation runs at a time)",
          {{"model_id", run.model_id}});
      lock.lock();
    }
    try {
      generate_locked(run, sender);
    } catch (const std::exception& e) {
      // Nothing thrown may end the worker thread with the reader waiting for a last item.
      log(LogLevel::Error, "generate: generation failed with an exception", {{"error", e.what()}});
      send_error(sender, Error::other(std::string("generate: ") + e.what()));
    }
    // The run's temporaries went back to the runtime's buffer cache (up to 2 GiB) for the next
    // run to reuse; kept past the run they only add up: each turn of a chat asks for sizes of its
    // own, and after six turns the server held three quarters of a gigabyte more than after the
    // first. A run's own reuse happens within it; the next one faults in what it asks for.
    if (auto cleared = mlx::memory::clear_cache(); !cleared.ok())
      log(LogLevel::Warn, "generate: clearing the buffer cache after the run failed", {{"error", cleared.error().display()}});
    run.admission.reset();
  }
  // The reader sees the end of the stream only after the permit and the lock are free.
  run = GenerationRun{};
  TokenSender done = std::move(sender);
}

namespace {

// Generations wait here for the generation lock and run one at a time; the pool only has to
// hold the waiting ones.
common::WorkerPool& generation_pool() {
  static common::WorkerPool pool(128, std::chrono::seconds(10));
  return pool;
}

}  // namespace

std::optional<Error> basic_request_refusal(const GenerationRequest& request, const std::string& model_id) {
  if (request.model_id != model_id) {
    return Error::other("model id mismatch: generator serves '" + model_id + "', got '" + request.model_id + "'");
  }
  if (request.prompt_ids.empty()) return Error::other("empty prompt");
  return std::nullopt;
}

std::pair<kv_quant::KvQuant, bool> choose_request_kv_quant(const GenerationRequest& request,
                                                           const kv_quant::KvQuant& generator_quant,
                                                           bool generator_explicit, std::string_view log_prefix,
                                                           std::optional<kv_quant::KvQuant> auto_default) {
  const std::string prefix(log_prefix);
  if (request.kv_quant) {
    log(LogLevel::Info, prefix + ": per-request KV-quant override active (issue #26)",
        {{"rq", request.kv_quant->debug()}});
    return {*request.kv_quant, true};
  }
  if (generator_explicit) return {generator_quant, true};
  if (auto_default) {
    log(LogLevel::Info, prefix + ": arch pinned auto-KV default", {{"pin", auto_default->debug()}});
    return {*auto_default, false};
  }
  const kv_quant::KvQuant chosen = auto_kv_quant_for_prompt(request.prompt_ids.size());
  log(LogLevel::Info, prefix + ": auto-KV-by-ctx selected quant",
      {{"prompt_len", std::to_string(request.prompt_ids.size())}, {"ctx_quant", chosen.debug()}});
  return {chosen, false};
}

void take_common_request_settings(GenerationRun& run, GenerationRequest& request) {
  run.sampling = request.sampling;
  run.penalties = std::move(request.penalties);
  run.rng = models::Pcg32::seeded(run.sampling.seed);
  run.prompt_ids = std::move(request.prompt_ids);
  run.max_tokens = request.max_tokens;
  run.think_end_id = request.think_end_id;
  const bool declares_tools = request.tools && !request.tools->empty();
  if (!declares_tools) run.stop = std::move(request.stop);
  run.tool_markers = request.tool_markers;
  run.admission = std::move(request.admission);
  run.telemetry = std::move(request.telemetry);
}

TokenStream start_generation(GenerationRun run) {
  auto [tx, rx] = async::make_channel<GenerationItem>(kTokenChannelCapacity);
  auto job = std::make_shared<std::pair<GenerationRun, TokenSender>>(std::move(run), std::move(tx));
  if (!generation_pool().submit([job] { run_generation(std::move(job->first), std::move(job->second)); })) {
    return error_stream(Error::other("generate: the server is shutting down"));
  }
  return std::move(rx);
}

}  // namespace tessel::server::engine
