#pragma once
// Process-wide codec switches: set once (by the command line or on first read from the
// environment) and read without locking afterwards.

#include <cstdint>

#include "tessel/kv-quant/quant.h"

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

// Which codec cache types keep a bf16 mirror of their rows past the end of prefill and decode
// over it (bf16's speed and bits at more than bf16's memory). The affine types, the symmetric
// iso and rotor types and the K-only iso and rotor types never do (they attend over their codes
// or keep only V). Default: the types the store flash kernel attends over (k8v4, k8v8, the four
// k8vturbo types, tsym3, tsym4, planar, planar3, rotor3 and rotor4) decode over their stores, the
// other codec types over their mirror; Always: every codec type keeps its mirror; Never: none
// does. The fixed choice when one was set, else TESSEL_KV_DECODE_MIRROR: "1" Always, "0" Never,
// anything else Default.
enum class DecodeMirror : uint8_t { Default, Always, Never };
DecodeMirror decode_mirror_setting();
// Fixes the choice (command-line layers, tests); later calls replace it.
void set_decode_mirror(DecodeMirror setting);
// Whether a cache of the type keeps its mirror under the current choice (codec types only).
bool keeps_decode_mirror(KvQuant::Kind kind);

// Whether a kernel-path append of a few rows (a decode step or a verify pass) into a q8 or
// 4-bit turbo store whose rows live in host memory writes the codes and scales straight from the
// step's keys or values into the store's arrays (on), or through the encoder kernel and slice
// updates as longer chunks go (off; the same bytes, kept selectable to compare the two): the
// fixed choice when one was set, else off only when TESSEL_KV_HOST_ROW_APPEND is "0".
bool host_row_appends_enabled();
// Fixes the choice (tests, benchmarks); later calls replace it.
void set_host_row_appends(bool enabled);

}  // namespace tessel::kv_quant
