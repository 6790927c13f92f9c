#pragma once
// The kernel switches of the whole process, fixed at start-up from the options before any model
// loads, as values of the switch record (tessel/core/kernel_switches.h): the rotor QJL and planar
// fused Q·K choices are once-only; --fused-qk, --sparse-attn, --turbo-flash and
// --planar-flash-decode set their switch on or off, and "auto" keeps the reading of the
// inherited environment (so a "1" there stays in force), except that --turbo-flash=auto turns
// TurboFlash on for a known Apple chip family. The environment itself is only read, never
// written: the messages keep naming the variables whose reading a switch replaces.

#include "tessel/cli/records.h"
#include "tessel/cli/startup/chip_family.h"

namespace tessel::startup {

// Record the choice once per process; a later call keeps the first value (DEBUG event).
void install_rotor_qjl(bool enabled);
void install_planar_fused_qk(bool enabled);

// Turn the switch on (on) or off (off), or keep the environment's reading (auto), and log the
// outcome. `brand` names the Apple chip family that auto reports.
void export_fused_qk_switch(cli::FusedQkMode mode,
                            const chip_family::BrandSource& brand = chip_family::cpu_brand);
void export_sparse_attn_switch(cli::SparseAttnMode mode,
                               const chip_family::BrandSource& brand = chip_family::cpu_brand);

// The serve command's switches, its first step: --turbo-flash (auto turns TurboFlash on on
// every Apple chip whose family is known), --turbo-flash-lock, then --planar-flash-decode
// (auto resolves off on every host).
void apply_turbo_flags_inner(cli::TurboFlashMode turbo_flash, bool turbo_flash_lock,
                             cli::PlanarFlashDecodeMode planar_flash_decode,
                             const chip_family::BrandSource& brand = chip_family::cpu_brand);

// All four from the parsed globals, in order: rotor QJL, planar fused Q·K, fused Q·K, sparse
// attention. The rotor flag is always installed, so TESSEL_ROTOR_QJL is not consulted in a
// tessel process.
void resolve_kernel_switches(const cli::Cli& cli, const chip_family::BrandSource& brand = chip_family::cpu_brand);

}  // namespace tessel::startup
