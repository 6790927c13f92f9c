#pragma once
// A kernel-path step of a few rows written from the host. The runtime's arrays live in host
// memory, so the q8 and 4-bit turbo stores encode a decode step (or a verify pass) from the
// step's keys or values straight into their capacity-sized device rows: the bytes the encoder
// kernels write (row_encode.h), with no converted or transposed copy and no runtime operation.
// Steps that need new or grown arrays, and longer chunks, go through the kernels and
// GpuRows::place as before.

#include <cstdint>
#include <functional>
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

// Writes tokens [prev, prev + n) of the store's device rows: encode gets each field's bytes for
// them, in field order, to fill. Taken only where the arrays are there and hold prev + n tokens
// without growing (false otherwise, with nothing done); a total past the ceiling is refused as
// GpuRows::place refuses it. An array that another handle shares (a copy of the store, a decoded
// view) is copied before it is written, so what the other handle holds stays. After a failure
// the token count has not moved and the rows past it are stale, as after a truncation.
using RowWriter = std::function<Result<void>(std::span<const std::span<uint8_t>> fields)>;
Result<bool> write_rows_from_host(GpuRows& rows, int32_t prev, int32_t n, int32_t ceiling, const char* store,
                                  const RowWriter& encode);

// The refusal of an append that would pass its ceiling ("{store}::append: ...").
Result<void> check_ceiling(const char* store, int64_t total, int32_t ceiling);

}  // namespace tessel::kv_quant
