/*
 * Encodes new cache rows on the GPU with the rotor or iso codec and appends them to a store that
 * can hold them as host blocks, as a GPU ring, or as both. An append checks the shape, puts the
 * rows in sequence-major order, encodes them, updates the ring and then advances the store. Steps
 * that write just the ring leave the host blocks behind, so a later step that adds a block first
 * has the store complete them. The store's shape moves forward last, after every call that can
 * fail.
 */
#include "tessel/kv-quant/gpu_ring_append.h"

#include <limits>
#include <string>
#include <utility>

#include "common/log.h"
#include "tessel/kv-quant/isoquant_gpu.h"
#include "tessel/kv-quant/rotorquant_gpu.h"
#include "tessel/kv-quant/turboquant.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;

namespace {

std::string num(int64_t v) { return std::to_string(v); }

Result<void> check_4d(const char* op, std::span<const int32_t> new_shape) {
  if (new_shape.size() == 4) return {};
  return common::fail(Error::mlx(std::string(op) + ": expected 4D new_shape, got " + shape_list(new_shape)));
}

// The first factor is widened before multiplying, so the product is computed in 64 bits. A shape
// of {1, 8, 5, 64} gives 40 rows, one for each head at each position.
int64_t rows_of(std::span<const int32_t> s) { return int64_t{s[0]} * s[1] * s[2]; }

// A width other than 3 is encoded at 4 bits.
Result<IsoGpuCodes> iso_quantize(const Array& packed, int32_t d, uint8_t bits) {
  return bits == 3 ? iso_quantize_v3_gpu(packed, static_cast<size_t>(d)) : iso_quantize_v4_gpu(packed, static_cast<size_t>(d));
}

// A smaller head dimension would divide down to zero groups, so it is refused before the encoder
// runs.
Result<void> check_iso_dim(const char* op, int32_t d) {
  if (d >= kIsoGroupSize) return {};
  return common::fail(Error::quant(std::string(op) + ": head_dim=" + num(d) + " yields no quaternion groups"));
}

// The shared procedure of every ring-keeping append; the codec supplies its two encoders and
// the block made of a read-back.
template <class Block, class RingOnly, class Retaining>
Result<void> append_through_ring(RingStore<Block>& store, const Array& rows, std::span<const int32_t> new_shape,
                                 RingMode mode, int32_t max_seq, RingOnly ring_only, Retaining retaining) {
  const Array packed = TRY(packed_k_chunk_seq_major(rows, new_shape));
  // The ring-only shortcut applies to a batch of one. A larger batch in the same mode takes the
  // retaining path below and gets a block as well as ring rows.
  if (mode == RingMode::RingOnly && new_shape[0] == 1) {
    const RingRows encoded = TRY(ring_only(packed));
    TRY_VOID(store.sync_ring(encoded, RingMode::BlocksAndRing, new_shape, max_seq));
    // No block is added here, so the shape has to be advanced by hand; without this the store
    // would not count the new rows.
    store.bump_shape(new_shape);
    return {};
  }
  // Earlier ring-only steps may have left rows that no block holds. They must be filled in before
  // the new block goes on, or the blocks would have a gap in position order.
  if (store.ring().live()) TRY_VOID(store.complete_blocks());
  std::pair<Block, RingRows> step = TRY(retaining(packed));
  // RingOnly with a batch above one becomes BlocksAndRing here, since this path has produced both
  // forms; BlocksOnly is passed on as it is.
  const RingMode sync_mode = mode == RingMode::BlocksOnly ? RingMode::BlocksOnly : RingMode::BlocksAndRing;
  // The ring is updated before the block is added, so a failure here leaves the block list without
  // the new rows.
  TRY_VOID(store.sync_ring(step.second, sync_mode, new_shape, max_seq));
  store.add_block(std::move(step.first), new_shape);
  return {};
}

template <class Block, class Store>
Result<void> rotor_append(const char* op, Store& store, const Array& rows, std::span<const int32_t> new_shape,
                          RingMode mode, int32_t max_seq) {
  TRY_VOID(check_4d(op, new_shape));
  // The shape check comes first because this line reads the fourth dimension, and the tables must
  // exist before the span over them is taken below.
  store.ensure_tables(new_shape[3]);
  const uint8_t bits = store.bits();
  const std::span<const float> table = store.rotors();
  return append_through_ring<Block>(
      store, rows, new_shape, mode, max_seq,
      [&](const Array& packed) { return rotor_gpu_encode_ring_only(packed, new_shape, table, bits); },
      [&](const Array& packed) -> Result<std::pair<Block, RingRows>> {
        // One encode yields both results: the host copy becomes the block and the GPU arrays
        // become the ring rows, so the two hold the same codes.
        RotorRetained r = TRY(rotor_gpu_encode_block_retaining(packed, new_shape, table, bits));
        Block b;
        b.codes_packed = std::move(r.host.codes_packed);
        b.scales = std::move(r.host.scales);
        b.norms = std::move(r.host.norms);
        b.n_rows = r.n_rows;
        return std::pair<Block, RingRows>(std::move(b), std::move(r.ring));
      });
}

Result<void> iso_append(const char* op, IsoStore& store, const Array& rows, std::span<const int32_t> new_shape,
                        RingMode mode, int32_t max_seq) {
  TRY_VOID(check_4d(op, new_shape));
  const uint8_t bits = store.bits();
  return append_through_ring<IsoBlocks>(
      store, rows, new_shape, mode, max_seq,
      [&](const Array& packed) { return iso_gpu_encode_ring_only(packed, new_shape, bits); },
      [&](const Array& packed) -> Result<std::pair<IsoBlocks, RingRows>> {
        IsoRetained r = TRY(iso_gpu_encode_block_retaining(packed, new_shape, bits));
        IsoBlocks b{std::move(r.host.codes_packed), std::move(r.host.scales), std::move(r.host.quaternions),
                    std::move(r.host.norms), r.n_rows};
        return std::pair<IsoBlocks, RingRows>(std::move(b), std::move(r.ring));
      });
}

}  // namespace

