/*
 * Loads a verifier model with a drafter and serves speculative generation from the pair. Loading
 * reads the verifier's config, then takes either the plain two-model dispatcher or a verifier with
 * one drafter head, and gathers everything in Parts. The constructor gives the dispatcher and
 * heads to an internal run model, which chooses the decoding loop by the head that is set. Each
 * request is checked, turned into a run that shares that run model, and started.
 */
#include "tessel/server/engine/speculative_generator.h"

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/loader/config.h"
#include "tessel/mlx/runtime.h"
#include "tessel/server/engine/helpers.h"
#include "tessel/server/engine/snapshot_tokenizer.h"

namespace tessel::server::engine {
namespace {

constexpr const char* kTarget = "tessel_server::engine::speculative";

using common::LogLevel;
using models::speculative::DraftKind;

void log(LogLevel level, std::string message, std::vector<common::LogField> fields = {}) {
  common::log(level, kTarget, std::move(message), std::move(fields));
}

// The pairing as a run drives it: the loaded drafter head's loop, in the order EAGLE-3, DFlash,
// Gemma 4 assistant, MTP sidecar, else the two-model loop (which samples when the request has a
// temperature). The drafter heads decode greedily.
class SpeculativeRunModel final : public RunModel {
 public:
  // The EAGLE-3 and MTP heads are shared pointers, so the copy of the heads taken here uses the
  // same drafters and the same mutexes as the generator's own.
  SpeculativeRunModel(std::shared_ptr<const models::speculative::SpeculativeDispatcher> dispatcher,
                      DrafterHeads heads, size_t block_size)
      : dispatcher_(std::move(dispatcher)), heads_(std::move(heads)), block_size_(block_size) {}

  // Const, because one instance serves all runs of a generator; what belongs to a single run is
  // built up in the local request.
  Result<std::vector<models::ProbeStep>> generate(models::GenerateArgs& args,
                                                  const kv_quant::KvQuant& kv_quant) const override {
    mlx::ensure_cpu_default_stream();
    if (dispatcher_->device() == mlx::Device::Gpu) mlx::ensure_gpu_default_stream();
    models::speculative::SpecRequest request;
    request.tokenizer = args.tokenizer;
    request.prompt = args.prompt;
    request.max_tokens = args.max_tokens;
    // The draft count is fixed here. The configured block size does not change it and reaches the
    // drafter loops separately.
    request.k = SpeculativeGenerator::kDraftsPerRound;
    request.kv_quant = kv_quant;
    // An override that is absent or zero leaves the request's own default context limit in place.
    if (args.max_ctx_override && *args.max_ctx_override > 0)
      request.max_ctx = static_cast<uint32_t>(*args.max_ctx_override);
    request.eos_ids = args.eos_ids;
    request.on_step = args.on_step;
    // Read without a check, so whoever fills args must have set the sampling settings.
    request.sampling = *args.sampling;
    request.cancel = args.cancel;
    const models::arch::Architecture& verifier = dispatcher_->verifier();
    const mlx::Device device = dispatcher_->device();
    const models::speculative::DrafterRequest drafted{request, block_size_};
    if (heads_.eagle3) {
      // The return value is computed before the lock is released, so the mutex is held for the
      // whole generation and runs on the same EAGLE-3 drafter go one after another. The MTP branch
      // does the same; the DFlash and assistant branches take no lock here.
      std::lock_guard lock(heads_.eagle3->mutex);
      return models::speculative::eagle3_generate_greedy(verifier, heads_.eagle3->drafter, drafted, device);
    }
    if (heads_.dflash) return models::speculative::dflash_generate_greedy(verifier, *heads_.dflash, drafted, device);
    if (heads_.assistant) {
      // Unlike the other heads, the assistant loop is also given the number of prompt cache slots.
      models::speculative::AssistantRequest assisted{request, block_size_, args.prompt_cache_slots};
      return models::speculative::mtp_assistant_generate_greedy(verifier, *heads_.assistant, assisted, device);
    }
    if (heads_.mtp) {
      std::lock_guard lock(heads_.mtp->mutex);
      return models::speculative::mtp_generate_greedy(verifier, heads_.mtp->drafter, drafted, device);
    }
    // No head is set when the generator was loaded without a drafter kind; the dispatcher was then
    // loaded from both the verifier and the draft directory.
    return dispatcher_->spec_generate_greedy(request);
  }
  std::optional<models::PromptCacheStats> cache_stats() const override {
    return dispatcher_->verifier().cache_stats();
  }
  // Like the statistics above, this figure is asked of the verifier alone, so it makes no
  // statement about a drafter's memory.
  uint64_t kv_cache_bytes() const override { return dispatcher_->verifier().kv_cache_bytes(); }

