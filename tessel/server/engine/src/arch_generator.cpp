/*
 * Loads a model folder into a generator and turns each request into a run of that model.
 * from_snapshot_with_id reads the config, weights, tokenizer and media bundles once and keeps them
 * in Parts, which the generator's const methods then read. generate refuses or accepts a request,
 * has start_run settle the reasoning splitter, cache type and context limit, moves the request's
 * remaining contents into a GenerationRun and starts it. Failures before the start come back as an
 * error stream, so a caller of generate has one kind of result to handle.
 */
#include "tessel/server/engine/arch_generator.h"

#include <climits>
#include <mutex>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/kv-quant/precompile.h"
#include "tessel/models/ssd_tier/ssd_tier.h"
#include "tessel/loader/config.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/prompt_cache/prompt_cache.h"
#include "tessel/models/text_generation/snapshot.h"
#include "tessel/server/engine/helpers.h"
#include "tessel/server/engine/media_prompt.h"
#include "tessel/server/engine/snapshot_tokenizer.h"

namespace tessel::server::engine {
namespace {

constexpr const char* kTarget = "tessel_server::engine::arch_generator";

using common::LogLevel;
using models::arch::Architecture;

void log(LogLevel level, std::string message, std::vector<common::LogField> fields = {}) {
  common::log(level, kTarget, std::move(message), std::move(fields));
}

// The loaded model as a run drives it.
class ArchRunModel final : public RunModel {
 public:
  explicit ArchRunModel(Architecture arch) : arch_(std::move(arch)) {}
  Result<std::vector<models::ProbeStep>> generate(models::GenerateArgs& args,
                                                  const kv_quant::KvQuant& kv_quant) const override {
    return arch_.generate_greedy(args, kv_quant);
  }
  std::optional<models::PromptCacheStats> cache_stats() const override { return arch_.cache_stats(); }
  uint64_t kv_cache_bytes() const override { return arch_.kv_cache_bytes(); }
  const Architecture* architecture() const override { return &arch_; }

 private:
  Architecture arch_;
};

std::string ids_text(const std::vector<uint32_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i == 0 ? "" : ", ") + std::to_string(ids[i]);
  return out + "]";
}


}  // namespace

// An absent, zero or negative limit on either side is replaced by kDefaultContextCap, and the
// smaller side wins. A ceiling of 32768 with max_ctx 8192 gives 8192. Raising max_ctx above the
// default therefore helps only when the model states a larger ceiling itself; with no ceiling the
// result stays at or below the default.
size_t effective_max_ctx_for(std::optional<int32_t> ceiling, std::optional<uint32_t> max_ctx) {
  const size_t model = ceiling && *ceiling > 0 ? static_cast<size_t>(*ceiling) : kDefaultContextCap;
  const size_t cap = max_ctx && *max_ctx > 0 ? static_cast<size_t>(*max_ctx) : kDefaultContextCap;
  return std::min(model, cap);
}

// The style by family kind. generate falls back to it when loading set no style from the config's
// architecture name.
ThinkStyle reasoning_style(Architecture::Kind kind) { return models::family::row(kind).think; }

ServingParts serving_parts(const std::string& model_id, GenerationLock generation_lock, LoadedTokenizer tokenizer,
                           std::vector<uint32_t> eos_ids, const ModelLoadConfig& load, const LoadKvQuant& kv_quant,
                           size_t effective_max_ctx) {
  ServingParts serving;
  serving.tokenizer = std::move(tokenizer.tokenizer);
  // Only the tokenizer pointer was moved out of the struct on the line before, so its kind can
  // still be read.
  serving.tokenizer_kind = tokenizer.kind;
  serving.model_id = model_id;
  serving.generation_lock = std::move(generation_lock);
  serving.eos_ids = std::move(eos_ids);
  serving.max_ctx_override = load.max_ctx;
  serving.kv_quant = kv_quant.kv_quant;
  serving.kv_quant_explicit = kv_quant.is_explicit;
  serving.prompt_cache_slots = load.prompt_cache_slots;
  serving.effective_max_ctx = effective_max_ctx;
  return serving;
}