// Reorders {batch, heads, positions, dim} to {batch, positions, heads, dim}, so that appended
// chunks follow one another in position order.
Result<Array> packed_k_chunk_seq_major(const Array& rows, std::span<const int32_t> new_shape) {
  // With one position the swap would not change the order of the elements, so the rows are passed
  // on with their shape as it was. The encoders here take their dimensions from new_shape and not
  // from this array.
  if (new_shape.size() == 4 && new_shape[2] == 1) return rows.try_clone();
  const Array t = TRY(rows.transpose({0, 2, 1, 3}, Device::Gpu));
  // A transpose can be a strided view over the old order, so the rows are laid out contiguously
  // for the encoders.
  return t.contiguous();
}

// Keeps the first group's norm for each token. The ring stores one norm per token while the
// encoder yields one per group: 40 tokens of 16 groups go from 640 norms to 40.
Result<Array> collapse_group_norms_to_token(const Array& norms, uint64_t n_tokens, uint64_t n_groups) {
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  // Both counts are narrowed to 32 bits in the call below, so a larger one is refused here before
  // it could wrap.
  if (n_tokens > kLimit)
    return common::fail(Error::quant("packed-K norms: n_tokens=" + std::to_string(n_tokens) +
                                     " exceeds i32::MAX (" + std::to_string(kLimit) + ")"));
  if (n_groups > kLimit)
    return common::fail(Error::quant("packed-K norms: n_groups=" + std::to_string(n_groups) +
                                     " exceeds i32::MAX (" + std::to_string(kLimit) + ")"));
  return first_group_norms(norms, static_cast<int32_t>(n_tokens), static_cast<int32_t>(n_groups));
}

Result<RotorGpuArrays> rotor_gpu_encode_arrays(const Array& packed, std::span<const int32_t> new_shape,
                                               std::span<const float> table, uint8_t bits) {
  // The table is turned into an array on each call, so the encoder uses whatever table the caller
  // passes.
  const Array table_array = TRY(rotor_table_to_array(table));
  const int32_t d = new_shape[3];
  RotorGpuCodes c = TRY(rotor_quantize_gpu_impl(packed, table_array, static_cast<size_t>(d), bits == 3 ? 3 : 4));
  // The head dimension is clamped at zero because a negative value would become a huge unsigned
  // one.
  return RotorGpuArrays{std::move(c.codes), std::move(c.scales), std::move(c.norms), rows_of(new_shape),
                        static_cast<int64_t>(rotor_n_groups(static_cast<size_t>(std::max(d, 0))))};
}

