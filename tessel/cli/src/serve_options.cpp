// The `serve` subcommand: its 49 options in listing order.

#include "options.h"
#include "tessel/cli/value_types.h"

namespace tessel::cli::options {

using common::cli::ArgDef;
using common::cli::ValueType;

namespace {

// Shorthand for an option that takes one value, with its short and long help passed together. The
// id is the key by which other definitions refer to the option, as requiring({"draft_model"})
// does; long_name is what the user types after the two dashes. The two usually differ just in
// underscores and hyphens, but not in every case: the id ttft_target_ms belongs to
// --step-target-ms.
ArgDef opt(std::string id, std::string long_name, std::string value_name, ValueType type, std::string help,
            std::string long_help = {}) {
  // Inside this body the parameter value_name hides the function value_name that enum_option
  // calls. with_long_help runs even when the caller gave no long text and then receives an empty
  // string.
  return common::cli::option(std::move(id), std::move(long_name), std::move(value_name), type,
                             std::move(help))
      .with_long_help(std::move(long_help));
}

// None of these entries has a parser default, so an option left out stays absent. The fallbacks
// named in the help, such as 8080 for the port, have to be applied by the code that reads the
// parsed result. A with_default here would get in the way of the launch profile: with port 9000 in
// the profile and no --port on the command line, the parser would already supply 8080.
std::vector<ArgDef> model_and_server_options() {
  // --device is declared here with opt and not through device_option, which attaches the default
  // "gpu" and would give the option a value even when nobody set it. The value is plain text, so
  // this definition does not limit it to cpu or gpu, nor does it declare a conflict between
  // --model and --registry; the help places both checks at start-up. The vector copies each
  // element out of the braced list, so ArgDef has to stay copyable.
  return {
      opt("model", "model", "MODEL", ValueType::Path,
          "Model snapshot folder to serve (its last path component is the model id)",
          "Model snapshot folder to serve; its last path component is the model id. Absent: the server "
          "starts "
          "with an empty registry. Not to be combined with --registry (refused at start-up)"),
      opt("registry", "registry", "REGISTRY", ValueType::Path,
          "JSON registry file listing model snapshots by id and path",
          "JSON registry file: an object whose \"models\" array lists model snapshots by \"id\" and "
          "\"path\". Not "
          "to be combined with --model"),
      opt("profile", "profile", "PROFILE", ValueType::Text,
          "Launch profile from <TESSEL_HOME>/profiles.toml supplying serve options",
          "Name of a launch profile: the [profile.<name>] table of profiles.toml in the tessel home supplies "
          "values for the serve options; every option given on the command line wins over the profile's "
          "value. "
          "`tessel profile list` lists the profiles"),
      opt("port", "port", "PORT", ValueType::U16,
          "TCP port to listen on (absent: the profile's port, else 8080)"),
      opt("host", "host", "HOST", ValueType::Text,
          "Address to bind (absent: the profile's host, else 127.0.0.1)"),
      opt("device", "device", "DEVICE", ValueType::Text,
          "Device to run inference on: cpu or gpu, checked at start-up (absent: gpu)"),
  };
}

// Options left out stay absent here too, and the fallback numbers stand in the help text alone, so
// a changed fallback needs its help changed with it. Zero has no common meaning across the group:
// 0 for --idle-timeout-secs unloads the model after each response, the strictest setting, while 0
// for --max-timeout-secs removes the limit altogether.
std::vector<ArgDef> context_and_request_options() {
  // --idle-timeout-secs is text because it takes a unit: 15m and 900 mean the same time. It also
  // takes -1, which is why it allows hyphen values; without that, the parser could read -1 as
  // another option. --draft-kind refers to --draft-model by its id, so renaming that id means
  // changing the requirement as well. The 4294967295 given for --max-tokens-cap is 2^32 - 1, the
  // largest number its U32 type can hold, so as a ceiling it excludes no 32-bit count.
  return {
      max_ctx_option("Maximum context length in tokens of the KV cache, at least 256 (absent: the model's "
                     "max_position_embeddings, at most 4096)"),
      opt("idle_timeout_secs", "idle-timeout-secs", "DURATION", ValueType::Text,
          "Unload a model after this much idle time: 30, 30s, 15m, 2h; -1 keeps it loaded, 0 unloads after "
          "each "
          "response (absent: 15m)",
          "Keep-alive: unload a model after this much idle time. Whole seconds (30, 900) or a number with a "
          "unit "
          "(30s, 15m, 2h, 24h); a negative value (-1) keeps the model loaded for good; 0 unloads it after "
          "each "
          "response. Absent: 15m (900 s). A request's keep_alive field, where a route reads one, overrides "
          "it for "
          "that model")
          .allowing_hyphen_values(),
      opt("prompt_cache_slots", "prompt-cache-slots", "PROMPT_CACHE_SLOTS", ValueType::U64,
          "Number of prompt-cache slots for multi-slot prefix matching (absent: 4)",
          "Number of prompt-cache slots for multi-slot prefix matching: each slot holds a KV snapshot taken "
          "after prefill; on a prefix match the snapshot is cloned and only the new tail is prefilled; 1 "
          "gives "
          "single-slot exact matching. Absent: 4"),
      opt("draft_model", "draft-model", "DRAFT_MODEL", ValueType::Path,
          "Snapshot folder of a draft for speculative decoding: a smaller model of the same vocabulary, or with "
          "--draft-kind a drafter head",
          "Snapshot folder of a draft for speculative decoding. Alone: a smaller model whose vocabulary size must "
          "equal the served model's (checked at load). With --draft-kind: the drafter head of that kind"),
      common::cli::choice("draft_kind", "draft-kind", "DRAFT_KIND", possible_values<DraftKindArg>(),
                          "Family of the drafter; requires --draft-model")
          .with_env("MLX_VLM_DRAFT_KIND")
          .requiring({"draft_model"}),
      opt("draft_block_size", "draft-block-size", "N", ValueType::U64,
          "Tokens the draft proposes per speculative round, at least 1 (absent: 4 with --draft-model)")
          .with_env("MLX_VLM_DRAFT_BLOCK_SIZE"),
      opt("max_tokens_cap", "max-tokens-cap", "MAX_TOKENS_CAP", ValueType::U32,
          "Ceiling on a request's max_tokens; a request above it is refused with HTTP 400 (absent: no cap)",
          "Ceiling on a request's max_tokens: a request above it is refused with HTTP 400 and error type "
          "invalid_request_error instead of being clamped. Absent: 4294967295 (no cap)"),
      opt("max_timeout_secs", "max-timeout-secs", "MAX_TIMEOUT_SECS", ValueType::U64,
          "Cap in seconds on the wall-clock time of every request, streams included; 0 turns it off (absent: "
          "600)",
          "Cap in seconds on the wall-clock time of every request, streams included; the request header "
          "x-request-timeout-seconds may lower it per request but never raise it; 0 turns the time-out off. "
          "Absent: 600"),
  };
}

// Two kinds of entry are mixed here. The enum_option entries carry a parser default, so
// --turbo-flash and --planar-flash-decode yield auto when left out, and their accepted words come
// from possible_values of the enum. The opt entries carry none and stay absent. For both kernels,
// off and an auto that decides off are different outcomes: off removes the inherited environment
// variable, auto leaves it in force.
std::vector<ArgDef> kernel_and_residency_options() {
  // --enable-thinking takes a Bool value instead of being a flag, because three states matter:
  // true, false and not given. A flag could not express false, the setting that suppresses the
  // think block. Two limits by example: with --max-loaded-models 2 and models A and B resident, A
  // used longest ago, a request for C evicts A; with a queue depth of 64, a request that arrives
  // while 64 are admitted or in flight gets HTTP 429.
  return {
      enum_option(
          "turbo_flash", "turbo-flash", "TURBO_FLASH", TurboFlashMode::Auto, "TurboFlash attention kernel",
          "TurboFlash attention kernel. on sets TESSEL_TURBO_FLASH=1 before the first inference; off removes "
          "TESSEL_TURBO_FLASH from the process environment, so that an inherited value cannot turn the "
          "kernel "
          "on; auto decides by the GPU family (on up to family 10, on with an info log for family 11 and "
          "later, off when the hardware probe fails) and, when it decides off, leaves an inherited "
          "TESSEL_TURBO_FLASH=1 in force"),
      common::cli::flag(
          "turbo_flash_lock", "turbo-flash-lock",
          "TurboFlash lock variant: stop updating the bf16 K/V copies once the flash buffers are seeded")
          .with_long_help(
              "TurboFlash lock variant: once the persistent flash buffers are seeded, the bf16 K/V "
              "copies are no longer kept up to date. Given: sets TESSEL_TURBO_FLASH_LOCK=1; absent: an "
              "inherited TESSEL_TURBO_FLASH_LOCK=1 still applies. No effect unless TurboFlash is on"),
      enum_option(
          "planar_flash_decode", "planar-flash-decode", "PLANAR_FLASH_DECODE", PlanarFlashDecodeMode::Auto,
          "Planar flash-decode kernel for planar-K cache layers",
          "Planar flash-decode kernel, used only by planar-K cache layers (--kv-quant planar_k); other cache "
          "types are unchanged. on sets TESSEL_PLANAR_FLASH_DECODE=1 before the first inference; off removes "
          "the variable from the process environment; auto decides off on every host and then leaves an "
          "inherited variable in force"),
      common::cli::flag("require_smoke_probe", "require-smoke-probe",
                        "Run the 8-token smoke probe on every model load before the model serves")
          .with_long_help(
              "Run the 8-token smoke probe on every model load (the first load and every swap) before "
              "the model enters its serving slot; a load whose verdict is a punctuation loop or NaN is "
              "refused with HTTP 503 and the server goes on waiting for a valid model request"),
      opt("max_loaded_models", "max-loaded-models", "MAX_LOADED_MODELS", ValueType::U64,
          "Most models resident at once (absent: 1)",
          "Most models resident at once. Absent: 1, so that loading another model evicts the current one; "
          "with N "
          "above 1, up to N models stay resident and the least recently used one is evicted when a new model "
          "is "
          "needed beyond N. Forward passes stay serialised process-wide"),
      opt("max_queue_depth", "max-queue-depth", "MAX_QUEUE_DEPTH", ValueType::U64,
          "Most admitted and in-flight requests; beyond it HTTP 429; 0 means no limit (absent: 64)",
          "Most admitted and in-flight requests; a request beyond it is refused with HTTP 429 (queue full); "
          "admitted requests are served in arrival order; 0 means no limit (the queue and its metrics stay, "
          "no "
          "429). Absent: 64"),
      opt("default_temperature", "default-temperature", "DEFAULT_TEMPERATURE", ValueType::F32,
          "Temperature for requests without one, 0.0 to 2.0 (absent: no server default)",
          "Temperature for requests without a temperature field; precedence: the request, then this, then "
          "the "
          "model's generation_config.json, then 1.0. Must lie in 0.0 to 2.0. Absent: no server default"),
      opt("enable_thinking", "enable-thinking", "BOOL", ValueType::Bool,
          "Server default of the thinking mode of Qwen3-family models (absent: enabled)",
          "Server default of the thinking mode of Qwen3-family models: false suppresses the open <think> "
          "block "
          "for every request that does not set enable_thinking itself; precedence: the request field, then "
          "this, "
          "then enabled. Absent: enabled (the chat template's own default)"),
      opt("image_max_tokens", "image-max-tokens", "N", ValueType::U64,
          "Server default of the image-token budget per image of the Gemma 4 vision preprocessor",
          "Server default of the image-token budget that the Gemma 4 unified vision preprocessor allocates "
          "per "
          "image, clamped to the model's bound of 1120; precedence: the request's image_max_tokens, then "
          "this, "
          "then max_soft_tokens of the snapshot's processor_config.json (typically 280). Must be above 0. No "
          "effect on text-only requests or other vision models"),
  };
}

// The SSD options build on each other. --kv-ssd-cache-gb turns the tier on and bounds one
// namespace, --project picks that namespace, and --kv-ssd-global-gb bounds the sum over all of
// them. With a budget of 20 and a ceiling of 10, the budget is lowered to 10. The condition on
// --project is that the budget is positive, which requiring cannot express, as it names options
// and not values.
std::vector<ArgDef> cache_options() {
  // d refers to a const object that lives for the rest of the process, so its strings can be read
  // here but not moved out. Both SSD sizes take their default from the one field ssd_budget_gb.
  // Its 0.0 means no tier for the first and no ceiling for the second; to give them different
  // defaults, split the field first.
  const RenderedDefaults& d = rendered_defaults();
  // --metal-cache-limit-gb has no fixed default, since the fallback depends on the device: a
  // working set of 32 GiB gives 4, one of 96 GiB gives 12 and is clamped to 8, and one of 4 GiB
  // gives 0.5 and is raised to 1. An explicit 0 is a different case and removes the cap, so absent
  // and 0 must be kept apart. --paged-kv-page-tokens names paged_kv by id as its prerequisite,
  // which ties the page size to the flag that gives it an effect.
  return {
      opt("kv_ssd_cache_gb", "kv-ssd-cache-gb", "GIB", ValueType::F64,
          "Budget in GiB of the SSD tier of the prompt cache for the active namespace; 0 turns the tier off",
          "Budget in GiB of the SSD tier of the prompt cache for the active namespace; 0 turns the tier off. "
          "Above 0, snapshots evicted from RAM spill to cache/kv/<namespace>/ under the tessel home and a "
          "RAM miss "
          "is served from the longest block-aligned prefix found on disk, only the rest of the prompt being "
          "prefilled (a snapshot whose block would lack some layer's keys or values, as sliding-window layers "
          "and the values of the K-only cache types would, is not written, and such a prompt is prefilled "
          "afresh); eviction within "
          "the namespace is "
          "least-recently-used by size and keeps it under the budget; at start-up the on-disk index is "
          "pruned and "
          "evicted down to the budget. The namespace is the model id unless --project names one. Must not be "
          "negative")
          .with_default(d.ssd_budget_gb),
      opt("project", "project", "NAME", ValueType::Text,
          "SSD-tier namespace (absent: the model id); needs a positive --kv-ssd-cache-gb",
          "SSD-tier namespace: blocks go to cache/kv/<NAME>/ under the tessel home, with their own index and "
          "--kv-ssd-cache-gb budget, apart from other projects. Needs a positive --kv-ssd-cache-gb. Absent: "
          "the "
          "model id"),
      opt("kv_ssd_global_gb", "kv-ssd-global-gb", "GIB", ValueType::F64,
          "Ceiling in GiB over all SSD-tier namespaces; 0 means none",
          "Ceiling in GiB over all namespaces under cache/kv/; 0 means none. Above 0, every model load first "
          "evicts rows oldest-first across all namespaces until their total is within the ceiling, then the "
          "active namespace's own eviction runs; a per-namespace budget above it is lowered to it with a "
          "warning. Must not be negative")
          .with_default(d.ssd_budget_gb),
      opt("prompt_cache_ram_gb", "prompt-cache-ram-gb", "GIB", ValueType::F64,
          "RAM cap in GiB of every per-architecture prompt cache (absent: 2)",
          "RAM cap in GiB of every per-architecture prompt cache built in the process. Must be finite and "
          "not "
          "negative. Absent: 2 GiB"),
      opt("metal_cache_limit_gb", "metal-cache-limit-gb", "GIB", ValueType::F64,
          "Cap in GiB on the pool of freed but retained GPU buffers; 0 removes the cap",
          "Cap in GiB on MLX's pool of freed but retained Metal buffers (neither the prompt cache nor the KV "
          "cache); 0 removes the cap. Must be finite and not negative. Absent: the device's recommended "
          "working-set size divided by 8, clamped to 1 to 8 GiB"),
      common::cli::flag("paged_kv", "paged-kv",
                        "Paged block-table storage for newly built K8V4, K8V8 and Planar caches")
          .with_long_help(
              "Every newly built K8V4, K8V8 or Planar cache uses the paged block-table storage "
              "instead of contiguous growth. Refused with an unquantised cache type (--kv-quant bf16 "
              "or none) or a rotated-K --cache-type-k (tags beginning rot_k)"),
      opt("paged_kv_page_tokens", "paged-kv-page-tokens", "N", ValueType::I32,
          "Tokens per page of the paged storage, positive (absent: 32); requires --paged-kv")
          .requiring({"paged_kv"}),
      enum_option(
          "prefix_index", "prefix-index", "KIND", PrefixIndexKindArg::Linear,
          "Longest-prefix index of the prompt cache",
          "Longest-prefix index of the prompt cache. linear scans every slot's blocks (the radix tree is "
          "kept "
          "up to date alongside but not used for lookups); radix looks prefixes up in a positional radix "
          "tree, in time independent of the number of slots"),
  };
}

// The controller is switched on by a flag, while its two targets are separate options with
// defaults. They therefore have values even when --adaptive-admission is not given, and a target
// value alone says nothing about whether the controller runs. The flag for the prefill chunk is
// likewise tied to --adaptive-admission by its help text and not by a requirement.
std::vector<ArgDef> admission_options() {
  // The field step_target_ms supplies the option whose id is ttft_target_ms, so a search for one
  // name does not find the other.
  const RenderedDefaults& d = rendered_defaults();
  // With the default targets, a request is refused with HTTP 503 once its predicted step exceeds
  // 1000 ms, twice the 500. For the 50 ms inter-token target, the queue depth falls while the
  // estimate stays above 50 and rises while it is below 40, which is 0.80 times 50. Between 40 and
  // 50 neither rule applies, and this gap keeps the depth from swinging back and forth around a
  // single threshold. The hidden alias lets --ttft-target-ms reach the same option as
  // --step-target-ms.
  return {
      common::cli::flag("adaptive_admission", "adaptive-admission",
                        "Run the adaptive admission controller instead of the fixed first-in first-out queue")
          .with_long_help(
              "Runs the in-process adaptive admission controller: it moves the queue-depth limit by "
              "the observed latency against the targets of --step-target-ms and --itl-target-ms, and "
              "refuses with HTTP 503 and Retry-After, instead of queueing, a request whose predicted "
              "end-to-end step exceeds twice the step target. Absent: the fixed first-in first-out "
              "queue"),
      opt("ttft_target_ms", "step-target-ms", "MS", ValueType::U64,
          "End-to-end step target of the adaptive controller in milliseconds, from admission to the final "
          "token")
          .with_hidden_alias("ttft-target-ms")
          .with_default(d.step_target_ms),
      opt("itl_target_ms", "itl-target-ms", "MS", ValueType::U64,
          "Inter-token latency target of the adaptive controller in milliseconds",
          "Inter-token latency target of the adaptive controller in milliseconds: the queue depth is lowered "
          "while the estimated latency stays above it and raised while the estimate is below 0.80 times it. "
          "Meant for use with --adaptive-admission")
          .with_default(d.itl_target_ms),
      common::cli::flag("adaptive_prefill_chunk", "adaptive-prefill-chunk",
                        "Let the admission controller also move the prefill chunk size (32 to 2048 tokens)")
          .with_long_help(
              "The admission controller also moves the process-wide prefill chunk size by the same "
              "latency estimate: up while the load is below 80 % of the --itl-target-ms target, down "
              "after a run of overloaded ticks, within 32 to 2048 tokens. Meant for use with "
              "--adaptive-admission"),
  };
}

// Each option in this group can also come from an environment variable, the YaRN pair through the
// shared builders that attach theirs. The variable names are part of the interface just like the
// long names, so renaming one breaks setups that rely on it.
std::vector<ArgDef> audio_and_context_options() {
  // Just the two cache limits take a default from d. The paths have none, because a missing path
  // carries meaning: without a Whisper tokenizer folder, for example, the audio endpoints answer
  // HTTP 503.
  const RenderedDefaults& d = rendered_defaults();
  // The help of --mm-cache-bytes spells out 512 MiB by hand, while its default is rendered from
  // 536870912, which is 512 * 1024 * 1024; change both together. For --yarn-original-max, 0 and
  // absent mean the same, unlike the cache size, where 0 turns the cache off. A YaRN factor of
  // exactly 1.0 is ignored, so only a larger one extends the context.
  return {
      opt("whisper_model_path", "whisper-model-path", "PATH", ValueType::Path,
          "Whisper model snapshot folder; needed for /v1/audio/transcriptions and /v1/audio/translations")
          .with_env("TESSEL_WHISPER_MODEL_PATH"),
      opt("whisper_tokenizer_path", "whisper-tokenizer-path", "PATH", ValueType::Path,
          "Folder holding the Whisper tokenizer.json (absent: the audio endpoints answer HTTP 503)",
          "Folder holding the Whisper tokenizer.json (MLX-format Whisper snapshots carry none). Absent: the "
          "audio "
          "endpoints answer HTTP 503")
          .with_env("TESSEL_WHISPER_TOKENIZER_PATH"),
      opt("tts_model_path", "tts-model-path", "PATH", ValueType::Path,
          "Qwen3-TTS model snapshot folder; needed for /v1/audio/speech",
          "Qwen3-TTS model snapshot folder (config.json and model.safetensors or its shards); needed to "
          "serve "
          "POST /v1/audio/speech")
          .with_env("TESSEL_TTS_MODEL_PATH"),
      opt("tts_tokenizer_path", "tts-tokenizer-path", "PATH", ValueType::Path,
          "Snapshot folder of the Qwen3-TTS speech tokenizer (the codec decoder); used with --tts-model-path")
          .with_env("TESSEL_TTS_TOKENIZER_PATH"),
      opt("mm_cache_bytes", "mm-cache-bytes", "BYTES", ValueType::U64,
          "Byte budget of the multimodal encoder-output cache (512 MiB by default); 0 turns it off",
          "Byte budget (512 MiB by default) of the multimodal cache of vision-tower and audio-encoder "
          "outputs, "
          "keyed by a hash of the preprocessed pixel or sample content so that repeated inputs skip the "
          "encoder; "
          "0 turns the cache off")
          .with_env("TESSEL_MM_CACHE_BYTES")
          .with_default(d.mm_cache_bytes),
      opt("session_cache_max_sessions", "session-cache-max-sessions", "N", ValueType::U64,
          "Most active sessions in the least-recently-used session cache",
          "Most active sessions in the least-recently-used session cache; each active session reserves an "
          "extra "
          "prompt-cache slot; at the limit the least recently used session loses its reservation (its KV "
          "data is "
          "not deleted)")
          .with_env("TESSEL_SESSION_CACHE_MAX_SESSIONS")
          .with_default(d.session_cache_max_sessions),
      yarn_factor_option(
          "YaRN RoPE scale factor for Qwen3 models whose config.json has no rope_scaling",
          "YaRN RoPE scale factor for Qwen3 models whose config.json has no rope_scaling: a YaRN "
          "configuration with beta_fast 32 and beta_slow 1 is synthesised to extend the context "
          "window; values of 1.0 or less are ignored; a rope_scaling in config.json always wins"),
      yarn_original_max_option(
          "Context size before YaRN extension (absent or 0: max_position_embeddings)",
          "Context size before extension, from which the YaRN interpolation parameters are "
          "computed; absent or 0: the model's max_position_embeddings"),
  };
}

// Concatenates the groups into one table. They are taken by value, so each parameter is this
// function's own vector and its elements can be moved out without touching anything the caller
// keeps.
template <class... Groups>
std::vector<ArgDef> joined(Groups... groups) {
  // The fold over the comma operator inserts the groups strictly from left to right, and that
  // fixes the listing order of the options. An empty group adds nothing.
  std::vector<ArgDef> out;
  (out.insert(out.end(), std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end())),
   ...);
  return out;
}

}  // namespace

// Builds the whole table anew on each call; just the rendered default strings are shared between
// calls. The requirements and conflicts name ids within their own group, so moving a group changes
// the listing and breaks no reference. An id must stay unique across all groups, though, since
// they end up in one table.
common::cli::CommandDef serve_command() {
  // The order of the arguments is the order of the listing. The compiler may call the builders in
  // any order, which does no harm because none depends on another having run. KvQuantDefault::None
  // leaves --kv-quant absent when it is not given and selects the long help that says so. The
  // group sizes are 6, 6, 8, 9, 8, 4 and 8, which makes 49.
  return common::cli::command("serve", "Serve OpenAI + Anthropic chat-completion HTTP API",
                              joined(model_and_server_options(), kv_cache_options(KvQuantDefault::None),
                                     context_and_request_options(), kernel_and_residency_options(),
                                     cache_options(), admission_options(), audio_and_context_options()));
}

}  // namespace tessel::cli::options