// Copies what is the same for each run of a generator. The end-of-sequence ids come as a separate
// shared list because ArchGenerator's constructor moves them out of its serving parts, which
// leaves serving.eos_ids empty there. The cache type and context override are not set here;
// start_run chooses them per request.
void fill_serving(GenerationRun& run, const ServingParts& serving,
                  std::shared_ptr<const std::vector<uint32_t>> eos_ids) {
  run.model_id = serving.model_id;
  run.generation_lock = serving.generation_lock;
  run.tokenizer = serving.tokenizer;
  run.eos_ids = std::move(eos_ids);
  run.tokenizer_kind = serving.tokenizer_kind;
  run.effective_max_ctx = serving.effective_max_ctx;
}

namespace {

// The text of the prompt's last few tokens, markers included: where a template leaves the
// model's reasoning, open or closed.
std::string prompt_end_text(const ServingParts& serving, const std::vector<uint32_t>& prompt_ids) {
  constexpr size_t kTokens = 8;
  if (!serving.tokenizer || prompt_ids.empty()) return {};
  // A prompt of 20 ids is decoded from index 12, one of 5 from index 0; without the comparison the
  // unsigned subtraction would wrap on short prompts.
  const size_t from = prompt_ids.size() > kTokens ? prompt_ids.size() - kTokens : 0;
  auto text = serving.tokenizer->decode(std::span(prompt_ids).subspan(from), false);
  // A decoding failure is not an error for the request: the splitter then gets an empty text, the
  // same as for an empty prompt.
  return text.ok() ? std::move(*text) : std::string();
}

}  // namespace

// Moves the marker overrides out of the request, so they are gone from it afterwards, even when
// the splitter fails and the error is returned. The other fields read here directly, such as the
// budget and max_ctx, are copied and stay available to the caller.
Result<GenerationRun> start_run(GenerationRequest& request, const ServingParts& serving, ThinkStyle style,
                                std::shared_ptr<const std::vector<uint32_t>> eos_ids, std::string_view log_prefix,
                                std::optional<kv_quant::KvQuant> pinned) {
  // enable_thinking is tested for being present, not for its value. A request that says false
  // skips the decoding just as one that says true does; the prompt's end is consulted only when
  // the client left the choice open and the model has a reasoning style.
  const std::string prompt_end =
      style == ThinkStyle::None || request.enable_thinking ? std::string() : prompt_end_text(serving, request.prompt_ids);
  auto splitter = ThinkSplitter::for_style(static_cast<uint8_t>(style), request.enable_thinking, request.thinking_budget,
                                           std::move(request.thinking_start_token),
                                           std::move(request.thinking_end_token), prompt_end);
  if (!splitter.ok()) return common::fail(std::move(splitter).error());
  GenerationRun run;
  run.splitter = std::move(splitter).value();
  std::tie(run.kv_quant, run.kv_quant_explicit) =
      choose_request_kv_quant(request, serving.kv_quant, serving.kv_quant_explicit, log_prefix, std::move(pinned));
  // The request's own limit wins over the server's; when neither is set the run carries none, and
  // effective_max_ctx still holds the resolved figure.
  run.max_ctx = request.max_ctx ? request.max_ctx : serving.max_ctx_override;
  fill_serving(run, serving, std::move(eos_ids));
  return run;
}

// The ids are moved into the shared list before the rest of parts is moved into parts_. Members
// are initialized in declaration order, so eos_ids_ has to stay declared ahead of parts_; the
// other way round the list would be built from an already emptied vector.
ArchGenerator::ArchGenerator(Parts parts)
    : eos_ids_(std::make_shared<const std::vector<uint32_t>>(std::move(parts.serving.eos_ids))), parts_(std::move(parts)) {}

namespace {

// A count of the text model's configuration: its text_config's, else the top level's.
uint64_t text_count(const loader::ModelConfig& config, std::optional<uint32_t> loader::TextConfig::*field,
                    const char* key) {
  if (config.text_config && ((*config.text_config).*field)) return *((*config.text_config).*field);
  const auto* value = config.extra(key);
  return value != nullptr && value->is_number_unsigned() ? value->get<uint64_t>() : 0;
}

// The SSD tier, when configured, keeps this model's evicted prompts on disk. Hydrated prefixes
// carry the identity the family's loader gave the model (its weights' signature), so its prompt
// cache finds them.
void attach_ssd_tier(const loader::ModelConfig& config, const std::filesystem::path& snapshot,
                     const std::string& model_id, const kv_quant::KvQuant& quant, mlx::Device device) {
  models::LoadedModel loaded;
  loaded.identity_key = models::model_identity_key(models::weights_signature(snapshot));
  loaded.max_context = text_count(config, &loader::TextConfig::max_position_embeddings, "max_position_embeddings");
  models::attach_at_load(config.architectures.empty() ? std::string() : config.architectures.front(), model_id, quant,
                         text_count(config, &loader::TextConfig::num_hidden_layers, "num_hidden_layers"),
                         text_count(config, &loader::TextConfig::num_key_value_heads, "num_key_value_heads"),
                         config.head_dim().value_or(0), device, loaded);
}

}  // namespace

