#include "tessel/cli/startup/kernel_switches.h"

#include <cstdlib>
#include <string>

#include "common/log.h"
#include "tessel/kv-quant/switches.h"

namespace tessel::startup {
namespace {

using common::LogField;
using common::LogLevel;

constexpr const char* kTarget = "tessel::startup";

// The texts of one environment switch.
struct EnvSwitch {
  const char* variable;
  const char* on;
  const char* off;
  const char* auto_apple_prefix;  // followed by the family number, then auto_apple_suffix
  const char* auto_apple_suffix;
  const char* auto_unknown;
  const char* auto_after;
};

constexpr EnvSwitch kFusedQk{
    "TESSEL_FUSED_QK",
    "--fused-qk resolved ON; TESSEL_FUSED_QK=1 applied",
    "--fused-qk resolved OFF (hard override); TESSEL_FUSED_QK removed from env",
    "--fused-qk=auto on Apple",
    " \xE2\x80\x94 resolved OFF (HOLD: kernel stubs not yet dispatching). Use --fused-qk on to override.",
    "--fused-qk=auto on unknown host \xE2\x80\x94 defaulting OFF (conservative).",
    "--fused-qk resolved OFF; env untouched (pre-existing TESSEL_FUSED_QK=1 still honoured for Auto "
    "back-compat)",
};

constexpr EnvSwitch kSparseAttn{
    "TESSEL_SPARSE_ATTN",
    "--sparse-attn resolved ON; TESSEL_SPARSE_ATTN=1 applied",
    "--sparse-attn resolved OFF (hard override); TESSEL_SPARSE_ATTN removed from env",
    "--sparse-attn=auto on Apple",
    " \xE2\x80\x94 resolved OFF (warm-TTFT dormant by design). Use --sparse-attn on for seedless workloads.",
    "--sparse-attn=auto on unknown host \xE2\x80\x94 defaulting OFF (conservative; warm-TTFT dormant).",
    "--sparse-attn resolved OFF; env untouched (pre-existing TESSEL_SPARSE_ATTN=1 still honoured for Auto "
    "back-compat)",
};

// The modes share their values; On, Off, Auto in that order.
enum class Mode { On, Off, Auto };

void export_switch(const EnvSwitch& texts, Mode mode, std::string_view mode_text,
                   const apple_gpu::BrandSource& brand) {
  const LogField mode_field{"mode", std::string(mode_text)};
  switch (mode) {
    case Mode::On:
      ::setenv(texts.variable, "1", 1);
      common::log(LogLevel::Info, kTarget, texts.on, {mode_field});
      return;
    case Mode::Off:
      ::unsetenv(texts.variable);
      common::log(LogLevel::Info, kTarget, texts.off, {mode_field});
      return;
    case Mode::Auto:
      if (auto family = apple_gpu::apple_silicon_generation(brand)) {
        common::log(LogLevel::Info, kTarget,
                    texts.auto_apple_prefix + std::to_string(*family) + texts.auto_apple_suffix,
                    {LogField::number("family", *family)});
      } else {
        common::log(LogLevel::Warn, kTarget, texts.auto_unknown);
      }
      common::log(LogLevel::Info, kTarget, texts.auto_after, {mode_field});
      return;
  }
}

template <class M>
Mode mode_of(M mode) {
  static_assert(static_cast<int>(M::On) == 0 && static_cast<int>(M::Off) == 1 &&
                static_cast<int>(M::Auto) == 2);
  return static_cast<Mode>(mode);
}

void log_install(bool stored, bool enabled, const char* on, const char* off, const char* duplicate) {
  if (stored) {
    common::log(LogLevel::Info, kTarget, enabled ? on : off);
  } else {
    common::log(LogLevel::Debug, kTarget, duplicate, {LogField::boolean("requested", enabled)});
  }
}

}  // namespace

void install_rotor_qjl(bool enabled) {
  log_install(
      kv_quant::install_rotor_qjl(enabled), enabled,
      "rotor K-side QJL residual ENABLED (CLI --rotor-qjl=on) \xE2\x80\x94 opt-in; disables the rotor Metal "
      "fused-decode path and runs the K encode + dequant on CPU",
      "rotor K-side QJL residual DISABLED (default; CLI --rotor-qjl=off)",
      "install_rotor_qjl: already installed; ignoring duplicate set");
}

void install_planar_fused_qk(bool enabled) {
  log_install(kv_quant::install_planar_fused_qk(enabled), enabled,
              "PlanarQuant fused-QK kernel ENABLED (default; CLI --planar-fused-qk=on)",
              "PlanarQuant fused-QK kernel DISABLED (CLI --planar-fused-qk=off)",
              "install_planar_fused_qk: already installed; ignoring duplicate set");
}

void export_fused_qk_switch(cli::FusedQkMode mode, const apple_gpu::BrandSource& brand) {
  export_switch(kFusedQk, mode_of(mode), cli::value_name(mode), brand);
}

void export_sparse_attn_switch(cli::SparseAttnMode mode, const apple_gpu::BrandSource& brand) {
  export_switch(kSparseAttn, mode_of(mode), cli::value_name(mode), brand);
}

void resolve_kernel_switches(const cli::Cli& cli, const apple_gpu::BrandSource& brand) {
  install_rotor_qjl(cli.rotor_qjl == cli::RotorQjlArg::On);
  install_planar_fused_qk(cli.planar_fused_qk == cli::PlanarFusedQkArg::On);
  export_fused_qk_switch(cli.fused_qk, brand);
  export_sparse_attn_switch(cli.sparse_attn, brand);
}

}  // namespace tessel::startup