 private:
  std::shared_ptr<const models::speculative::SpeculativeDispatcher> dispatcher_;
  DrafterHeads heads_;
  size_t block_size_;
};

// The drafter head of a kind, with the verifier loaded once for both roles.
Result<void> load_head(DraftKind kind, const std::filesystem::path& verifier_dir, const DraftSettings& draft,
                       const std::vector<uint32_t>& eos_ids, mlx::Device device, SpeculativeGenerator::Parts& parts) {
  namespace speculative = models::speculative;
  const std::vector<common::LogField> fields = {{"draft", draft.draft_dir.string()}};
  switch (kind) {
    case DraftKind::Eagle3:
      log(LogLevel::Info, "SpeculativeGenerator: EAGLE-3 drafter \xE2\x80\x94 loading drafter", fields);
      break;
    case DraftKind::DFlash:
      log(LogLevel::Info, "SpeculativeGenerator: DFlash drafter \xE2\x80\x94 loading drafter", fields);
      break;
    case DraftKind::Mtp:
      log(LogLevel::Info, "SpeculativeGenerator: MTP drafter \xE2\x80\x94 loading sidecar head", fields);
      break;
    case DraftKind::Count:
      // Refused before anything is loaded, so the matching case in the second switch is not
      // reached.
      return common::fail(Error::other("SpeculativeGenerator: no drafter kind given"));
  }
  std::optional<MtpFamily> family;
  // Settled from the draft's config before the verifier is loaded, so an unsupported draft fails
  // without paying for the verifier's weights.
  if (kind == DraftKind::Mtp) family = TRY(mtp_family_of(draft.draft_dir));
  parts.dispatcher = TRY(speculative::SpeculativeDispatcher::load_verifier(verifier_dir, device));
  const models::arch::Architecture& verifier = parts.dispatcher->verifier();
  // Each head loader is given the verifier's hidden size, which is why the verifier has to be
  // loaded first.
  const uint64_t hidden = verifier.hidden_size();
  switch (kind) {
    case DraftKind::Eagle3: {
      speculative::Eagle3Drafter drafter = TRY(speculative::load_eagle3(draft.draft_dir, hidden, verifier.vocab_size(), eos_ids, device));
      // The hot head and the cold rows' copy are made here, so the first request does not wait
      // for them.
      if (!drafter.hot_ids.empty()) {
        // A head the hot path cannot take (a rotated one) is refused by the first round, as
        // without this.
        if (auto made = speculative::prepare_hot_head(verifier, drafter, device); !made.ok())
          log(LogLevel::Warn, "SpeculativeGenerator: EAGLE-3 hot head not made at load",
              {{"error", made.error().display()}});
        // Here a failure ends the load, while a failed hot head above is only logged. The cold
        // rows are dereferenced unchecked, so a drafter with hot ids must also carry them.
        TRY_VOID(speculative::prepare_cold_rows(verifier, *drafter.cold_rows, drafter.hot_ids, device));
      }
      // Wrapped with its mutex only after the preparation steps, which can therefore work on the
      // drafter without locking.
      parts.heads.eagle3 = std::make_shared<GuardedDrafter<speculative::Eagle3Drafter>>(std::move(drafter));
      break;
    }
    case DraftKind::DFlash:
      parts.heads.dflash = TRY(speculative::load_dflash(draft.draft_dir, hidden, device));
      break;
    case DraftKind::Mtp:
      // The family was set above for this kind, so the comparison separates the assistant from the
      // Qwen3.5 sidecar.
      if (family == MtpFamily::Gemma4Assistant) {
        parts.heads.assistant = TRY(speculative::load_assistant(draft.draft_dir, hidden, device));
      } else {
        speculative::MtpDrafter drafter = TRY(speculative::MtpDrafter::load(draft.draft_dir, hidden, device));
        parts.heads.mtp = std::make_shared<GuardedDrafter<speculative::MtpDrafter>>(std::move(drafter));
      }
      break;
    case DraftKind::Count:
      break;
  }
  return {};
}

}  // namespace

// Decides the MTP family from the draft's config alone, without touching its weights. The
// assistant test runs first, and anything neither test accepts ends as a pairing error.
Result<MtpFamily> mtp_family_of(const std::filesystem::path& draft_dir) {
  auto config = loader::load_config(draft_dir);
  if (!config.ok()) return common::fail(Error::other("load_config (draft): " + config.error().display()));
  // Only the first listed architecture is considered; an empty list counts as no name.
  const std::string arch = config->architectures.empty() ? std::string() : config->architectures.front();
  const loader::Json* type_value = config->extra("model_type");
  // A model type that is missing or not a string becomes empty, which also keeps the typed read
  // from throwing.
  const std::string model_type = type_value != nullptr && type_value->is_string() ? type_value->get<std::string>() : "";
  const std::vector<common::LogField> fields = {{"draft", draft_dir.string()}, {"arch", arch}, {"model_type", model_type}};
  if (models::speculative::is_gemma4_assistant(arch, model_type)) {
    log(LogLevel::Info, "SpeculativeGenerator: MTP dispatch \xE2\x80\x94 Gemma4 assistant drafter", fields);
    return MtpFamily::Gemma4Assistant;
  }
  // A config that names neither an architecture nor a model type is accepted as a sidecar. Once
  // either is present, one of them must contain the marker: an empty architecture with model type
  // "qwen3" is refused.
  const bool sidecar = arch.find("qwen3_5_mtp") != std::string::npos ||
                       model_type.find("qwen3_5_mtp") != std::string::npos || (arch.empty() && model_type.empty());
  if (sidecar) {
    log(LogLevel::Info, "SpeculativeGenerator: MTP dispatch \xE2\x80\x94 Qwen3.5 MTP sidecar", fields);
    return MtpFamily::Qwen3_5Sidecar;
  }
  std::string message;
  // Assistant snapshots have already returned, so a Gemma 4 name here means another kind of Gemma
  // 4 model. The branches differ only in the message.
  if (arch.find("Gemma4") != std::string::npos || model_type.find("gemma4") != std::string::npos) {
    message = "draft model architecture '" + arch +
              "' is a plain Gemma4 model, which has no MTP sidecar head and cannot be used with --draft-kind mtp; a "
              "Gemma4 MTP draft requires the dedicated Gemma4 assistant snapshot (e.g. *-it-assistant-bf16), not a "
              "plain Gemma4ForConditionalGeneration checkpoint";
  } else {
    message = "draft model architecture '" + arch + "' (model_type '" + model_type +
              "') is not a supported --draft-kind mtp family; MTP supports the Qwen3.5-MoE sidecar head (qwen3_5_mtp) "
              "and the Gemma4 assistant drafter (gemma4_assistant)";
  }
  log(LogLevel::Error, "SpeculativeGenerator: MTP dispatch \xE2\x80\x94 rejecting unsupported draft family", fields);
  return common::fail(Error::speculative_pairing(std::move(message)));
}

// The EOS ids are moved out of parts before parts itself is moved. Members initialise in
// declaration order, so eos_ids_ must be declared ahead of parts_. Afterwards
// parts_.serving.eos_ids is empty, and code that needs the ids has to use eos_ids_.
SpeculativeGenerator::SpeculativeGenerator(Parts parts)
    : eos_ids_(std::make_shared<const std::vector<uint32_t>>(std::move(parts.serving.eos_ids))), parts_(std::move(parts)) {
  // Works from parts_, since the parameter has been moved from. The block size also reads parts_,
  // so this cannot come earlier.
  run_model_ = std::make_shared<SpeculativeRunModel>(parts_.dispatcher, parts_.heads, block_size());
}

size_t SpeculativeGenerator::block_size() const {
  // Without a setting the block is one more than the drafts per round. The floor is two: a
  // configured 0 or 1 becomes 2, and 6 stays 6.
  return std::max<size_t>(parts_.draft_block_size.value_or(kDraftsPerRound + 1), 2);
}

// Each step that can fail returns before the generator exists, so a caller gets either a fully
// loaded generator or an error.
Result<std::shared_ptr<SpeculativeGenerator>> SpeculativeGenerator::from_snapshots_with_id(
    const std::filesystem::path& verifier_dir, const std::string& model_id, const ModelLoadConfig& load,
    GenerationLock generation_lock, const DraftSettings& draft) {
  log(LogLevel::Info, "SpeculativeGenerator: loading verifier+draft",
      {{"model_id", model_id},
       {"verifier", verifier_dir.string()},
       {"draft", draft.draft_dir.string()},
       {"device", std::string(mlx::device_debug_name(load.device))}});
  auto config = loader::load_config(verifier_dir);
  if (!config.ok()) return common::fail(Error::other("load_config (verifier): " + config.error().display()));
  const LoadKvQuant resolved = resolve_kv_quant_for_load(config.value(), load.kv_quant, model_id);
  // Kept as a local because the head loader needs the ids first; they are moved into the serving
  // parts only afterwards.
  std::vector<uint32_t> eos_ids = config->eos_token_ids();
  std::string eos_text;
  for (uint32_t id : eos_ids) eos_text += (eos_text.empty() ? "" : ", ") + std::to_string(id);
  log(LogLevel::Info, "SpeculativeGenerator: parsed EOS token ids from verifier config",
      {{"model_id", model_id}, {"eos_ids", "[" + eos_text + "]"}});

  Parts parts;
  // No kind means two complete models run as a pair; a kind means a verifier plus one drafter
  // head. Both branches must leave the dispatcher set, as the context limit below is taken from
  // its verifier.
  if (!draft.kind) {
    parts.dispatcher =
        TRY(models::speculative::SpeculativeDispatcher::load_speculative(verifier_dir, draft.draft_dir, load.device));
  } else {
    TRY_VOID(load_head(*draft.kind, verifier_dir, draft, eos_ids, load.device, parts));
  }

  // Comes from the verifier's directory, so prompts and output use the verifier's vocabulary; no
  // tokenizer is loaded here from the draft's.
  LoadedTokenizer tokenizer = TRY(load_snapshot_tokenizer(verifier_dir));
  parts.serving = serving_parts(model_id, std::move(generation_lock), std::move(tokenizer), std::move(eos_ids), load,
                                resolved,
                                effective_max_ctx_for(parts.dispatcher->verifier().context_ceiling(), load.max_ctx));
  parts.draft_block_size = draft.block_size;
  parts.draft_kind = draft.kind;
  log(LogLevel::Info, "SpeculativeGenerator: ready",
      {{"model_id", model_id},
       common::LogField::number("k", kDraftsPerRound),
       {"kv_quant_resolved", resolved.kv_quant.debug()},
       {"max_ctx_override", optional_text(load.max_ctx)},
       common::LogField::number("effective_max_ctx", parts.serving.effective_max_ctx),
       {"draft_kind", models::speculative::debug(draft.kind)},
       {"draft_block_size", optional_text(draft.block_size)}});
  return std::make_shared<SpeculativeGenerator>(std::move(parts));
}

std::optional<models::PromptCacheStats> SpeculativeGenerator::cache_stats() const { return run_model_->cache_stats(); }
uint64_t SpeculativeGenerator::kv_cache_bytes() const { return run_model_->kv_cache_bytes(); }
std::optional<models::arch::LoadPhases> SpeculativeGenerator::load_phases() const {
  return models::arch::read_load_phases();
}

// Refusals and start failures come back as an error stream, so the caller handles a single return
// type.
TokenStream SpeculativeGenerator::generate(GenerationRequest request) const {
  if (auto refusal = basic_request_refusal(request, parts_.serving.model_id)) return error_stream(std::move(*refusal));
  if (request.constraint) {
    log(LogLevel::Warn,
        "SpeculativeGenerator: refusing request \xE2\x80\x94 response_format + speculative decode not supported",
        {{"model_id", parts_.serving.model_id}});
    return error_stream(Error::other(
        "speculative_decode_with_response_format_unsupported: `response_format` (json_object / json_schema) is not "
        "supported on the speculative-decoding path. Retry the request without speculative draft, or drop "
        "response_format."));
  }
  // The reasoning style follows the verifier's architecture; the drafter has no say in it.
  const auto kind = parts_.dispatcher->verifier().kind();
  auto started = start_run(request, parts_.serving, reasoning_style(kind), eos_ids_, "speculative generate");
  if (!started.ok()) return error_stream(std::move(started).error());
  GenerationRun run = std::move(started).value();
  // The request's own value wins, and the serving default fills in when it gives none.
  run.prompt_cache_slots = request.prompt_cache_slots.value_or(parts_.serving.prompt_cache_slots);
  // The drafter loops decode greedily; only the plain pairing samples. Log probabilities,
  // penalties and logit bias are not honoured on this path; images and audio never reach it
  // (the chat route refuses them, as accepts_images() and accepts_audio() say no).
  // The values themselves were logged where the route resolved them.
  if (request.sampling.temperature > 0.0f) {
    COMMON_LOG(LogLevel::Debug, kTarget, "SpeculativeGenerator: stochastic acceptance active (Leviathan)",
        {{"model_id", parts_.serving.model_id}});
  }
  // Has to run before the two resets below, so that values taken from the request cannot replace
  // them.
  take_common_request_settings(run, request);
  run.sampling.top_logprobs = 0;
  run.penalties = {};
  // Runs share this one model object, so concurrent requests meet at the drafter mutexes inside
  // it.
  run.model = run_model_;
  run.use_gpu = parts_.dispatcher->device() == mlx::Device::Gpu;
  run.zero_tokens_error = "speculative generation produced zero tokens";
  return start_generation(std::move(run));
}

}  // namespace tessel::server::engine