Result<std::shared_ptr<ArchGenerator>> ArchGenerator::from_snapshot_with_id(const std::filesystem::path& snapshot,
                                                                            const std::string& model_id,
                                                                            const ModelLoadConfig& load,
                                                                            GenerationLock generation_lock) {
  log(LogLevel::Info, "ArchGenerator: loading model via arch dispatch",
      {{"model_id", model_id}, {"device", std::string(mlx::device_debug_name(load.device))}});
  auto config = loader::load_config(snapshot);
  if (!config.ok()) return common::fail(Error::other("load_config: " + config.error().display()));

  // Resolved once and then used for the codec precompilation, the SSD tier and the serving parts,
  // so all three work with the same cache type.
  const LoadKvQuant resolved = resolve_kv_quant_for_load(config.value(), load.kv_quant, model_id);
  std::vector<uint32_t> eos_ids = config->eos_token_ids();
  log(LogLevel::Info, "ArchGenerator: parsed EOS token ids from config.json",
      {{"model_id", model_id}, {"eos_ids", ids_text(eos_ids)}});

  // The weights load only after the config has parsed, so a broken config fails early. TRY returns
  // the loader's error to the caller at once.
  Architecture arch = TRY(models::arch::load_model(snapshot, load.device == mlx::Device::Gpu, load.yarn_factor));
  kv_quant::precompile_kv_codec_msl(resolved.kv_quant, config->head_dim().value_or(0), load.device);
  attach_ssd_tier(config.value(), snapshot, model_id, resolved.kv_quant, load.device);

  LoadedTokenizer tokenizer = TRY(load_snapshot_tokenizer(snapshot));
  COMMON_LOG(LogLevel::Debug, kTarget, "ArchGenerator: classified detokenizer family",
      {{"model_id", model_id}, {"tokenizer_kind", tokenizer_kind_name(tokenizer.kind)}});

  // The context ceiling and the kind are read from arch here and below, ahead of its move into
  // ArchRunModel; reading them after that would look at a moved-from object.
  const size_t effective_max_ctx = effective_max_ctx_for(arch.context_ceiling(), load.max_ctx);
  auto vision = load_vision_bundle(snapshot, arch.kind(), model_id);
  auto audio = load_audio_bundle(snapshot, arch.kind(), model_id);
  COMMON_LOG(LogLevel::Debug, kTarget, "ArchGenerator: ready",
      {{"model_id", model_id},
       {"kv_quant_resolved", resolved.kv_quant.debug()},
       {"max_ctx_override", optional_text(load.max_ctx)},
       {"prompt_cache_slots", std::to_string(load.prompt_cache_slots)},
       {"effective_max_ctx", std::to_string(effective_max_ctx)},
       {"has_vision", vision ? "true" : "false"}});

  Parts parts;
  parts.kind = arch.kind();
  // Stays unset when the config lists no architecture, and generate then goes by the kind.
  if (!config->architectures.empty()) parts.think = models::family::think_style(config->architectures.front());
  parts.model = std::make_shared<ArchRunModel>(std::move(arch));
  parts.serving = serving_parts(model_id, std::move(generation_lock), std::move(tokenizer), std::move(eos_ids), load,
                                resolved, effective_max_ctx);
  parts.image_max_tokens = load.image_max_tokens;
  parts.device = load.device;
  // A null bundle is how the rest of the class knows that the model takes no such input;
  // image_prompt_tokens tests for it.
  if (vision) parts.vision = std::make_shared<const VisionBundle>(std::move(*vision));
  if (audio) parts.audio = std::make_shared<const AudioBundle>(std::move(*audio));
  parts.mm_cache = load.mm_cache;
  parts.mm_model_sig = media_model_signature(model_id, snapshot);
  return std::make_shared<ArchGenerator>(std::move(parts));
}

