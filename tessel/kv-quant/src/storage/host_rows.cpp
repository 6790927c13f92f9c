#include "host_rows.h"

#include <array>
#include <string>
#include <vector>

#include "tessel/kv-quant/switches.h"
#include "tessel/mlx/host_bytes.h"

namespace tessel::kv_quant {

Result<std::optional<HeadMajorRows>> host_append_rows(const StoreChunk& chunk) {
  const Shape4& s = chunk.shape;
  const mlx::Array* a = chunk.array;
  if (!host_row_appends_enabled() || a == nullptr || s[0] != 1 || s[2] < 1 || s[2] > kHostAppendRows ||
      !row_encoders_read(a->dtype()))
    return std::optional<HeadMajorRows>();
  const std::span<const uint8_t> bytes = TRY(mlx::host_bytes(*a));
  return std::optional<HeadMajorRows>(HeadMajorRows{bytes, a->dtype(), s[1], s[2], s[3]});
}

Result<bool> write_rows_from_host(GpuRows& rows, int32_t prev, int32_t n, int32_t ceiling, const char* store,
                                  const RowWriter& encode) {
  const int64_t total = static_cast<int64_t>(prev) + n;
  TRY_VOID(check_ceiling(store, total, ceiling));
  const std::vector<GpuRows::Field>& fields = rows.fields();
  std::array<std::span<uint8_t>, 4> spans;
  if (!rows.present() || rows.arrays().size() != fields.size() || fields.size() > spans.size() ||
      total > rows.capacity() || prev < 0 || n <= 0)
    return false;
  // GpuRows hands its arrays out read-only; through a GpuRows the caller owns they are the
  // store's own rows, written here under the same rule as its slice updates (in place only where
  // no other handle shares them).
  auto& arrays = const_cast<std::vector<mlx::Array>&>(rows.arrays());
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto size = static_cast<int64_t>(mlx::dtype_size(fields[i].dtype));
    const std::span<uint8_t> bytes = TRY(mlx::writable_host_bytes(arrays[i]));
    const auto begin = static_cast<size_t>(prev * fields[i].per_token * size);
    const auto count = static_cast<size_t>(n * fields[i].per_token * size);
    if (begin + count > bytes.size())
      return common::fail(Error::quant(std::string(store) + "::append: field " + std::to_string(i) + " holds " +
                                       std::to_string(bytes.size()) + " bytes, tokens up to " +
                                       std::to_string(total) + " need " + std::to_string(begin + count)));
    spans[i] = bytes.subspan(begin, count);
  }
  TRY_VOID(encode(std::span<const std::span<uint8_t>>(spans.data(), fields.size())));
  return true;
}

}  // namespace tessel::kv_quant
