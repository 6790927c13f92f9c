#pragma once
// The codec store contract: what every quantized KV store (q8_0 keys, turbo keys and values, and
// the codec families that follow them) offers the KV cache, and the capacity-sized device rows
// the stores with a kernel path share.
//
// Layouts. A chunk arrives head-major [B, H, S, D]; a store keeps its rows sequence-major
// [B, S, H, D] (so an append adds whole tokens at the end of the encoded data, and with B = 1 a
// token's row is the B·H·D values of all heads, a fixed run of codes and scales); every decode
// returns head-major [B, H, S, D] again. A store records the logical shape [B, H, S, D] of what
// it holds; S is the token count and the only entry that changes after the first append.
//
// Two paths, chosen per call by the layer's device:
// - host (use_gpu false): one encoded block per appended chunk, made by the CPU reference codec;
// - kernel (use_gpu true): one-dimensional arrays of capacity × per-token elements, written by
//   the codec's kernels, grown in steps of 256 tokens up to the ceiling of each append and
//   written in place (slice updates of arrays only the store holds), so a one-token step costs
//   one encode and one slice update per array. The first kernel-path append of a store that
//   already holds host blocks uploads them to the front of the new arrays.
//
// Rules every store keeps:
// - The token count advances only when an append succeeded; a failed append leaves the store as
//   it was.
// - A row width B·H·D that is not a multiple of the codec's group is refused at the first
//   append, and a kernel-path append that would pass its ceiling is refused: nothing is ever
//   written past the capacity or misplaced.
// - Decodes never pad or cut: a store whose data holds more or fewer tokens than its shape
//   refuses with Error::Quant naming both counts.
// - Codec input that breaks a layout rule is Error::Quant; kernel builds and runtime failures
//   are Error::Mlx.
// - A deep copy copies host data and takes second handles on the device arrays; the arrays are
//   only ever replaced (or written where the store holds the sole handle), so sharing is safe.
// A store belongs to one layer of one cache and takes no locks.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_quant {

using Shape4 = std::array<int32_t, 4>;

// One chunk of keys or values [B, H, S_new, D] handed to a store's append.
struct StoreChunk {
  std::span<const float> host;            // host path: the chunk as f32 in [B, H, S_new, D] order
  const mlx::Array* array = nullptr;      // kernel path: the chunk in the model's element type
  Shape4 shape{};                         // [B, H, S_new, D]
};

// The whole decoded tensor [B, H, S, D]: host values (host path) or an array (kernel path); both
// empty when a kernel-path decode finds no device arrays.
struct Decoded {
  std::vector<float> host;
  std::optional<mlx::Array> array;
};

class CodecStore {
 public:
  virtual ~CodecStore() = default;

  // Encodes and appends the chunk on the chosen path. `max_tokens` is the ceiling of this append
  // (the kernel path's capacity never passes it; absent: no ceiling).
  virtual Result<void> append(const StoreChunk& chunk, bool use_gpu, std::optional<int32_t> max_tokens) = 0;
  // The whole tensor decoded on the chosen path, the array in out_dtype.
  virtual Result<Decoded> dequantize_choice(bool use_gpu, mlx::Dtype out_dtype) const = 0;
  // Host bytes plus the device arrays at their full capacity.
  virtual uint64_t byte_size() const = 0;
  virtual Result<std::unique_ptr<CodecStore>> try_deep_clone() const = 0;
  // Keeps the first n tokens (0 <= n <= tokens()): the count, and the host data cut at the token
  // boundary so a later host append follows token n. The device rows past n become stale and
  // the next append overwrites them.
  virtual void truncate_to(int32_t n) = 0;
  // Finishes the pending work of the device arrays, in field order.
  virtual Result<void> eval_gpu_state() const = 0;

  const Shape4& shape() const { return shape_; }
  int32_t tokens() const { return shape_[2]; }

 protected:
  explicit CodecStore(const Shape4& shape) : shape_(shape) {}
  CodecStore(const CodecStore&) = default;
  Shape4 shape_;  // [B, H, S, D]; S moves only with the data it counts
};

// The capacity-sized device arrays of a store: one 1-D array per field (codes, scales, side
// values), field i holding per_token elements for each token, token after token.
class GpuRows {
 public:
  struct Field {
    mlx::Dtype dtype;
    int64_t per_token;
    const char* count_name;  // the field's count in the hydrated-init log ("cpu_words", ...)
  };

  // The store's host data for the hydrated init: one byte buffer per field, prev tokens' worth.
  using HostFields = std::vector<std::vector<uint8_t>>;
  struct Placement {
    const char* store;            // "QuantK", for the refusal
    const char* hydrate_message;  // the debug event of a hydrated init
    std::function<Result<HostFields>()> host_rows;
  };

  bool present() const { return !arrays_.empty(); }
  int32_t capacity() const { return capacity_; }
  int32_t max_tokens() const { return max_tokens_; }
  const std::vector<Field>& fields() const { return fields_; }
  const std::vector<mlx::Array>& arrays() const { return arrays_; }

  // Writes `encoded` (one 1-D array per field, n tokens' worth each) at tokens [prev, prev + n).
  // The first call makes the arrays: 256 tokens for a store that held none, else prev + n
  // rounded up to 256, at most the ceiling; a store that held tokens (host blocks) uploads
  // them first and logs the hydrated init. Later calls grow the arrays to prev + n rounded up to
  // 256 (at most the ceiling) when it passes the capacity. A total past the ceiling is refused;
  // nothing changes on any failure.
  Result<void> place(const std::vector<Field>& fields, int32_t prev, int32_t n, std::vector<mlx::Array> encoded,
                     int32_t ceiling, const Placement& placement);
  // Writes tokens [prev, prev + n) in place from the host: `encode` gets each field's bytes for
  // them, in field order, to fill. Taken only where the arrays are there and hold prev + n tokens
  // without growing (false otherwise, with nothing done); a total past the ceiling is refused as
  // place refuses it. An array that another handle shares (a copy of the store, a decoded view)
  // is copied before it is written, so what the other handle holds stays. After a failure the
  // token count has not moved and the rows past it are stale, as after a truncation.
  using RowWriter = std::function<Result<void>(std::span<const std::span<uint8_t>> fields)>;
  Result<bool> write_from_host(int32_t prev, int32_t n, int32_t ceiling, const char* store, const RowWriter& encode);
  // Each array cut to its first `tokens` tokens.
  Result<std::vector<mlx::Array>> leading(int32_t tokens) const;
  uint64_t bytes() const;
  Result<GpuRows> clone() const;
  Result<void> eval() const;

 private:
  std::vector<Field> fields_;
  std::vector<mlx::Array> arrays_;  // empty until the first kernel-path append
  int32_t capacity_ = 0;
  int32_t max_tokens_ = 0;
};

// B·H·D of a [B, H, S, D] shape.
int64_t row_width(const Shape4& shape);
// Refuses a row width the codec's group does not divide ("{store}::append: ...").
Result<void> check_row_width(const char* store, const Shape4& shape, int32_t group);
// Refuses a decode whose data holds another token count than the shape.
Error token_count_mismatch(const char* store, int64_t held, int32_t shape_tokens);

}  // namespace tessel::kv_quant
