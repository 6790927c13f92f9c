#pragma once
// The attention entry of every attention layer: appends the step's keys and values to the
// layer's KvCache and attends the step's queries over everything the cache then holds.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_quant {

// queries [B, Hq, L, D], keys [B, Hkv, L, D], values [B, Hkv, L, Dv] (Hq a multiple of Hkv);
// mask_mode "" (none), "causal" or "array" (mask added to the scores). Returns [B, Hq, L, Dv].
Result<mlx::Array> update_and_sdpa(KvCache& cache, const mlx::Array& queries, const mlx::Array& keys,
                                   const mlx::Array& values, std::string_view mask_mode, const mlx::Array* mask,
                                   float scale, mlx::Device device);

// What a layer that reuses an earlier layer's keys and values attends.
class SharedKv {
 public:
  struct Bf16 {
    mlx::Array k;  // [B, Hkv, kv_len, D], already cut to the visible length
    mlx::Array v;
  };
  struct Store {
    int32_t kv_len;  // the first kv_len tokens of the producer's quantized stores
  };

  explicit SharedKv(Bf16 dense) : value_(std::move(dense)) {}
  explicit SharedKv(Store store) : value_(store) {}

  const Bf16* dense() const { return std::get_if<Bf16>(&value_); }
  const Store* store() const { return std::get_if<Store>(&value_); }

  Result<int32_t> kv_len() const;
  // The consumer's attention (scale 1.0) over the share; a Store share reads the producer.
  Result<mlx::Array> sdpa(const KvCache* producer, const mlx::Array& queries, std::string_view mask_mode,
                          const mlx::Array* mask, mlx::Device device) const;

 private:
  std::variant<Bf16, Store> value_;
};

// The producer's attention entry (scale 1.0): its own output and the share for its consumers.
Result<std::pair<mlx::Array, SharedKv>> update_and_sdpa_shared_source(KvCache& cache, const mlx::Array& queries,
                                                                      const mlx::Array& keys,
                                                                      const mlx::Array& values,
                                                                      std::string_view mask_mode,
                                                                      const mlx::Array* mask, mlx::Device device);

// Fails with the desync message when a share's length and the producer's store disagree.
Result<void> check_shared_kv_len(int32_t reported, int32_t held);
// The bf16 V mirror cut to kv_len positions.
Result<mlx::Array> slice_decode_fp16_v(const KvCache& cache, int32_t kv_len, mlx::Device device);
// A store-backed share of kv_len positions as dense keys and values [B, H, kv_len, D]: the
// producer's stores decoded (with its bf16 values, for the K-only layouts), both in the type the
// producer's steps attended in. Fails for a layout that makes no such share.
Result<KvPair> dense_rows_of_store_share(const KvCache& producer, int32_t kv_len, mlx::Device device);
// Both bf16 mirrors cut to the cache's offset, checked against the step's new keys and values.
Result<SharedKv> slice_decode_fp16_for_consumer(const KvCache& cache, const mlx::Array& new_keys,
                                                const mlx::Array& new_values, mlx::Device device);

}  // namespace tessel::kv_quant