Result<RingRows> rotor_gpu_encode_ring_only(const Array& packed, std::span<const int32_t> new_shape,
                                            std::span<const float> table, uint8_t bits) {
  RotorGpuArrays a = TRY(rotor_gpu_encode_arrays(packed, new_shape, table, bits));
  Array norms = TRY(collapse_group_norms_to_token(a.norms, static_cast<uint64_t>(a.n_rows),
                                                  static_cast<uint64_t>(a.n_groups)));
  return RingRows{std::move(a.codes), std::move(a.scales), std::move(norms)};
}

// The host copy is built from the per-group norms, and the ring rows get the collapsed ones. The
// codes and scales are moved into the ring rows last, since the read-back still needs them.
Result<RotorRetained> rotor_gpu_encode_block_retaining(const Array& packed, std::span<const int32_t> new_shape,
                                                       std::span<const float> table, uint8_t bits) {
  RotorGpuArrays a = TRY(rotor_gpu_encode_arrays(packed, new_shape, table, bits));
  const auto n_rows = static_cast<size_t>(std::max<int64_t>(a.n_rows, 0));
  RotorEncoded host =
      TRY(rotor_gpu_outputs_to_cpu(a.codes, a.scales, a.norms, n_rows, static_cast<size_t>(a.n_groups)));
  Array norms = TRY(collapse_group_norms_to_token(a.norms, n_rows, static_cast<uint64_t>(a.n_groups)));
  return RotorRetained{std::move(host), n_rows, RingRows{std::move(a.codes), std::move(a.scales), std::move(norms)}};
}

Result<RingRows> iso_gpu_encode_ring_only(const Array& packed, std::span<const int32_t> new_shape, uint8_t bits) {
  const int32_t d = new_shape[3];
  TRY_VOID(check_iso_dim("iso_gpu_encode_ring_only", d));
  IsoGpuCodes c = TRY(iso_quantize(packed, d, bits));
  // The group count is a whole-number division, so a remainder in the head dimension adds no
  // group.
  Array norms = TRY(collapse_group_norms_to_token(c.norms, static_cast<uint64_t>(rows_of(new_shape)),
                                                  static_cast<uint64_t>(d / kIsoGroupSize)));
  return RingRows{std::move(c.codes), std::move(c.scales), std::move(norms)};
}

Result<IsoRetained> iso_gpu_encode_block_retaining(const Array& packed, std::span<const int32_t> new_shape,
                                                   uint8_t bits) {
  const int32_t d = new_shape[3];
  TRY_VOID(check_iso_dim("iso_gpu_encode_block_retaining", d));
  IsoGpuCodes c = TRY(iso_quantize(packed, d, bits));
  const auto n_rows = static_cast<size_t>(std::max<int64_t>(rows_of(new_shape), 0));
  const auto groups = static_cast<size_t>(d / kIsoGroupSize);
  // The read-back has to match the width used to encode, so this test mirrors the one in
  // iso_quantize.
  IsoEncoded host = bits == 3 ? TRY(iso3_gpu_outputs_to_cpu(c.codes, c.scales, c.norms, n_rows, groups))
                              : TRY(iso4_gpu_outputs_to_cpu(c.codes, c.scales, c.norms, n_rows, groups));
  Array norms = TRY(collapse_group_norms_to_token(c.norms, n_rows, groups));
  return IsoRetained{std::move(host), n_rows, RingRows{std::move(c.codes), std::move(c.scales), std::move(norms)}};
}

// The name passed here appears only in the shape error; the encoding width comes from the store
// itself. The same holds for the other wrappers below.
Result<void> rotor3_gpu_append_into_k_blocks(QuantRotorK3& store, const Array& rows, std::span<const int32_t> new_shape,
                                             RingMode mode, int32_t max_seq) {
  return rotor_append<RotorKBlocks>("rotor3_gpu_append_into_k_blocks", store, rows, new_shape, mode, max_seq);
}

Result<void> rotor4_gpu_append_into_k_blocks(QuantRotorK4& store, const Array& rows, std::span<const int32_t> new_shape,
                                             RingMode mode, int32_t max_seq) {
  return rotor_append<RotorKBlocks>("rotor4_gpu_append_into_k_blocks", store, rows, new_shape, mode, max_seq);
}

Result<void> rotor3_gpu_append_into_blocks(QuantRotorV3& store, const Array& rows, std::span<const int32_t> new_shape,
                                           RingMode mode, int32_t max_seq) {
  return rotor_append<RotorBlocks>("rotor3_gpu_append_into_blocks", store, rows, new_shape, mode, max_seq);
}