std::optional<models::PromptCacheStats> ArchGenerator::cache_stats() const { return parts_.model->cache_stats(); }
uint64_t ArchGenerator::kv_cache_bytes() const { return parts_.model->kv_cache_bytes(); }
std::optional<models::arch::LoadPhases> ArchGenerator::load_phases() const { return models::arch::read_load_phases(); }

TokenStream ArchGenerator::generate(GenerationRequest request) const {
  if (auto refusal = basic_request_refusal(request, parts_.serving.model_id)) return error_stream(std::move(*refusal));

  std::optional<kv_quant::KvQuant> pinned;
  // A family that pins unquantized caches passes that choice to start_run as pinned, next to the
  // request's and the server's own settings.
  if (models::family::row(parts_.kind).pins_unquantized_kv) pinned = kv_quant::KvQuant(kv_quant::KvQuant::Kind::None);
  auto started = start_run(request, parts_.serving, parts_.think.value_or(reasoning_style(parts_.kind)), eos_ids_, "generate", pinned);
  if (!started.ok()) return error_stream(std::move(started).error());
  GenerationRun run = std::move(started).value();
  if (request.max_ctx) {
    log(LogLevel::Info, "generate: per-request max-ctx override active (issue #26)",
        {{"max_ctx", std::to_string(*request.max_ctx)}});
  }
  // The family's prompt cache keeps the server's slot count: following a per-session hint
  // would resize (and so disturb) the store on every new session.
  run.prompt_cache_slots = parts_.serving.prompt_cache_slots;
  // A differing hint is only logged; the run already has the server's count.
  if (request.prompt_cache_slots && *request.prompt_cache_slots != parts_.serving.prompt_cache_slots) {
    COMMON_LOG(LogLevel::Debug, kTarget, "generate: prompt-cache slot hint not applied; the cache keeps the server's slot count",
        {{"hint", std::to_string(*request.prompt_cache_slots)}, {"slots", std::to_string(parts_.serving.prompt_cache_slots)}});
  }
  if (request.constraint) {
    COMMON_LOG(LogLevel::Debug, kTarget, "generate: constraint engine active", {{"model_id", parts_.serving.model_id}});
  }

  // Has to happen before the flag is moved into the run and the run starts. When the prompt
  // already ends inside open reasoning, the constraint must see that from the first token on, or
  // it would apply its grammar to reasoning text. Without a splitter the flag keeps the value it
  // came with.
  if (request.thinking_flag && run.splitter) request.thinking_flag->store(run.splitter->in_think());
  take_common_request_settings(run, request);
  run.images = std::move(request.images);
  run.audio_clips = std::move(request.audio_clips);
  run.constraint = std::move(request.constraint);
  run.thinking_flag = std::move(request.thinking_flag);
  run.model = parts_.model;
  run.use_gpu = parts_.device == mlx::Device::Gpu;
  // The same choice as in image_prompt_tokens, request first and then the server. The two must
  // stay alike, or the image tokens counted before admission would differ from those the run
  // splices in.
  run.image_max_tokens = request.image_max_tokens ? request.image_max_tokens : parts_.image_max_tokens;
  run.vision = parts_.vision;
  run.audio = parts_.audio;
  run.mm_cache = parts_.mm_cache;
  run.mm_model_sig = parts_.mm_model_sig;

  return start_generation(std::move(run));
}

common::Result<uint64_t, std::string> ArchGenerator::image_prompt_tokens(const GenerationRequest& request) const {
  // Checked ahead of the vision bundle, so a text request to a model without a vision tower counts
  // 0 instead of failing.
  if (request.images.empty()) return uint64_t{0};
  if (parts_.vision == nullptr) {
    return common::fail(std::string("this model does not accept image input (no vision tower)"));
  }
  // The engine:: qualifier is needed: inside this method the bare name would find the member
  // itself and not the free function.
  return engine::image_prompt_tokens(*parts_.vision, request.images,
                                     request.image_max_tokens ? request.image_max_tokens : parts_.image_max_tokens);
}

}  // namespace tessel::server::engine
