/*
 * Decides whether a chunk can be encoded from host memory: an empty optional sends the caller to
 * the kernels, while failing to get the array's bytes is an error, not a fallback.
 */
#include "host_rows.h"

#include "tessel/core/kernel_switches.h"
#include "tessel/mlx/host_bytes.h"

namespace tessel::kv_quant {

Result<std::optional<HeadMajorRows>> host_append_rows(const StoreChunk& chunk) {
  const Shape4& s = chunk.shape;
  const mlx::Array* a = chunk.array;
  if (!kernel_switches::current().host_row_appends || a == nullptr || s[0] != 1 || s[2] < 1 || s[2] > kHostAppendRows ||
      !row_encoders_read(a->dtype()))
    return std::optional<HeadMajorRows>();
  const std::span<const uint8_t> bytes = TRY(mlx::host_bytes(*a));
  return std::optional<HeadMajorRows>(HeadMajorRows{bytes, a->dtype(), s[1], s[2], s[3]});
}

}  // namespace tessel::kv_quant
