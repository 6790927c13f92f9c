#pragma once
// RotatingState: the sliding-window ring of a KvCache. Two arrays hold the most recent
// positions (about `window` of them) along axis 2; the first `keep` positions are never
// overwritten.

#include <cstdint>
#include <optional>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_quant {

struct RotatingState {
  std::optional<mlx::Array> ring_k;  // [B, H, L, D_k] in storage order (not time order once wrapped)
  std::optional<mlx::Array> ring_v;  // [B, H, L, D_v], same positions
  int32_t tokens_seen = 0;           // positions appended since creation
  int32_t window = 0;                // the most positions kept after wrapping
  int32_t keep = 0;                  // leading positions never overwritten or trimmed
  // Where the next position is written; the decode step reads it too, so it only moves with
  // the ring's contents.
  int32_t write_pos = 0;
  // A row a one-row write overwrote: its slot and the keys and values it held.
  struct Overwritten {
    int32_t slot = 0;
    mlx::Array k, v;
  };
  // While armed (KvCache::keep_ring_undo), the rows the next undo_rows one-row writes overwrite,
  // oldest first: a verify pass written row by row, as decode steps write, is then cut back to
  // the layout those steps would have left, which a ring of `window` rows could not rebuild
  // otherwise. A write past those disarms it, so decode steps keep nothing.
  std::optional<std::vector<Overwritten>> undo;
  int32_t undo_rows = 0;

  // array without count positions after its first keep ones along axis 2, followed by append.
  static Result<mlx::Array> trim(int32_t keep, int32_t count, const mlx::Array& array, const mlx::Array* append,
                                 mlx::Device device);
  // The positions of a ring array in the order they were written (kept prefix first).
  Result<mlx::Array> temporal_order(const mlx::Array& array, mlx::Device device) const;
};

}  // namespace tessel::kv_quant
