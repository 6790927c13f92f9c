#pragma once
// The token counts and capacities the fused decode steps and their shared-KV consumers read from
// an iso or rotor storage: how many tokens the stores hold (both stores of a symmetric pair must
// agree) and the storage's maximum sequence length.

#include <cstdint>

#include "tessel/core/error.h"
#include "tessel/kv-quant/storage.h"

namespace tessel::kv_quant {

Result<int32_t> rotor_k_accumulated_seq(const KvStorage& storage);
Result<int32_t> iso_k_accumulated_seq(const KvStorage& storage);
Result<int32_t> planar_k_accumulated_seq(const KvStorage& storage);
Result<int32_t> rotor_sym_accumulated_seq(const KvStorage& storage);
Result<int32_t> iso_sym_accumulated_seq(const KvStorage& storage);

Result<uint32_t> rotor_k_max_seq(StorageKind kind, uint32_t max_seq);
Result<uint32_t> iso_k_max_seq(StorageKind kind, uint32_t max_seq);

// Whether a rotor layout may take the fused step: its K store (or, before there is one, the
// process-wide switch) carries no residual projection, which the device kernels lack.
bool rotor_fused_allowed(const KvStorage& storage);

}  // namespace tessel::kv_quant
