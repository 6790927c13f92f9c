#pragma once
// What the layers above the cache ask of a cache type: the codec of its keys as the
// architecture rules judge it, where its encode and decode run on the default hot path, the
// codec of its value pages when it pages, and the kernel switch that gates its own path. Each
// answer is a field of the type's row (kind_rows.cpp), so a new type states it or does not
// compile.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/paged.h"
#include "tessel/kv-quant/quant.h"

namespace tessel::kv_quant {

// The codec of a type's keys: 8-bit q8 or bf16, the affine bits of its payload, or a low-bit
// codec by family.
enum class KeyCodec : uint8_t { Q8OrBf16, AffinePayload, Turbo3, Turbo4, Planar4, Iso, Rotor };
KeyCodec key_codec(KvQuant::Kind kind);

// Why the type's encode and decode run on the host on the default hot path (the rotor keys'
// QJL residual, `rotor_qjl`, moves the symmetric and K-only rotor types there too); nothing
// when its kernels take them.
std::optional<std::string_view> cpu_hot_path_reason(KvQuant::Kind kind, bool rotor_qjl);

// The codec of the value pages of a type that pages (with the paged switch on); nothing for the
// types that keep their own layout.
std::optional<PagedCodec> paged_value_codec(KvQuant::Kind kind);

// The switch that turns the type's own attention path on or off, or picks its kernels; nothing
// for a type whose path no switch gates.
std::optional<kernel_switches::Switch> gating_switch(KvQuant::Kind kind);

}  // namespace tessel::kv_quant
