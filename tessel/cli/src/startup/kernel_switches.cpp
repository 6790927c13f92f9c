/*
 * Turns the kernel modes given on the command line into entries of the switch record and logs each
 * decision. Two values go through install_once(), where the first call wins; the on/off/auto
 * switches go through set(). For Auto, the host's brand comes from the BrandSource the caller
 * passes in. In export_switch() an Auto mode only picks log texts and writes nothing, while
 * apply_turbo_flags_inner() lets Auto turn TurboFlash on for an Apple chip.
 * resolve_kernel_switches() covers four switches; TurboFlash, its lock and planar flash decode are
 * settled separately by apply_turbo_flags_inner().
 */
#include "tessel/cli/startup/kernel_switches.h"

#include <optional>
#include <string>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/core/kernel_switches.h"

namespace tessel::startup {
namespace {

using common::LogField;
using common::LogLevel;
using kernel_switches::KernelSwitches;
using kernel_switches::Switch;

constexpr const char* kTarget = "tessel::startup";
// Log filters match targets by prefix, so a directive for tessel::startup does not reach lines
// logged under this one.
constexpr const char* kServeTarget = "tessel::commands::serve";

// One on/off/auto switch: its value in the switch record, and its texts (which name the variable
// whose reading the value replaces).
struct EnvSwitch {
  // A pointer to member, so export_switch() can serve several switches with the same code; only
  // the table entry differs.
  bool KernelSwitches::*value;
  const char* on;
  const char* off;
  // Joined without separators: for family 9 the fused-QK line begins "--fused-qk=auto on Apple9",
  // so the suffix has to bring its own leading space.
  const char* auto_apple_prefix;  // followed by the family number, then auto_apple_suffix
  const char* auto_apple_suffix;
  const char* auto_unknown;  // the brand could not be read
  const char* auto_other;    // the brand was read and names no Apple chip
  // Logged after whichever Auto text was chosen, since Auto leaves the record as it was.
  const char* auto_after;
};

// The entries are filled by position and all texts have the same type: two swapped strings would
// still compile and log the wrong decision. Keep the order of EnvSwitch.
constexpr EnvSwitch kFusedQk{
    &KernelSwitches::fused_qk,
    "--fused-qk resolved ON; TESSEL_FUSED_QK=1 applied",
    "--fused-qk resolved OFF (hard override); TESSEL_FUSED_QK removed from env",
    "--fused-qk=auto on Apple",
    " \xE2\x80\x94 resolved OFF (HOLD: kernel stubs not yet dispatching). Use --fused-qk on to override.",
    "--fused-qk=auto on unknown host \xE2\x80\x94 defaulting OFF (conservative).",
    "--fused-qk=auto on a host without an Apple GPU \xE2\x80\x94 resolved OFF.",
    "--fused-qk resolved OFF; env untouched (pre-existing TESSEL_FUSED_QK=1 still honoured for Auto "
    "back-compat)",
};

constexpr EnvSwitch kSparseAttn{
    &KernelSwitches::sparse_attn,
    "--sparse-attn resolved ON; TESSEL_SPARSE_ATTN=1 applied",
    "--sparse-attn resolved OFF (hard override); TESSEL_SPARSE_ATTN removed from env",
    "--sparse-attn=auto on Apple",
    " \xE2\x80\x94 resolved OFF (warm-TTFT dormant by design). Use --sparse-attn on for seedless workloads.",
    "--sparse-attn=auto on unknown host \xE2\x80\x94 defaulting OFF (conservative; warm-TTFT dormant).",
    "--sparse-attn=auto on a host without an Apple GPU \xE2\x80\x94 resolved OFF.",
    "--sparse-attn resolved OFF; env untouched (pre-existing TESSEL_SPARSE_ATTN=1 still honoured for Auto "
    "back-compat)",
};

constexpr EnvSwitch kPlanarFlashDecode{
    &KernelSwitches::planar_flash_decode,
    "--planar-flash-decode resolved ON; TESSEL_PLANAR_FLASH_DECODE=1 applied",
    "--planar-flash-decode resolved OFF (hard override); TESSEL_PLANAR_FLASH_DECODE removed from env",
    "--planar-flash-decode=auto on Apple",
    " \xE2\x80\x94 resolved OFF (no measurable speedup at canary shape). Use --planar-flash-decode on to "
    "override.",
    "--planar-flash-decode=auto on unknown host \xE2\x80\x94 defaulting OFF (conservative).",
    "--planar-flash-decode=auto on a host without an Apple GPU \xE2\x80\x94 resolved OFF.",
    "--planar-flash-decode resolved OFF; env untouched (pre-existing TESSEL_PLANAR_FLASH_DECODE=1 still "
    "honoured for Auto back-compat)",
};

// The modes share their values; On, Off, Auto in that order.
enum class Mode { On, Off, Auto };

// What "auto" sees of this machine: an Apple chip's family, another chip, or nothing readable.
// Only the last one is worth a warning; a machine without an Apple GPU is simply off.
struct HostChip {
  // Derived from the brand, so read_host_chip() never sets it without also setting brand.
  std::optional<uint8_t> family;
  std::optional<std::string> brand;
};

// Keeps the brand even when it yields no family: a brand alone means another chip, neither means
// the read failed. Callers choose between an Info and a Warn line by that difference.
HostChip read_host_chip(const chip_family::BrandSource& source) {
  HostChip chip;
  chip.brand = source();
  if (chip.brand) chip.family = chip_family::gpu_family_from_brand(*chip.brand);
  return chip;
}

// On and Off both write the record, so Off replaces an earlier true. Auto makes no set() call at
// all: whatever the switch held before still counts afterwards, and the host's chip decides only
// which text is logged.
void export_switch(const EnvSwitch& texts, Mode mode, std::string_view mode_text,
                   const chip_family::BrandSource& brand, const char* target = kTarget) {
  const LogField mode_field{"mode", std::string(mode_text)};
  switch (mode) {
    case Mode::On:
      kernel_switches::set(texts.value, true);
      common::log(LogLevel::Info, target, texts.on, {mode_field});
      return;
    case Mode::Off:
      kernel_switches::set(texts.value, false);
      common::log(LogLevel::Info, target, texts.off, {mode_field});
      return;
    case Mode::Auto:
      // Family is tested before brand because an Apple chip has both; the other order would report
      // it as a host without an Apple GPU.
      if (const HostChip chip = read_host_chip(brand); chip.family) {
        common::log(LogLevel::Info, target,
                    texts.auto_apple_prefix + std::to_string(*chip.family) + texts.auto_apple_suffix,
                    {LogField::number("family", *chip.family)});
      } else if (chip.brand) {
        common::log(LogLevel::Info, target, texts.auto_other, {{"cpu", *chip.brand}});
      } else {
        common::log(LogLevel::Warn, target, texts.auto_unknown);
      }
      common::log(LogLevel::Info, target, texts.auto_after, {mode_field});
      return;
  }
}

// The command line has a separate enum for each switch; this maps them to Mode by number, so Off
// (1) becomes Mode::Off. If one of those enums is reordered, the assertion stops the build instead
// of letting On and Off trade places.
template <class M>
Mode mode_of(M mode) {
  static_assert(static_cast<int>(M::On) == 0 && static_cast<int>(M::Off) == 1 &&
                static_cast<int>(M::Auto) == 2);
  return static_cast<Mode>(mode);
}

// `stored` is the result of install_once(). When it is false, an earlier call has already fixed
// the value, so `enabled` is only logged as the request that had no effect.
void log_install(bool stored, bool enabled, const char* on, const char* off, const char* duplicate) {
  if (stored) {
    common::log(LogLevel::Info, kTarget, enabled ? on : off);
  } else {
    COMMON_LOG(LogLevel::Debug, kTarget, duplicate, {LogField::boolean("requested", enabled)});
  }
}

}  // namespace

void install_rotor_qjl(bool enabled) {
  log_install(
      kernel_switches::install_once(Switch::RotorQjl, [&](KernelSwitches& s) { s.rotor_qjl = enabled; }), enabled,
      "rotor K-side QJL residual ENABLED (CLI --rotor-qjl=on) \xE2\x80\x94 opt-in; disables the rotor Metal "
      "fused-decode path and runs the K encode + dequant on CPU",
      "rotor K-side QJL residual DISABLED (default; CLI --rotor-qjl=off)",
      "install_rotor_qjl: already installed; ignoring duplicate set");
}

// The same first-call-wins path as the rotor switch, but the default named in the texts is the
// opposite one: on here, off there.
void install_planar_fused_qk(bool enabled) {
  log_install(kernel_switches::install_once(Switch::PlanarFusedQk,
                                            [&](KernelSwitches& s) { s.planar_fused_qk = enabled; }),
              enabled,
              "PlanarQuant fused-QK kernel ENABLED (default; CLI --planar-fused-qk=on)",
              "PlanarQuant fused-QK kernel DISABLED (CLI --planar-fused-qk=off)",
              "install_planar_fused_qk: already installed; ignoring duplicate set");
}

void export_fused_qk_switch(cli::FusedQkMode mode, const chip_family::BrandSource& brand) {
  export_switch(kFusedQk, mode_of(mode), cli::value_name(mode), brand);
}

void export_sparse_attn_switch(cli::SparseAttnMode mode, const chip_family::BrandSource& brand) {
  export_switch(kSparseAttn, mode_of(mode), cli::value_name(mode), brand);
}

// Settles TurboFlash first, then its lock, then planar flash decode. `brand` may be called twice,
// once for each mode that is Auto, and not at all when neither is.
void apply_turbo_flags_inner(cli::TurboFlashMode turbo_flash, bool turbo_flash_lock,
                             cli::PlanarFlashDecodeMode planar_flash_decode,
                             const chip_family::BrandSource& brand) {
  const LogField mode_field{"mode", std::string(cli::value_name(turbo_flash))};
  // An explicit On is decided here without reading the host, so it also works where the brand
  // cannot be read.
  bool enable = turbo_flash == cli::TurboFlashMode::On;
  if (turbo_flash == cli::TurboFlashMode::Auto) {
    const HostChip chip = read_host_chip(brand);
    // Each Apple family ends up enabled; the number only selects the text and its level. Family 9
    // takes the first branch, 10 the second, and 11 or above is enabled too but with a warning.
    if (const auto& family = chip.family) {
      const std::string apple = "A11: --turbo-flash=auto on Apple" + std::to_string(*family);
      const LogField family_field = LogField::number("family", *family);
      if (*family <= 9) {
        // The literal is split before the 9 because a hex escape takes in all hex digits that
        // follow: written together, \xA49 would be read as one escape.
        common::log(LogLevel::Info, kServeTarget,
                    apple +
                        " (\xE2\x89\xA4"
                        "9) \xE2\x80\x94 enabling TurboFlash (validated 32k NIAH on M3)",
                    {family_field});
      } else if (*family == 10) {
        common::log(
            LogLevel::Info, kServeTarget,
            apple +
                " (M5+) \xE2\x80\x94 enabling TurboFlash (head_dim=256 re-validation cleared the M5 "
                "hazard, dispatch + cosine green; see docs/reports/apple10-head-dim-256-revalidation.md)",
            {family_field});
      } else {
        common::log(LogLevel::Warn, kServeTarget,
                    apple +
                        " \xE2\x80\x94 enabling TurboFlash (kernel is hw-validated through Apple10; newer "
                        "families assumed clean until proven otherwise. Re-validation should run on each new "
                        "Apple gen as it becomes available. Use --turbo-flash off to force OFF if you hit a "
                        "regression.)",
                    {family_field});
      }
      enable = true;
    } else if (chip.brand) {
      // `enable` stays false here and the mode is still Auto, so neither branch below calls set()
      // and the record keeps its earlier value. The same holds for the unknown host.
      common::log(LogLevel::Info, kServeTarget,
                  "A11: --turbo-flash=auto on a host without an Apple GPU \xE2\x80\x94 resolved OFF.",
                  {{"cpu", *chip.brand}});
      common::log(LogLevel::Info, kServeTarget,
                  "A11: --turbo-flash resolved OFF; env untouched (pre-existing TESSEL_TURBO_FLASH=1 still "
                  "honoured for Auto back-compat)",
                  {mode_field});
    } else {
      common::log(LogLevel::Warn, kServeTarget,
                  "A11: --turbo-flash=auto on unknown host (sysctl probe failed) \xE2\x80\x94 defaulting OFF "
                  "(conservative). Use --turbo-flash on to override.");
      common::log(LogLevel::Info, kServeTarget,
                  "A11: --turbo-flash resolved OFF; env untouched (pre-existing TESSEL_TURBO_FLASH=1 still "
                  "honoured for Auto back-compat)",
                  {mode_field});
    }
  }
  // Reached by an explicit On and by Auto on an Apple chip; in both cases the mode field still
  // shows what was asked for, "auto" included if that was the request.
  if (enable) {
    kernel_switches::set(&KernelSwitches::turbo_flash, true);
    common::log(LogLevel::Info, kServeTarget, "A11: --turbo-flash resolved ON; TESSEL_TURBO_FLASH=1 applied",
                {mode_field});
  } else if (turbo_flash == cli::TurboFlashMode::Off) {
    // The explicit Off is tested by mode and not by `!enable`, because an Auto that resolved to
    // off must not overwrite the record.
    kernel_switches::set(&KernelSwitches::turbo_flash, false);
    common::log(LogLevel::Info, kServeTarget,
                "A11: --turbo-flash resolved OFF (hard override); TESSEL_TURBO_FLASH removed from env",
                {mode_field});
  }
  // Independent of the result above: the lock is set even when TurboFlash was turned off. Without
  // the flag nothing is written, so an earlier lock is not cleared.
  if (turbo_flash_lock) {
    kernel_switches::set(&KernelSwitches::turbo_flash_lock, true);
    common::log(LogLevel::Info, kServeTarget,
                "A11: --turbo-flash-lock flag set; TESSEL_TURBO_FLASH_LOCK=1 applied");
  }
  export_switch(kPlanarFlashDecode, mode_of(planar_flash_decode), cli::value_name(planar_flash_decode), brand,
                kServeTarget);
}

// A second call would change neither of the first two switches, which are install-once, but would
// apply On or Off again for the other two.
void resolve_kernel_switches(const cli::Cli& cli, const chip_family::BrandSource& brand) {
  install_rotor_qjl(cli.rotor_qjl == cli::RotorQjlArg::On);
  install_planar_fused_qk(cli.planar_fused_qk == cli::PlanarFusedQkArg::On);
  export_fused_qk_switch(cli.fused_qk, brand);
  export_sparse_attn_switch(cli.sparse_attn, brand);
}

}  // namespace tessel::startup
