#pragma once
// A kernel-path step of a few rows written from the host. The runtime's arrays live in host
// memory, so the q8 and 4-bit turbo stores encode a decode step (or a verify pass) from the
// step's keys or values straight into their capacity-sized device rows: the bytes the encoder
// kernels write (row_encode.h), with no converted or transposed copy and no runtime operation.
// Steps that need new or grown arrays, and longer chunks, go through the kernels and
// GpuRows::place as before; GpuRows::write_from_host writes the rows.

#include <cstdint>
#include <optional>
#include <span>

#include "row_encode.h"
#include "tessel/kv-quant/codec_store.h"

namespace tessel::kv_quant {

// Chunks of up to this many rows (a decode step, a verify pass) are written from the host.
inline constexpr int32_t kHostAppendRows = 16;

// The chunk's elements for the row encoders, or nothing when its append goes through the
// kernels: host row appends switched off, no array, more than one sequence or more than
// kHostAppendRows rows, or an element type the encoders do not read.
Result<std::optional<HeadMajorRows>> host_append_rows(const StoreChunk& chunk);

}  // namespace tessel::kv_quant
