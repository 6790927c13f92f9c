#pragma once
// Block files: one spilled prompt-cache snapshot per file, in the safetensors container. The
// writer stores every attention layer's storage exactly as encoded (codes, scales and tables
// travel as stored, nothing is re-encoded), the bf16 decode seeds of plain layers and the
// linear-attention states, with the model id, the cache type and the token count in the header
// metadata, and a CRC-32C of the data area. The reader trusts nothing in a file: it checks the
// size and the CRC before it builds anything, and every count, shape and tensor length against
// the layer's geometry, so a damaged or hostile file is refused instead of half-used.
//
// Every failure of this module is an Error::Mlx whose text begins "KV block".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/linear_attn.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/kv-quant/storage.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_ssd {

// The reader's (and the writer's store check's) errors, with their fixed texts.
struct BlockIoError {
  enum class Kind : uint8_t { ModelIdMismatch, KvQuantMismatch, Header, MissingTensor, TruncatedStore };
  Kind kind = Kind::Header;
  std::string first;   // the file's value, the message or the tensor name
  std::string second;  // the expected value (the two mismatches)

  static BlockIoError header(std::string message) { return {Kind::Header, std::move(message), {}}; }
  static BlockIoError missing_tensor(std::string name) { return {Kind::MissingTensor, std::move(name), {}}; }
  static BlockIoError truncated_store(std::string message) { return {Kind::TruncatedStore, std::move(message), {}}; }

  std::string text() const;
  Error to_error() const { return Error::mlx(text()); }
  operator Error() const { return to_error(); }  // NOLINT: every failure leaves the module as Error
};

struct BlockWriteStats {
  uint64_t bytes = 0;  // the file's size after the rename (0 when it cannot be read)
  uint64_t dur_serialize_us = 0;
  uint64_t dur_write_us = 0;
};

using DecodeSeed = std::optional<std::pair<mlx::Array, mlx::Array>>;

// Writes one block file at `path` (created whole through a temporary file in its folder, synced
// and renamed into place, then the folder synced): the storages (one per attention layer), the
// decode seeds by layer (may be shorter than the storages) and the linear states. On failure
// nothing is created at the path and no temporary file stays.
Result<BlockWriteStats> serialize_block_refs_timed(const std::filesystem::path& path, mlx::Device device,
                                                   std::string_view model_id, const kv_quant::KvQuant& quant,
                                                   std::span<const kv_quant::KvStorage* const> storages,
                                                   std::span<const DecodeSeed> seeds,
                                                   std::span<const kv_quant::LinearAttnCache> linear);

// Whether a failed block write was refused for want of space (a full disk or a spent quota).
bool is_out_of_space(const Error& error);

// Per cache: second handles on the bf16 decode mirror of a plain layer (or of a paged layer
// whose rows are all still in the mirror) that holds both arrays, else nothing.
Result<std::vector<DecodeSeed>> none_bf16_payloads(std::span<const kv_quant::KvCache> caches);

struct HydratedLayers {
  std::vector<kv_quant::KvCache> caches;  // one per attention layer
  std::vector<kv_quant::LinearAttnCache> linear;
  int32_t seq_len = 0;
  uint64_t dur_dequant_us = 0;
  uint64_t dur_finalize_us = 0;
};

// One open block file, used for one hydration.
class KvBlockReader {
 public:
  // Reads and checks the whole file (size, CRC, header) and its identity.
  static Result<KvBlockReader> open(const std::filesystem::path& path, std::string_view expected_model_id,
                                    const kv_quant::KvQuant& expected_quant);
  // The same over bytes already in memory.
  static Result<KvBlockReader> from_bytes(std::vector<uint8_t> bytes, std::string_view expected_model_id,
                                          const kv_quant::KvQuant& expected_quant);
  // Rebuilds every layer's cache (stamped with `quant`) and the linear states.
  Result<HydratedLayers> hydrate(const kv_quant::KvQuant& quant, mlx::Device device) const;
  // The token count of a block file's bytes (its header alone is read).
  static Result<int32_t> seq_len(std::span<const uint8_t> file);

  uint64_t dur_read_us() const { return dur_read_us_; }

 private:
  KvBlockReader() = default;

  std::vector<uint8_t> bytes_;
  uint64_t dur_read_us_ = 0;
  std::chrono::steady_clock::time_point read_end_;
};

}  // namespace tessel::kv_ssd
