#pragma once
// The kernel switches of the whole process, fixed at start-up from the global options before
// any model loads: the rotor QJL and planar fused Q·K choices go into once-only flags of the
// codec code; --fused-qk and --sparse-attn become TESSEL_FUSED_QK and TESSEL_SPARSE_ATTN,
// which their readers read once. "auto" resolves off on every host, leaving a "1" already in
// the environment in force.
//
// The environment is changed here, so this runs on the main thread while no other thread
// reads it.

#include "tessel/cli/records.h"
#include "tessel/core/apple_gpu.h"

namespace tessel::startup {

// Record the choice once per process; a later call keeps the first value (DEBUG event).
void install_rotor_qjl(bool enabled);
void install_planar_fused_qk(bool enabled);

// Set (on), remove (off) or leave (auto) the variable, and log the outcome. `brand` names
// the Apple chip family that auto reports.
void export_fused_qk_switch(cli::FusedQkMode mode,
                            const apple_gpu::BrandSource& brand = apple_gpu::cpu_brand);
void export_sparse_attn_switch(cli::SparseAttnMode mode,
                               const apple_gpu::BrandSource& brand = apple_gpu::cpu_brand);

// The serve command's switches, its first step: --turbo-flash (auto turns TurboFlash on on
// every Apple chip whose family is known), --turbo-flash-lock, then --planar-flash-decode
// (auto resolves off on every host).
void apply_turbo_flags_inner(cli::TurboFlashMode turbo_flash, bool turbo_flash_lock,
                             cli::PlanarFlashDecodeMode planar_flash_decode,
                             const apple_gpu::BrandSource& brand = apple_gpu::cpu_brand);

// All four from the parsed globals, in order: rotor QJL, planar fused Q·K, fused Q·K, sparse
// attention. The rotor flag is always installed, so TESSEL_ROTOR_QJL is not consulted in a
// tessel process.
void resolve_kernel_switches(const cli::Cli& cli, const apple_gpu::BrandSource& brand = apple_gpu::cpu_brand);

}  // namespace tessel::startup
