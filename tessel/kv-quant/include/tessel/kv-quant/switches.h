#pragma once
// Process-wide codec switches: set once (by the command line or on first read from the
// environment) and read without locking afterwards.

#include <cstdint>

namespace tessel::kv_quant {

// Whether rotor K stores add the QJL residual correction: the command-line choice when one was
// installed, else TESSEL_ROTOR_QJL ("1", "on", "yes" or "true" after trimming white space).
bool rotor_qjl_enabled();
// Installs the command-line choice; only the first installation counts. True when this call
// installed it.
bool install_rotor_qjl(bool enabled);

// Whether the planar 3-bit attention step uses the fused Q·K kernel: the command-line choice
// when one was installed, else on.
bool planar_fused_qk_enabled();
// Installs the command-line choice; only the first installation counts. True when this call
// installed it.
bool install_planar_fused_qk(bool enabled);

// Paged storage for the K8V4, K8V8, Planar and Planar3 cache types; off until installed.
bool paged_kv_enabled();
// Installs the serve command's --paged-kv choice; only the first installation counts.
bool install_paged_kv(bool enabled);

inline constexpr uint32_t kDefaultPagedKvPageTokens = 32;
// Tokens per page of paged storage: the installed count, else 32. Installed even when paging is
// off; only the first installation counts. True when this call installed it.
uint32_t paged_kv_page_tokens();
bool install_paged_kv_page_tokens(uint32_t tokens);

// Whether the codec cache types other than the affine, symmetric iso and rotor and K-only iso
// and rotor ones keep a bf16 mirror of their rows past the end of prefill and decode over it
// (bf16's speed and bits at more than bf16's memory): the fixed choice when one was set, else on
// unless TESSEL_KV_DECODE_MIRROR is exactly "0". Off: their decode steps append to their stores
// and attend over what the stores hold, at the stores' memory.
bool decode_mirror_enabled();
// Fixes the choice (command-line layers, tests); later calls replace it.
void set_decode_mirror(bool enabled);

}  // namespace tessel::kv_quant
