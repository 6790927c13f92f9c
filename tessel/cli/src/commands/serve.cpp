/*
 * Starts the model server from settings that are already resolved: it applies process-wide
 * switches, refuses combinations that cannot work, builds the model registry and the generator
 * factory, then hands everything to the server stage. The checks come before the address is
 * printed and the start is recorded, so a refused start leaves neither behind. The factory and the
 * stage share one generation lock and one multimodal cache, and the event recorder is passed along
 * until the stage takes it over.
 */
#include "tessel/cli/commands/serve.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "common/log.h"
#include "common/utf8.h"
#include "tessel/cli/commands/metal_limits.h"
#include "tessel/cli/commands/serve_cache_settings.h"
#include "tessel/cli/commands/server_stage.h"
#include "tessel/cli/startup/kernel_switches.h"
#include "tessel/core/paths.h"
#include "tessel/loader/config.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/multimodal_cache/cache.h"
#include "tessel/models/speculative/draft_kind.h"
#include "tessel/server/generator_factory/generator_factory.h"
#include "tessel/server/registry/registry_file.h"
#include "tessel/server/server_metrics/ssd_counters.h"
#include "tessel/server/smoke_probe/smoke_probe.h"

namespace tessel::commands {
namespace {

namespace fs = std::filesystem;
using common::LogField;
using common::LogLevel;

constexpr const char* kTarget = "tessel::commands::serve";

CommandResult<void> fail(std::string message) { return common::fail(CommandError(std::move(message))); }

// A model that loads but cannot render or encode a conversation answers every chat request with
// 503: said at start, where the person running the server sees it, not first by a client.
void warn_models_without_chat(const server::ModelRegistry& registry) {
  // This only logs: the affected model stays in the registry and the start goes on.
  for (const server::ModelEntry* entry : registry.list()) {
    auto problem = entry->chat_problem();
    if (!problem) continue;
    common::log(LogLevel::Error, kTarget, "model cannot answer chat requests until its folder is fixed",
                {{"model_id", entry->id}, {"problem", *problem}});
  }
}

// A registry file takes precedence: when it is set, `model` is not read here. With neither, the
// server still starts, with no models. Failures come back as errors, so that the caller can clean
// up before the process ends.
CommandResult<std::shared_ptr<const server::ModelRegistry>> build_registry(const ServeSettings& s) {
  if (s.registry) {
    auto file = server::RegistryConfig::from_file(*s.registry);
    if (!file.ok()) return common::fail(CommandError("registry file: " + file.error()));
    common::log(LogLevel::Info, kTarget, "run_serve: loaded registry config",
                {{"path", s.registry->string()}, LogField::number("n", file.value().models.size())});
    return std::make_shared<const server::ModelRegistry>(
        server::ModelRegistry::from_id_paths(file.value().id_paths()));
  }
  if (s.model) {
    // The config is read up front so that a bad folder or an architecture without support stops
    // the start instead of showing up at the first request.
    auto config = loader::load_config(*s.model);
    if (!config.ok()) return common::fail(CommandError("load_config: " + config.error().display()));
    const auto& architectures = config.value().architectures;
    const std::string arch = architectures.empty() ? "(empty)" : architectures.front();
    if (!is_supported_architecture(arch)) {
      common::log(LogLevel::Error, kTarget,
                  "architecture '" + arch +
                      "' not yet supported in v0.0.1; see tessel/models/arch for how to add it",
                  {{"arch", arch}, {"model", s.model->string()}});
      // Returned rather than exiting here, so that the caller releases the GPU claim first.
      return common::fail(CommandError::exit(
          kErrorStatus, "error: architecture '" + arch + "' not yet supported in v0.0.1\n"));
    }
    return std::make_shared<const server::ModelRegistry>(server::ModelRegistry::from_paths({*s.model}));
  }
  common::log(LogLevel::Warn, kTarget, "no --model or --registry; empty registry (diagnostics only)");
  return std::make_shared<const server::ModelRegistry>();
}

// The load settings every model of the server is built with; the calibration is found per load.
server::engine::ModelLoadConfig load_settings(const ServeSettings& s) {
  server::engine::ModelLoadConfig load;
  load.image_max_tokens = s.options.image_max_tokens;
  load.max_ctx = s.max_ctx;
  load.kv_quant = s.kv_quant;
  load.prompt_cache_slots = s.prompt_cache_slots;
  load.yarn_factor = s.options.yarn_factor;
  load.device = s.device;
  return load;
}

// The model path as recorded with the start event. A path that is not valid UTF-8 is replaced by
// "(none)", the same text as for no model, so the result is valid UTF-8 in every case.
std::string model_path_text(const ServeSettings& s) {
  if (!s.model) return "(none)";
  const std::string text = s.model->string();
  return common::is_valid_utf8(text) ? text : "(none)";
}

// A draft model whose pairing the families cannot run is refused here, before the server
// listens: loaded on the first request, it would fail that request and every one after it.
// `head`: a drafter kind was named (its head needs only the verifier's pass over positions).
CommandResult<void> check_draft_pairing(const std::filesystem::path& model, const std::filesystem::path& draft,
                                        bool head) {
  // Empty when the config cannot be read or names no architecture. The checks below let an empty
  // name pass: they refuse only pairings known not to work, and an unreadable model config is
  // reported by build_registry later in the start.
  auto arch_of = [](const std::filesystem::path& dir) -> std::string {
    auto config = loader::load_config(dir);
    if (!config.ok() || config.value().architectures.empty()) return {};
    return config.value().architectures.front();
  };
  const std::string verifier = arch_of(model);
  // The verifier is checked for both kinds of draft, since each needs it to score several
  // positions in one pass. Only a full draft model steps over its own caches, so the second check
  // is skipped when a drafter kind was named.
  if (!verifier.empty() && !models::arch::family_verifies_drafts(verifier))
    return fail("--draft-model: speculative decoding needs a model that scores several positions in one pass; " +
                verifier + " does not. Serve it without --draft-model.");
  if (head) return {};
  const std::string drafter = arch_of(draft);
  if (!drafter.empty() && !models::arch::family_drafts_over_caches(drafter))
    return fail("--draft-model: " + drafter +
                " cannot step as a draft model over its own caches; pick a draft of the verifier's family.");
  return {};
}

}  // namespace

bool is_supported_architecture(std::string_view architecture) {
  return models::arch::is_known_architecture(architecture);
}

server::LoadProbe serve_smoke_probe(const server::engine::ModelLoadConfig& load) {
  return server::load_time_smoke_probe(load);
}

// `recorder` must not be null: it is dereferenced for the start event. The order of steps matters:
// switches and cache settings first, then the checks, then the registry and the shared objects,
// and the server stage last.
CommandResult<void> run_serve(const ServeSettings& s, std::shared_ptr<metrics::EventRecorder> recorder) {
  const cli::Serve& o = s.options;
  // From here on SIGINT and SIGTERM stop the server once it listens (at once, when one came
  // during the preload) instead of ending the process with its claim.
  server::ShutdownSignal stop;
  startup::apply_turbo_flags_inner(o.turbo_flash, o.turbo_flash_lock, o.planar_flash_decode);
  TRY_VOID(apply_serve_cache_settings(o, paths::projects_toml_path(), paths::cache_dir() / "kv"));

  if (s.draft_model) {
    common::log(
        LogLevel::Info, kTarget,
        "--draft-model active \xE2\x80\x94 SpeculativeGenerator will be loaded on first request (kind + "
        "block_size stored for drafter loaders)",
        {{"draft_model", s.draft_model->string()},
         {"draft_kind", o.draft_kind ? "Some(" + std::string(cli::value_name(*o.draft_kind)) + ")" : "None"},
         {"draft_block_size",
          o.draft_block_size ? "Some(" + std::to_string(*o.draft_block_size) + ")" : "None"}});
  }
  // Checked only when `model` is set; with a registry file there is no single verifier to pair the
  // draft with at this point.
  if (s.draft_model && s.model) TRY_VOID(check_draft_pairing(*s.model, *s.draft_model, o.draft_kind.has_value()));
  // The text as given is compared, so that the message can quote what the user wrote.
  if (s.device_text != "cpu" && s.device_text != "gpu")
    return fail("--device must be 'cpu' or 'gpu', got '" + s.device_text + "'");
  apply_metal_memory_limits(o.metal_cache_limit_gb, runtime_device_memory());

  common::log(LogLevel::Info, kTarget,
              "run_serve: kv_quant_override and max_ctx_override (engine uses auto=None if unset)",
              {{"kv_quant_override", s.kv_quant ? "Some(" + s.kv_quant->debug() + ")" : "None"},
               {"max_ctx_override", s.max_ctx ? "Some(" + std::to_string(*s.max_ctx) + ")" : "None"}});

  // Built before the start event is recorded, so a registry that fails to build leaves no
  // serve_start behind.
  const auto registry = TRY(build_registry(s));
  warn_models_without_chat(*registry);
  metrics::EventRecorder::offer_shared(recorder);
  auto mm_cache = models::multimodal_cache::make_server_cache(o.mm_cache_bytes, recorder);
  server::engine::ModelLoadConfig load = load_settings(s);
  // Set before `load` goes into the factory settings and, further down, into the smoke probe; set
  // later, it would be missing from the settings the factory is built with.
  load.mm_cache = mm_cache;
  // One mutex for the whole server: the factory settings and the stage each hold a pointer to it,
  // so generation started through either waits on the same lock. Creating a second one for the
  // stage would break that exclusion.
  server::engine::GenerationLock generation_lock = std::make_shared<std::mutex>();
  server::GeneratorFactorySettings factory_settings{load, generation_lock, std::nullopt};
  if (s.draft_model) {
    // Only the options that were given are set; the others keep the defaults of DraftSettings. The
    // kind is converted through its command-line name, so both enums must agree on the spelling.
    server::engine::DraftSettings draft;
    draft.draft_dir = *s.draft_model;
    if (o.draft_kind) draft.kind = models::speculative::parse_draft_kind(cli::value_name(*o.draft_kind));
    if (o.draft_block_size) draft.block_size = static_cast<size_t>(*o.draft_block_size);
    factory_settings.draft = std::move(draft);
  }
  server::engine::GeneratorFactory factory = server::make_generator_factory(std::move(factory_settings));

  server::register_ssd_prom_hooks();
  const std::string address = s.host + ":" + std::to_string(s.port);
  std::printf("tessel serve  %s\n", address.c_str());
  // Standard output is usually buffered in full when it is not a terminal, so without the flush a
  // process reading it might not see the address while the server runs. The line comes before the
  // server stage starts and does not mean that it is listening yet.
  std::fflush(stdout);
  const std::string model_path = model_path_text(s);
  // A failure to record the event stops the start. This has to come before `recorder` is moved
  // into the stage.
  auto recorded = recorder->record({model_path, "n/a", "stage3.5", "serve_start", "bool", address, 1.0});
  if (!recorded.ok()) return fail("metrics record: " + recorded.error().message());

  common::log(LogLevel::Info, kTarget, "tessel serve starting",
              {{"address", address},
               {"idle_policy", s.keep_alive.debug()},
               LogField::number("ttl_secs", s.keep_alive.whole_seconds())});

  // The local objects are moved in, so `recorder`, `factory`, `generation_lock` and `mm_cache`
  // must not be used after their lines. Values from the settings are copied, since `s` is const.
  ServerStageInputs stage;
  stage.metrics_db_path = paths::metrics_db_path();
  stage.registry = registry;
  stage.generation_lock = std::move(generation_lock);
  stage.factory = std::move(factory);
  stage.event_recorder = std::move(recorder);
  stage.mm_cache = std::move(mm_cache);
  // Uses the same load settings as the factory, multimodal cache included, so the probe tests a
  // model under the settings it will be served with. Without the option the stage keeps its
  // default.
  if (o.require_smoke_probe) stage.smoke_probe = serve_smoke_probe(load);
  stage.max_loaded_models = s.max_loaded_models;
  stage.max_queue_depth = s.max_queue_depth;
  stage.session_cache_max_sessions = o.session_cache_max_sessions;
  stage.prompt_cache_slots = s.prompt_cache_slots;
  stage.keep_alive = s.keep_alive;
  stage.adaptive_admission = o.adaptive_admission;
  stage.step_target_ms = o.ttft_target_ms;
  stage.itl_target_ms = o.itl_target_ms;
  stage.adaptive_prefill_chunk = o.adaptive_prefill_chunk;
  stage.host = s.host;
  stage.port = s.port;
  stage.max_timeout_secs = s.max_timeout_secs;
  // Assigned only when given, so that the stage's own default cap stays in force otherwise.
  if (s.max_tokens_cap) stage.max_tokens_cap = *s.max_tokens_cap;
  stage.default_temperature = s.default_temperature;
  stage.enable_thinking = o.enable_thinking;
  stage.image_max_tokens = o.image_max_tokens;
  stage.whisper_model_path = o.whisper_model_path;
  stage.whisper_tokenizer_path = o.whisper_tokenizer_path;
  stage.tts_model_path = o.tts_model_path;
  stage.tts_tokenizer_path = o.tts_tokenizer_path;

  // `stop` was created at the top of this function and outlives the stage call, so a signal that
  // came during the preparation is still known here.
  auto served = run_server_stage(std::move(stage), stop);
  if (!served.ok()) return fail(served.error());
  return {};
}

}  // namespace tessel::commands