Result<void> rotor4_gpu_append_into_blocks(QuantRotorV4& store, const Array& rows, std::span<const int32_t> new_shape,
                                           RingMode mode, int32_t max_seq) {
  return rotor_append<RotorBlocks>("rotor4_gpu_append_into_blocks", store, rows, new_shape, mode, max_seq);
}

Result<void> rotor_v_gpu_append_ring_only(RotorStore<RotorBlocks>& store, const Array& rows,
                                          std::span<const int32_t> new_shape, int32_t max_seq) {
  TRY_VOID(rotor_append<RotorBlocks>("rotor_v_gpu_append_ring_only", store, rows, new_shape, RingMode::RingOnly,
                                     max_seq));
  // A batch above one still adds a block in ring-only mode, and blocks from earlier steps may
  // remain, so the store is asked to drop them after each append.
  store.drop_blocks_when_ring_live();
  return {};
}

Result<void> iso3_gpu_append_into_k_blocks(QuantIsoK3& store, const Array& rows, std::span<const int32_t> new_shape,
                                           RingMode mode, int32_t max_seq) {
  return iso_append("iso3_gpu_append_into_k_blocks", store, rows, new_shape, mode, max_seq);
}

Result<void> iso4_gpu_append_into_k_blocks(QuantIsoK4& store, const Array& rows, std::span<const int32_t> new_shape,
                                           RingMode mode, int32_t max_seq) {
  return iso_append("iso4_gpu_append_into_k_blocks", store, rows, new_shape, mode, max_seq);
}

Result<void> iso_v_gpu_append(IsoStore& store, const Array& rows, std::span<const int32_t> new_shape, RingMode mode,
                              int32_t max_seq) {
  return iso_append(store.bits() == 3 ? "iso3_gpu_append_into_blocks" : "iso4_gpu_append_into_blocks", store, rows,
                    new_shape, mode, max_seq);
}

// Appends a 4-bit block without going through iso_append and asks for no ring. The head dimension
// must divide evenly into groups here, where iso_append needs only one whole group.
Result<void> iso4_gpu_append_into_blocks(QuantIsoV4& store, const Array& rows, std::span<const int32_t> new_shape) {
  if (new_shape.size() != 4)
    return common::fail(Error::mlx("iso4_gpu_encode_block: expected 4D new_shape, got " + shape_list(new_shape)));
  const int32_t d = new_shape[3];
  // A head dimension of zero passes this test and is refused later by the check inside the
  // encoder.
  if (d % kIsoGroupSize != 0)
    return common::fail(Error::quant("iso4_gpu_encode_block: head_dim=" + num(d) +
                                     " must be a positive multiple of ISO4_GROUP_SIZE=" + num(kIsoGroupSize)));
  const auto n_rows = static_cast<size_t>(std::max<int64_t>(rows_of(new_shape), 0));
  if (common::log_enabled(common::LogLevel::Debug))
    common::log(common::LogLevel::Debug, "tessel::kv_quant::iso4", "iso4 GPU encode block",
                {common::LogField::number("n_tokens", static_cast<int64_t>(n_rows)),
                 common::LogField::number("n_groups", d / kIsoGroupSize), common::LogField::number("head_dim", d)});
  // Sequence-major like every other block, so a multi-position step lands in position order.
  const Array packed = TRY(packed_k_chunk_seq_major(rows, new_shape));
  IsoRetained r = TRY(iso_gpu_encode_block_retaining(packed, new_shape, 4));
  // The encode has already succeeded by now, so a failed encode leaves the store untouched. The
  // blocks are completed before the new one is added, which keeps them in position order.
  if (store.ring().live()) TRY_VOID(store.complete_blocks());
  IsoBlocks b{std::move(r.host.codes_packed), std::move(r.host.scales), std::move(r.host.quaternions),
              std::move(r.host.norms), r.n_rows};
  TRY_VOID(store.sync_ring(r.ring, RingMode::BlocksOnly, new_shape, 0));
  store.add_block(std::move(b), new_shape);
  return {};
}

void drop_blocks_when_ring_live_v3(RotorStore<RotorBlocks>& store) { store.drop_blocks_when_ring_live(); }
void drop_blocks_when_ring_live_iso_v3(QuantIsoV3& store) { store.drop_blocks_when_ring_live(); }
void drop_blocks_when_ring_live_iso_v4(QuantIsoV4& store) { store.drop_blocks_when_ring_live(); }

}  // namespace tessel::kv_quant
