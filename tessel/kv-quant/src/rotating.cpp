/*
 * Trims and reorders a rotating cache tensor along its sequence axis, axis 2 of four. The first
 * keep positions stay in front, while the rest act as a ring whose next write lands at write_pos.
 */
#include "tessel/kv-quant/rotating.h"

#include <string>
#include <vector>

#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;

namespace {

Result<Array> seq_slice(const Array& a, int32_t start, int32_t stop, mlx::Device device) {
  const auto shape = a.shape();
  return a.slice({0, 0, start, 0}, {shape[0], shape[1], stop, shape[3]}, {1, 1, 1, 1}, device);
}

}  // namespace

// Drops count positions just after the kept prefix, then adds append if given. Length 10, keep 2
// and count 3 leaves positions 0-1 and 5-9.
Result<Array> RotatingState::trim(int32_t keep, int32_t count, const Array& array, const Array* append,
                                  mlx::Device device) {
  if (array.ndim() != 4)
    return common::fail(
        Error::mlx("RotatingKvCache::trim expected 4-D tensor, got ndim=" + std::to_string(array.ndim())));
  std::vector<Array> parts;
  if (count > 0) {
    const int32_t length = array.shape()[2];
    parts.push_back(TRY(seq_slice(array, 0, keep, device)));
    parts.push_back(TRY(seq_slice(array, keep + count, length, device)));
  } else {
    parts.push_back(TRY(array.try_clone()));
  }
  if (append != nullptr) parts.push_back(TRY(append->try_clone()));
  std::vector<const Array*> refs;
  for (const Array& part : parts) refs.push_back(&part);
  return mlx::ops::arith::concatenate(refs, 2, device);
}

// Length 8, keep 2 and write_pos 5 after wrapping gives 0-1, 5-7, 2-4, oldest first. Before
// wrapping, positions from write_pos on hold no tokens and are cut.
Result<Array> RotatingState::temporal_order(const Array& array, mlx::Device device) const {
  const int32_t length = TRY(array.dim(2));
  if (write_pos == length) return array.try_clone();
  if (write_pos < tokens_seen) {
    Array prefix = TRY(seq_slice(array, 0, keep, device));
    Array oldest = TRY(seq_slice(array, write_pos, length, device));
    Array newest = TRY(seq_slice(array, keep, write_pos, device));
    return mlx::ops::arith::concatenate({&prefix, &oldest, &newest}, 2, device);
  }
  return seq_slice(array, 0, write_pos, device);
}

}  // namespace tessel::kv_quant
