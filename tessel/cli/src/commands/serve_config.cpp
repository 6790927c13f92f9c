/*
 * Builds the final settings of a serve run from the flags, an optional named profile and built-in
 * defaults, and refuses combinations that cannot work. assemble_serve_config merges the sources
 * first, because check_options judges the merged values. The idle policy is parsed next, and then
 * either the model path or the registry path settles the device and the KV quantisation. All steps
 * share one ServeSettings, which also carries the raw flags in its options member. The first
 * refusal is returned and later steps do not run.
 */
#include "tessel/cli/commands/serve_config.h"

#include <cctype>
#include <cmath>

#include "common/float_format.h"
#include "common/log.h"

namespace tessel::commands {
namespace {

using common::LogField;
using common::LogLevel;

constexpr const char* kTarget = "tessel";

// For settings that may stay unset: the flag wins, then the profile, and with neither the output
// keeps what it held.
template <class T>
void merge(std::optional<T>& out, const std::optional<T>& cli, const std::optional<T>& profile) {
  if (cli) {
    out = cli;
  } else if (profile) {
    out = profile;
  }
}

// Same order for settings with a plain type. When neither source has a value, the default already
// in the output survives, so the settings must be default-constructed before merging.
template <class T>
void merge(T& out, const std::optional<T>& cli, const std::optional<T>& profile) {
  if (cli) {
    out = *cli;
  } else if (profile) {
    out = *profile;
  }
}

CommandResult<void> fail(std::string message) { return common::fail(CommandError(std::move(message))); }

std::string number_text(double value) { return common::format_f64_plain(value); }

bool is_unquantised(const KvQuant& q) { return q.kind() == KvQuant::Kind::None; }

// Shared by both modes for the case that check_pageable lets through.
constexpr const char* kPagedNeedsQuantised =
    "--paged-kv requires K8V4 / K8V8 / Planar; got unquantised (bf16/fp16)";

// A quantized type the paged layout cannot hold would run unpaged with the flag silently
// ignored.
CommandResult<void> check_pageable(bool paged_kv, const std::optional<kv_quant::KvQuant>& quant) {
  // An absent or unquantised type passes here on purpose: the callers refuse those beforehand with
  // their own message, so this function only judges real quantised types.
  if (!paged_kv || !quant || is_unquantised(*quant) || quant->pageable()) return {};
  return fail("--paged-kv requires K8V4 / K8V8 / Planar; got " + quant->fmt() + " (not paged-compatible)");
}

// Steps that only look at the options: every refusal here ends the command before anything
// is resolved.
CommandResult<void> check_options(const ServeSettings& s) {
  const cli::Serve& o = s.options;
  // Both values are already merged, so --model on the command line also conflicts with a registry
  // that comes from the profile.
  if (s.model && s.registry) return fail("--model and --registry are mutually exclusive");

  if (s.default_temperature) {
    const float t = *s.default_temperature;
    // Written as a negated range test so that NaN is refused too: every comparison with NaN is
    // false, which a test for t < 0 or t > 2 would let pass.
    if (!(t >= 0.0f && t <= 2.0f))
      return fail("--default-temperature must be in [0.0, 2.0], got " + common::format_f32_plain(t));
    common::log(LogLevel::Info, kTarget, "G4: --default-temperature set",
                {LogField::number("default_temperature", t)});
  }
  if (o.enable_thinking)
    common::log(LogLevel::Info, kTarget, "--enable-thinking set",
                {LogField::boolean("enable_thinking", *o.enable_thinking)});

  if (o.kv_ssd_cache_gb < 0)
    return fail("--kv-ssd-cache-gb must be >= 0 (0 = tier off), got " + number_text(o.kv_ssd_cache_gb));
  // Only the flag counts here. A cap for the project in projects.toml does not satisfy this check,
  // since that file is not read in this step.
  if (o.project && !(o.kv_ssd_cache_gb > 0))
    return fail("--project requires --kv-ssd-cache-gb > 0 (the SSD tier must be enabled)");
  if (o.kv_ssd_cache_gb > 0)
    common::log(LogLevel::Info, kTarget, "SSD prompt-cache tier requested",
                {LogField::number("kv_ssd_cache_gb", o.kv_ssd_cache_gb),
                 {"project", o.project.value_or("(model_id)")}});
  if (o.kv_ssd_global_gb < 0)
    return fail("--kv-ssd-global-gb must be >= 0 (0 = no global ceiling), got " +
                number_text(o.kv_ssd_global_gb));
  // Zero means no global ceiling, so the comparison is made only when one is set. A cap of 20 with
  // a ceiling of 10 warns and goes on; a cap of 20 with a ceiling of 0 says nothing.
  if (o.kv_ssd_global_gb > 0 && o.kv_ssd_global_gb < o.kv_ssd_cache_gb)
    common::log(
        LogLevel::Warn, kTarget,
        "--kv-ssd-cache-gb exceeds --kv-ssd-global-gb; per-namespace ceiling clamped to global at startup",
        {LogField::number("kv_ssd_cache_gb", o.kv_ssd_cache_gb),
         LogField::number("kv_ssd_global_gb", o.kv_ssd_global_gb)});

  // Refuses NaN and both infinities as well as negative numbers. Zero passes.
  auto finite_non_negative = [](double v) { return std::isfinite(v) && !(v < 0); };
  if (o.prompt_cache_ram_gb && !finite_non_negative(*o.prompt_cache_ram_gb))
    return fail("--prompt-cache-ram-gb must be a finite non-negative number, got " +
                number_text(*o.prompt_cache_ram_gb));
  if (o.metal_cache_limit_gb && !finite_non_negative(*o.metal_cache_limit_gb))
    return fail("--metal-cache-limit-gb must be a finite non-negative number (0 = uncapped), got " +
                number_text(*o.metal_cache_limit_gb));

  common::log(LogLevel::Info, kTarget, "--prefix-index parsed",
              {{"prefix_index_kind", std::string(cli::value_name(o.prefix_index))}});

  if (o.paged_kv) {
    if (o.cache_type_k) {
      std::string lower = *o.cache_type_k;
      // Lower-casing makes the prefix test ignore case, while the message keeps the user's
      // spelling. The cast to unsigned char is needed because std::tolower is undefined for
      // negative char values.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.size() > 4 && lower.starts_with("rot_k"))
        return fail("--paged-kv is incompatible with --cache-type-k " + *o.cache_type_k +
                    " (rot_k* not paged-compatible)");
    }
    // Checked only when paging is requested; without --paged-kv a bad page size does not stop the
    // start.
    if (o.paged_kv_page_tokens && *o.paged_kv_page_tokens < 1)
      return fail("--paged-kv-page-tokens must be a positive integer, got " +
                  std::to_string(*o.paged_kv_page_tokens));
    common::log(LogLevel::Info, kTarget, "--paged-kv requested",
                {LogField::number("page_tokens", int64_t{o.paged_kv_page_tokens.value_or(32)})});
  }
  if (o.image_max_tokens && *o.image_max_tokens == 0) return fail("--image-max-tokens must be > 0");
  if (s.draft_model && o.draft_kind)
    common::log(LogLevel::Info, kTarget, "speculative decoding \xE2\x80\x94 draft_kind + draft_block_size",
                {{"draft_model", s.draft_model->string()},
                 {"draft_kind", std::string(cli::value_name(*o.draft_kind))},
                 LogField::number("draft_block_size", o.draft_block_size.value_or(4))});
  return {};
}

// Checks the context limit before the device text, so with both wrong the user sees the context
// error. The device is logged only once it has been parsed.
CommandResult<void> resolve_device(ServeSettings& s) {
  if (auto ok = check_max_ctx(s.max_ctx); !ok.ok()) return fail(ok.error());
  auto device = parse_device(s.device_text);
  if (!device.ok()) return fail(device.error());
  s.device = device.value();
  log_resolved_device(kTarget, "tessel serve", s.device_text, s.device);
  return {};
}

// Settles quantisation without a model's config.json at hand, so whatever depends on the
// architecture is refused. A preset comes first, then --kv-bits with its group size, then the
// --kv-quant text.
CommandResult<void> resolve_registry_mode(ServeSettings& s) {
  const cli::Serve& o = s.options;
  bool per_side = false;
  // Refused before any parsing or device work, with its own exit status, so a caller can tell it
  // from ordinary command errors.
  if (o.kv_preset && o.kv_preset->kind == cli::KvPresetArg::Kind::Auto) {
    common::log(LogLevel::Error, kTarget,
                "--kv-preset auto requires --model; auto-selection needs config.json");
    return common::fail(CommandError::exit(kConfigRefusedStatus,
                                           "error: --kv-preset auto requires --model (auto-selection needs "
                                           "config.json to estimate model size)\n"));
  }
  if (o.kv_preset) {
    s.kv_quant = o.kv_preset->resolved;
    common::log(LogLevel::Info, kTarget, "tessel serve registry: --kv-preset applied",
                {{"kv_quant", s.kv_quant->debug()}});
  } else if (o.kv_bits) {
    auto parsed = parse_kv_bits(*o.kv_bits, o.kv_group_size);
    if (!parsed.ok()) return fail(parsed.error());
    s.kv_quant = parsed.value();
  } else {
    auto parsed = parse_kv_quant(s.kv_quant_text);
    if (!parsed.ok()) return fail(parsed.error());
    s.kv_quant = parsed.value();
    auto spec = build_cache_type_spec(o.cache_type_k, o.cache_type_v);
    if (!spec.ok()) return fail(spec.error());
    // Only noted here and refused after resolve_device, so a bad context limit or device is
    // reported first.
    per_side = spec.value().has_value();
  }
  TRY_VOID(resolve_device(s));
  if (per_side) {
    common::log(LogLevel::Error, kTarget,
                "--cache-type-k/--cache-type-v requires --model; per-arch resolution does not apply to "
                "--registry mode");
    return common::fail(CommandError::exit(kConfigRefusedStatus,
                                           "error: --cache-type-k/--cache-type-v requires --model (not "
                                           "--registry)\nsee docs/KV_CACHE.md for supported "
                                           "codecs and combinations\n"));
  }
  // No quantisation at all is treated like an explicit unquantised type, and the optional is
  // tested before it is dereferenced.
  if (o.paged_kv && (!s.kv_quant || is_unquantised(*s.kv_quant))) return fail(kPagedNeedsQuantised);
  return check_pageable(o.paged_kv, s.kv_quant);
}

// Packs the merged values and the raw cache flags into the options of the shared model-flag
// resolver, then takes over the device and quantisation it returns. The paging checks come last
// because they need the resolved type, which an auto preset may have chosen.
CommandResult<void> resolve_model_mode(ServeSettings& s, const ServeConfigSources& sources) {
  const cli::Serve& o = s.options;
  ModelFlagOptions flags;
  flags.model = *s.model;
  flags.kv_quant = s.kv_quant_text;
  flags.cache_type_k = o.cache_type_k;
  flags.cache_type_v = o.cache_type_v;
  flags.kv_bits = o.kv_bits;
  flags.kv_group_size = o.kv_group_size;
  flags.max_ctx = s.max_ctx;
  flags.device = s.device_text;
  flags.label = "tessel serve";
  const ResolvedModelFlags resolved =
      TRY(resolve_command_model_flags(flags, o.kv_preset, sources.auto_preset));
  s.device = resolved.device;
  s.kv_quant = resolved.kv_quant;
  if (o.paged_kv && is_unquantised(*s.kv_quant)) return fail(kPagedNeedsQuantised);
  return check_pageable(o.paged_kv, s.kv_quant);
}

}  // namespace

CommandResult<ServeSettings> assemble_serve_config(const cli::Serve& serve,
                                                   const ServeConfigSources& sources) {
  ServeProfile profile;
  ServeSettings s;
  // Keeps the flags as given. Settings without a merge below, such as the SSD and paging ones, are
  // read from here later, so a profile cannot change them.
  s.options = serve;
  if (serve.profile) {
    const ProfilesFile file = TRY(sources.load_profiles());
    // The profile is copied out because the loaded file is local to this block. An unknown profile
    // name or an unreadable file ends the command here.
    profile = *TRY(file.get(*serve.profile));
    s.profile = serve.profile;
  }

  // Every merge must come before check_options, which reads the combined model, registry, draft
  // model and temperature.
  merge(s.model, serve.model, profile.model);
  merge(s.registry, serve.registry, profile.registry);
  merge(s.port, serve.port, profile.port);
  merge(s.host, serve.host, profile.host);
  merge(s.device_text, serve.device, profile.device);
  merge(s.kv_quant_text, serve.kv_quant, profile.kv_quant);
  merge(s.max_ctx, serve.max_ctx, profile.max_ctx);
  // The flag is text but the profile holds a number, so the number is turned into text. A profile
  // value of 300 becomes "300" and goes through the same duration parser as the flag.
  const std::optional<std::string> profile_idle =
      profile.idle_timeout_secs ? std::optional<std::string>(std::to_string(*profile.idle_timeout_secs))
                                : std::nullopt;
  merge(s.idle_timeout_secs, serve.idle_timeout_secs, profile_idle);
  merge(s.prompt_cache_slots, serve.prompt_cache_slots, profile.prompt_cache_slots);
  merge(s.max_tokens_cap, serve.max_tokens_cap, profile.max_tokens_cap);
  merge(s.max_timeout_secs, serve.max_timeout_secs, profile.max_timeout_secs);
  merge(s.draft_model, serve.draft_model, profile.draft_model);
  merge(s.max_loaded_models, serve.max_loaded_models, profile.max_loaded_models);
  merge(s.max_queue_depth, serve.max_queue_depth, profile.max_queue_depth);
  merge(s.default_temperature, serve.default_temperature, profile.default_temperature);

  // Logged ahead of the checks, so the merged values are on record even when a later step refuses
  // them.
  if (s.profile)
    common::log(LogLevel::Info, kTarget, "resolved serve config from profile (CLI flags override)",
                {{"profile", *s.profile},
                 {"host", s.host},
                 LogField::number("port", s.port),
                 {"device", s.device_text},
                 {"kv_quant", s.kv_quant_text}});

  TRY_VOID(check_options(s));
  // The idle policy is read now, so that a text the server would refuse stops the start before
  // the server prints its line or records the start.
  if (s.idle_timeout_secs) {
    auto policy = server::parse_duration_spec(*s.idle_timeout_secs);
    if (!policy.ok())
      return common::fail(
          CommandError("--idle-timeout-secs '" + *s.idle_timeout_secs + "': " + policy.error()));
    s.keep_alive = policy.value();
  }
  // check_options has ruled out having both a model and a registry. With neither set, the registry
  // path is taken.
  if (s.model) {
    TRY_VOID(resolve_model_mode(s, sources));
  } else {
    TRY_VOID(resolve_registry_mode(s));
  }
  return s;
}

}  // namespace tessel::commands
