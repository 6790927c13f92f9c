/*
 * Turns the text and numbers of command-line flags into checked settings and takes the GPU claim
 * that a command needs before it uses the device. resolve_model_flags is the path for the model
 * flags: it parses the cache flags, checks the context size and device, then reads the model's
 * config and lets resolve_kv_quant settle on one cache codec that fits it. Plain parse failures
 * are returned as text and wrapped into a CommandError, while a codec the model cannot take ends
 * the process with a status of its own. The claim functions share no state with the parsing.
 */
#include "tessel/cli/commands/flag_resolution.h"

#include <cmath>

#include "common/float_format.h"
#include "common/log.h"
#include "tessel/mlx/memory.h"

namespace tessel::commands {
namespace {

using common::LogField;
using common::LogLevel;
using models::kv_cache::KvChoice;

constexpr const char* kTarget = "tessel::commands::parse";
constexpr const char* kDocsHint = "see docs/KV_CACHE.md for supported codecs and combinations";

bool in_set(uint64_t value, std::initializer_list<uint64_t> set) {
  for (uint64_t v : set)
    if (v == value) return true;
  return false;
}

// A float converted to an unsigned integer as a cast would: NaN and negatives give 0, and
// the value is capped at 255.
uint8_t capped_bits(double value) {
  // Written as a negation because a comparison with NaN is false, so NaN lands here too. Both
  // limits are tested before the cast, since converting a double outside the target's range is
  // undefined in C++.
  if (!(value > 0)) return 0;
  return value >= 255 ? uint8_t{255} : static_cast<uint8_t>(value);
}

// The refusal that ends the process with status 78: "error: <text>" and the docs hint.
CommandError refused(const std::string& text) {
  return CommandError::exit(kConfigRefusedStatus, "error: " + text + "\n" + kDocsHint + "\n");
}

LogField head_dim_field(const std::optional<size_t>& head_dim) {
  return head_dim ? LogField::number("head_dim", uint64_t{*head_dim}) : LogField{"head_dim", "unknown"};
}

}  // namespace

common::Result<Device, std::string> parse_device(std::string_view text) {
  if (text == "cpu") return Device::Cpu;
  if (text == "gpu") return Device::Gpu;
  return common::fail("--device must be 'cpu' or 'gpu', got '" + std::string(text) + "'");
}

std::string_view device_name(Device device) { return device == Device::Cpu ? "cpu" : "gpu"; }
std::string_view device_debug(Device device) { return mlx::device_debug_name(device); }

// Has three outcomes: an error, a codec, or success with an empty optional. The last stands for
// "auto" and leaves the choice to resolve_kv_quant, so callers must not read an empty value as a
// failure. "mixed" and "auto" are handled here, ahead of the general parser.
common::Result<std::optional<KvQuant>, std::string> parse_kv_quant(std::string_view text) {
  if (text == "mixed") return std::optional<KvQuant>(kMixedDefault);
  if (text == "auto") return std::optional<KvQuant>();
  auto parsed = kv_quant::kv_quant_from_str(text);
  if (!parsed.ok()) return common::fail("--kv-quant: " + parsed.error().message());
  return std::optional<KvQuant>(parsed.value());
}

// With neither flag the spec is empty, which resolve_kv_quant tells apart from a spec whose sides
// are both auto. With one flag the other side stays at the default tag, so --cache-type-k alone
// yields a full pair.
common::Result<CacheTypeSpec, std::string> build_cache_type_spec(const std::optional<std::string>& k,
                                                                 const std::optional<std::string>& v) {
  if (!k && !v) return CacheTypeSpec();
  CacheType k_tag, v_tag;  // auto unless given
  if (k) {
    auto parsed = models::kv_cache::cache_type::parse(*k);
    if (!parsed.ok()) return common::fail(parsed.error().message());
    k_tag = parsed.value();
  }
  if (v) {
    auto parsed = models::kv_cache::cache_type::parse(*v);
    if (!parsed.ok()) return common::fail(parsed.error().message());
    v_tag = parsed.value();
  }
  return CacheTypeSpec(std::in_place, k_tag, v_tag);
}

// Handles whole bit counts, which apply to V while K stays at 8 bits with group 64. Bits 4 with
// group 32 gives mixed(8, 4, 64, 32). Bits 8 with group 128 has a kind of its own, but bits 8 with
// group 64 is an ordinary mixed codec. A group above 65535 is capped to fit 16 bits.
common::Result<KvQuant, std::string> parse_kv_bits_combo(uint8_t bits, uint64_t group) {
  if (!in_set(bits, {2, 3, 4, 5, 6, 8}))
    return common::fail("--kv-bits must be one of {2, 3, 4, 5, 6, 8}, got " + std::to_string(bits) +
                        " (bits outside this set are not supported by the MLX affine quantizer)");
  if (group == 0) return common::fail(std::string("--kv-group-size must be > 0, got 0"));
  if (bits == 8 && group == 128) return KvQuant(KvQuant::Kind::K8V8);
  return KvQuant::mixed(8, bits, 64, static_cast<uint16_t>(std::min<uint64_t>(group, UINT16_MAX)));
}

// Splits a fraction between the sides: 3.5 gives K 3 bits and V 4 bits, both with the given group
// size. Both halves must be supported, so 6.5 fails on V = 7 and 7.5 on K = 7. The set has no 2,
// so 2.5 is refused although 2 passes as a whole number.
common::Result<KvQuant, std::string> parse_kv_bits_fractional(uint64_t group, float bits) {
  if (group == 0) return common::fail(std::string("--kv-group-size must be > 0, got 0"));
  const uint8_t k_bits = capped_bits(std::floor(static_cast<double>(bits)));
  const uint8_t v_bits = capped_bits(std::ceil(static_cast<double>(bits)));
  if (!in_set(k_bits, {3, 4, 5, 6, 8}))
    return common::fail("--kv-bits " + common::format_f32_plain(bits) +
                        ": K floor=" + std::to_string(k_bits) +
                        " is not a supported MLX affine bit-width; supported set is {3, 4, 5, 6, 8}");
  if (!in_set(v_bits, {3, 4, 5, 6, 8}))
    return common::fail("--kv-bits " + common::format_f32_plain(bits) + ": V ceil=" + std::to_string(v_bits) +
                        " is not a supported MLX affine bit-width; supported set is {3, 4, 5, 6, 8}");
  const auto g = static_cast<uint16_t>(std::min<uint64_t>(group, UINT16_MAX));
  return KvQuant::mixed(k_bits, v_bits, g, g);
}

// Sends whole numbers to the combo form and the rest to the fractional one. NaN and infinity give
// NaN in the subtraction and so take the fractional path, where they become 0 and 255 bits and are
// refused. The group size is 64 when not given.
common::Result<KvQuant, std::string> parse_kv_bits(float bits, std::optional<uint64_t> group) {
  const uint64_t g = group.value_or(64);
  const double value = bits;
  if (value - std::trunc(value) == 0) return parse_kv_bits_combo(capped_bits(value), g);
  return parse_kv_bits_fractional(g, bits);
}

common::Result<void, std::string> check_max_ctx(std::optional<uint32_t> max_ctx) {
  if (max_ctx && *max_ctx < 256)
    return common::fail("--max-ctx must be >= 256, got " + std::to_string(*max_ctx));
  return {};
}

// Chooses the codec in one of three ways: a preset is checked and used as it is, per-side types
// are resolved against the model, and with neither the architecture's default applies. A preset
// together with per-side types is refused instead of ranking one above the other. Each refusal is
// logged and carries kConfigRefusedStatus.
CommandResult<KvQuant> resolve_kv_quant(const loader::ModelConfig& config,
                                        const std::optional<KvQuant>& kv_quant, const CacheTypeSpec& spec) {
  const std::string arch = config.architectures.empty() ? "(empty)" : config.architectures.front();
  const std::optional<size_t> head_dim = config.head_dim();
  const auto hints = models::kv_cache::kv_default_hints(config);

  KvQuant result;
  if (kv_quant) {
    if (spec) {
      common::log(LogLevel::Error, kTarget,
                  "both --kv-quant preset and --cache-type-* per-side codecs supplied \xE2\x80\x94 these are "
                  "mutually "
                  "exclusive",
                  {{"arch", arch}});
      return common::fail(CommandError::exit(
          kConfigRefusedStatus,
          std::string("error: --kv-quant and --cache-type-k/--cache-type-v are mutually exclusive\n") +
              kDocsHint + "\n"));
    }
    if (auto checked = models::kv_cache::validate_resolved(arch, *kv_quant); !checked.ok()) {
      common::log(LogLevel::Error, kTarget, "kv-quant preset rejected by arch invariant",
                  {{"error", checked.error().message()}, {"arch", arch}});
      return common::fail(refused(checked.error().message()));
    }
    // The layout can be checked only against a known head_dim, so a preset for a model without one
    // passes on the architecture check alone.
    if (head_dim) {
      if (auto layout = models::kv_cache::check_mixed_layout(*kv_quant, *head_dim); !layout.ok()) {
        common::log(LogLevel::Error, kTarget, "kv-quant preset does not fit the model's head_dim",
                    {{"error", layout.error().message()}, {"arch", arch}, head_dim_field(head_dim)});
        return common::fail(refused(layout.error().message()));
      }
    }
    result = *kv_quant;
  } else if (!spec) {
    result = models::kv_cache::KvCacheBuilder::resolve_default(arch, hints);
  } else {
    // The first slot stays empty because this branch is reached without a preset; the two sides
    // come from the flags. An unknown head_dim is passed on as nullopt.
    KvChoice choice{std::nullopt, spec->first, spec->second};
    auto resolved = models::kv_cache::resolve_kv_choice(
        arch, hints, choice, head_dim ? std::optional<uint64_t>(*head_dim) : std::nullopt);
    if (!resolved.ok()) {
      common::log(LogLevel::Error, kTarget, "cache-type validation failed",
                  {{"error", resolved.error().message()}, {"arch", arch}, head_dim_field(head_dim)});
      return common::fail(refused(resolved.error().message()));
    }
    result = resolved.value();
  }

  common::log(LogLevel::Info, kTarget, "cache-type resolved",
              {{"arch", arch}, head_dim_field(head_dim), {"kv_quant", result.debug()}});
  // Tells the user that the resolved codec does not reach every layer of these models. It changes
  // nothing in the result.
  if (result.kind() != KvQuant::Kind::None && (arch.starts_with("Gemma3") || arch.starts_with("Gemma4")))
    common::log(LogLevel::Info, kTarget,
                "SWA layers always use bf16 \xE2\x80\x94 only full-attention layers are quantized");
  return result;
}

// Checks the flags themselves before reading the model's config, so a mistyped flag is reported
// without touching the model directory.
CommandResult<ResolvedModelFlags> resolve_model_flags(const ModelFlagOptions& options) {
  std::optional<KvQuant> kv_quant;
  CacheTypeSpec spec;
  // When --kv-bits is given it decides alone: the preset and the per-side types are not read in
  // this branch. The group size in turn matters only here.
  if (options.kv_bits) {
    auto parsed = parse_kv_bits(*options.kv_bits, options.kv_group_size);
    if (!parsed.ok()) return common::fail(CommandError(parsed.error()));
    kv_quant = parsed.value();
    common::log(LogLevel::Info, kTarget, options.label + ": --kv-bits resolved",
                {LogField::number("kv_bits", *options.kv_bits),
                 LogField::number("kv_group_size", options.kv_group_size.value_or(64)),
                 {"kv_quant", kv_quant->debug()}});
  } else {
    // "auto" leaves kv_quant empty, which is what lets per-side types through; a named preset next
    // to them is refused later in resolve_kv_quant.
    auto parsed = parse_kv_quant(options.kv_quant);
    if (!parsed.ok()) return common::fail(CommandError(parsed.error()));
    kv_quant = parsed.value();
    auto sides = build_cache_type_spec(options.cache_type_k, options.cache_type_v);
    if (!sides.ok()) return common::fail(CommandError(sides.error()));
    spec = sides.value();
  }
  if (auto ok = check_max_ctx(options.max_ctx); !ok.ok()) return common::fail(CommandError(ok.error()));
  auto device = parse_device(options.device);
  if (!device.ok()) return common::fail(CommandError(device.error()));
  log_resolved_device(kTarget, options.label, options.device, device.value());

  auto config = loader::load_config(options.model);
  if (!config.ok()) return common::fail(CommandError("load_config: " + config.error().display()));
  const KvQuant resolved = TRY(resolve_kv_quant(config.value(), kv_quant, spec));
  return ResolvedModelFlags{resolved, device.value(), options.max_ctx};
}

bool gpu_present() {
  const auto available = mlx::memory::metal_is_available();
  // A runtime that cannot say is taken to have a GPU: claiming one that is not there costs
  // less than two processes driving one that is.
  return !available.ok() || *available;
}

// Logs the device asked for beside the one in effect: "gpu" on a machine known to have none gives
// device "gpu" and runs_on "cpu".
void log_resolved_device(std::string target, std::string_view label, std::string_view device_text, Device device) {
  const bool on_gpu = device == Device::Gpu && gpu_present();
  common::log(LogLevel::Info, std::move(target), std::string(label) + ": resolved device",
              {{"device", std::string(device_text)}, {"runs_on", on_gpu ? "gpu" : "cpu"}});
}

CommandResult<std::optional<server::claim::MetalClaim>> acquire_claim_for_device(Device device,
                                                                                 uint16_t port) {
  return acquire_claim_for_device(device, port, server::claim::claim_path(port));
}

// Success may hold no claim: for the CPU the result is ok with an empty optional, so callers test
// ok() for failure and not whether a claim is present. The caller has to keep the returned claim
// for as long as it needs the device to itself.
CommandResult<std::optional<server::claim::MetalClaim>> acquire_claim_for_device(
    Device device, uint16_t port, const std::filesystem::path& claim_file) {
  using Claim = std::optional<server::claim::MetalClaim>;
  if (device == Device::Cpu) return Claim();
  auto claim = server::claim::try_claim_at(claim_file, port, gpu_present());
  if (claim.ok()) return Claim(std::move(claim).value());

  const server::claim::ClaimError& error = claim.error();
  // A claim held by another process is an expected refusal with its own status, and the text names
  // the holder's pid so the user can stop it. Other failures, such as an unusable claim file, fall
  // through to an ordinary error.
  if (error.kind() == server::claim::ClaimError::Kind::HeldByOther) {
    common::log(LogLevel::Error, kTarget,
                "Metal claim held by another tessel process \xE2\x80\x94 refusing to start",
                {LogField::number("holder_pid", error.pid()), LogField::number("port", port)});
    const std::string pid = std::to_string(error.pid());
    return common::fail(CommandError::exit(
        kClaimHeldStatus, "error: " + error.display() + ".\nHint: stop it with `kill " + pid +
                              "` or via the /v1/models/<id>/unload API.\ntessel exits with code 11.\n"));
  }
  common::log(LogLevel::Error, kTarget,
              "D-class startup: Metal claim I/O error \xE2\x80\x94 cannot acquire GPU lock",
              {{"error", error.display()}, LogField::number("port", port)});
  return common::fail(CommandError("Metal claim: " + error.display()));
}

// Without a GPU there is nothing to share, so the result is ok and empty even when the device is
// Gpu. The parameter hides the function of the same name and decides only this early return;
// acquire_claim_for_device asks the runtime again for itself.
CommandResult<std::optional<server::claim::MetalClaim>> acquire_serverless_claim(
    Device device, bool gpu_present, const std::filesystem::path& claim_file) {
  if (!gpu_present) return std::optional<server::claim::MetalClaim>();
  return acquire_claim_for_device(device, kServerlessClaimPort, claim_file);
}

// Fills in the machine's own answer and the standard claim path; the form above takes both as
// arguments, so other values can be supplied.
CommandResult<std::optional<server::claim::MetalClaim>> acquire_serverless_claim(Device device) {
  return acquire_serverless_claim(device, gpu_present(), server::claim::claim_path(kServerlessClaimPort));
}

}  // namespace tessel::commands
