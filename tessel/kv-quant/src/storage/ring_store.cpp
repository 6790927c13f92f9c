// The block and ring bookkeeping the iso and rotor stores share.

#include "tessel/kv-quant/ring_store.h"

#include <algorithm>
#include <string>

#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/iso_store.h"
#include "tessel/kv-quant/rotor_store.h"
#include "tessel/kv-quant/rotorquant.h"
#include "tessel/kv-quant/turboquant.h"

namespace tessel::kv_quant {
namespace {

std::string num(int64_t v) { return std::to_string(v); }

struct SyncTexts {
  const char* fn;       // "synced_iso_v_blocks"
  const char* subject;  // "iso V store"
};

// Blocks count rows, one per sequence, head and token, and this holds for the iso field n_tokens
// as well. The sums below are therefore compared with shape_rows and not with shape[2] alone.
size_t rows_of(const IsoBlocks& b) { return b.n_tokens; }
size_t rows_of(const RotorBlocks& b) { return b.n_rows; }
size_t rows_of(const RotorKBlocks& b) { return b.n_rows; }

// The last branch takes any block type that is not named above it, so a further type would need
// its own branch to get its own texts.
template <class Block>
SyncTexts sync_texts() {
  if constexpr (std::is_same_v<Block, IsoBlocks>) return {"synced_iso_v_blocks", "iso V store"};
  else if constexpr (std::is_same_v<Block, RotorKBlocks>) return {"synced_rotor_k_blocks", "rotor K store"};
  else return {"synced_rotor_v_blocks", "rotor V store"};
}

template <class Block>
int64_t groups_for(int32_t head_dim) {
  // A negative dimension counts as zero, since converting it to size_t would turn it into a huge
  // number.
  const int64_t d = std::max(head_dim, 0);
  if constexpr (std::is_same_v<Block, IsoBlocks>) return d / kIsoGroupSize;
  else return static_cast<int64_t>(rotor_n_groups(static_cast<size_t>(d)));
}

// Keeps the first `rows` rows of a block.
void cut(IsoBlocks& b, size_t rows, size_t groups) {
  // The caller must pass no more rows than the block holds, because resize would otherwise pad it
  // with zeros. Keeping 5 rows of 16 groups leaves 80 codes, 80 scales, 320 quaternion values and
  // 5 norms.
  b.codes_packed.resize(rows * groups);
  b.scales.resize(rows * groups);
  b.quaternions.resize(4 * rows * groups);
  b.norms.resize(rows);
  b.n_tokens = rows;
}

void cut(RotorBlocks& b, size_t rows, size_t groups) {
  b.codes_packed.resize(rows * groups);
  b.scales.resize(rows * groups);
  b.norms.resize(rows);
  b.n_rows = rows;
}

void cut(RotorKBlocks& b, size_t rows, size_t groups) {
  if (!b.qjl_norms.empty()) b.qjl_norms.resize(rows);
  // The number of residual codes per row is worked out from the current size, so this has to run
  // before n_rows is overwritten. A block of 10 rows with 320 codes has 32 per row, and cutting it
  // to 4 rows leaves 128. A block without a residual stays at zero.
  if (b.n_rows > 0) b.qjl_codes.resize(b.qjl_codes.size() / b.n_rows * rows);
  b.codes_packed.resize(rows * groups);
  b.scales.resize(rows * groups);
  b.norms.resize(rows);
  b.n_rows = rows;
}

uint64_t bytes_of(const IsoBlocks& b) {
  return 4 * (b.codes_packed.size() + b.scales.size() + b.quaternions.size() + b.norms.size());
}
uint64_t bytes_of(const RotorBlocks& b) { return 4 * (b.codes_packed.size() + b.scales.size() + b.norms.size()); }
uint64_t bytes_of(const RotorKBlocks& b) {
  // Residual codes are counted as one byte each, the other elements as four.
  return 4 * (b.codes_packed.size() + b.scales.size() + b.norms.size() + b.qjl_norms.size()) + b.qjl_codes.size();
}

// Turns a ring readback into a single block of n rows. The ring stores no quaternions, so iso
// blocks get the fixed one repeated, four values for each code. Residual fields of key blocks stay
// empty, as the ring has none to give.
template <class Block>
Block rebuilt(QuantKGpuRing::HostRows rows, size_t n) {
  Block b;
  b.codes_packed = std::move(rows.codes);
  b.scales = std::move(rows.scales);
  b.norms = std::move(rows.norms);
  if constexpr (std::is_same_v<Block, IsoBlocks>) {
    b.quaternions.resize(4 * b.codes_packed.size());
    for (size_t i = 0; i < b.quaternions.size(); ++i) b.quaternions[i] = iso_fixed_quat()[i % 4];
    b.n_tokens = n;
  } else {
    b.n_rows = n;
  }
  return b;
}

// Delivers blocks that cover the whole shape. If the host blocks already do, the result only
// points to the given vector, which must then outlive it; otherwise everything is read back from
// the ring into one owned block. With 80 rows held and 96 needed, the owned block has all 96 rows,
// not just the missing 16.
template <class Block>
Result<SyncedBlocks<Block>> sync_with_ring(const std::vector<Block>& blocks, std::span<const int32_t> shape,
                                           const QuantKGpuRing& ring) {
  const SyncTexts t = sync_texts<Block>();
  if (shape.size() != 4)
    return common::fail(Error::quant(std::string(t.fn) + ": malformed shape " + shape_list(shape)));
  const int64_t needed = shape_rows(shape);
  int64_t held = 0;
  for (const Block& b : blocks) held += static_cast<int64_t>(rows_of(b));
  SyncedBlocks<Block> out;
  // An empty store also ends here, with zero rows held and needed, so callers may receive an empty
  // list of blocks.
  if (held == needed) {
    out.borrowed = &blocks;
    return out;
  }
  if (held > needed)
    return common::fail(Error::quant(std::string(t.subject) + ": CPU blocks hold " + num(held) +
                                     " tokens but shape[2] implies " + num(needed) +
                                     " \xE2\x80\x94 blocks over-run the accumulated shape (internal invariant)"));
  std::optional<QuantKGpuRing::HostRows> rows = TRY(ring.packed_view_cpu(shape[2]));
  if (!rows)
    return common::fail(Error::quant(std::string(t.subject) + ": CPU blocks cover " + num(held) +
                                     " tokens but shape[2] needs " + num(needed) +
                                     " and the GPU ring is absent \xE2\x80\x94 refusing to zero-pad the decode tail"));
  const int64_t groups = groups_for<Block>(shape[3]);
  // For a shape of 1, 8, 12 and 16 groups per row, 96 rows are needed, hence 1536 codes, 1536
  // scales and 96 norms. The check precedes the move because the decoder is later told this row
  // count.
  if (static_cast<int64_t>(rows->codes.size()) != needed * groups ||
      static_cast<int64_t>(rows->scales.size()) != needed * groups ||
      static_cast<int64_t>(rows->norms.size()) != needed)
    return common::fail(Error::quant(std::string(t.subject) + ": ring readback size mismatch (codes " +
                                     num(rows->codes.size()) + " scales " + num(rows->scales.size()) + " norms " +
                                     num(rows->norms.size()) + ", want codes/scales " + num(needed * groups) +
                                     " norms " + num(needed) + ") \xE2\x80\x94 cannot rebuild blocks"));
  out.owned.push_back(rebuilt<Block>(std::move(*rows), static_cast<size_t>(needed)));
  return out;
}

}  // namespace

// A first dimension of zero marks a shape that has not been set: the first call takes over
// new_shape, later calls only add its tokens. Thus 1, 8, 10, 64 followed by 1, 8, 2, 64 becomes 1,
// 8, 12, 64. A shape without four dimensions is ignored.
void bump_rotor_k_shape(Shape4& shape, std::span<const int32_t> new_shape) {
  if (new_shape.size() != 4) return;
  if (shape[0] != 0) shape[2] += new_shape[2];
  else shape = {new_shape[0], new_shape[1], new_shape[2], new_shape[3]};
}

// Multiplies the first three dimensions and leaves out the last, so 1, 8, 12, 64 gives 96.
// Negative dimensions count as zero, and missing ones as one.
int64_t shape_rows(std::span<const int32_t> shape) {
  int64_t rows = 1;
  for (size_t i = 0; i < 3 && i < shape.size(); ++i) rows *= std::max<int64_t>(shape[i], 0);
  return rows;
}

// The host form stays float and ignores dtype. For the array form the values are loaded as F32
// first, matching their bytes, and converted afterwards if another type is wanted.
Result<Decoded> decoded_values(std::vector<float> values, const Shape4& shape, bool as_array, mlx::Dtype dtype) {
  Decoded out;
  if (!as_array) {
    out.host = std::move(values);
    return out;
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(float));
  mlx::Array a = TRY(mlx::Array::from_bytes(bytes, {shape[0], shape[1], shape[2], shape[3]}, mlx::Dtype::F32));
  if (dtype != mlx::Dtype::F32) a = TRY(a.astype(dtype, mlx::Device::Gpu));
  out.array = std::move(a);
  return out;
}

// sync_with_ring is local to this source file, so this and the next two functions make it callable
// from elsewhere for each block type.
Result<SyncedBlocks<IsoBlocks>> synced_iso_v_blocks(const std::vector<IsoBlocks>& blocks,
                                                    std::span<const int32_t> shape, const QuantKGpuRing& ring) {
  return sync_with_ring(blocks, shape, ring);
}

Result<SyncedBlocks<RotorKBlocks>> synced_rotor_k_blocks(const std::vector<RotorKBlocks>& blocks,
                                                         std::span<const int32_t> shape, const QuantKGpuRing& ring) {
  return sync_with_ring(blocks, shape, ring);
}

Result<SyncedBlocks<RotorBlocks>> synced_rotor_v_blocks(const std::vector<RotorBlocks>& blocks,
                                                        std::span<const int32_t> shape, const QuantKGpuRing& ring) {
  return sync_with_ring(blocks, shape, ring);
}

// As with the other stores, the token count starts at zero whatever shape[2] says.
template <class Block>
RingStore<Block>::RingStore(const char* name, const Shape4& shape, uint8_t bits, int32_t max_seq)
    : CodecStore({shape[0], shape[1], 0, shape[3]}), name_(name), bits_(bits), max_seq_(max_seq) {}

template <class Block>
int32_t RingStore<Block>::groups_per_row() const {
  return static_cast<int32_t>(groups_for<Block>(shape_[3]));
}

template <class Block>
Result<SyncedBlocks<Block>> RingStore<Block>::synced_blocks() const {
  return sync_with_ring(blocks_, shape_, ring_);
}

// Brings tokens that exist only in the ring into blocks_. It has to run before push_block, which
// drops the ring and would lose them.
template <class Block>
Result<void> RingStore<Block>::complete_blocks() {
  SyncedBlocks<Block> synced = TRY(synced_blocks());
  // In the borrowed case blocks_ is already complete and owned is empty, so assigning it would
  // erase the store.
  if (synced.borrowed == nullptr) blocks_ = std::move(synced.owned);
  return {};
}

// The ring lacks the rows of the new block, so it is dropped rather than left behind the token
// count; seed_ring can build it again from the blocks. new_tokens counts tokens, not rows.
template <class Block>
void RingStore<Block>::push_block(Block block, int32_t new_tokens) {
  blocks_.push_back(std::move(block));
  ring_.drop();
  shape_[2] += new_tokens;
}

// Joins the blocks in order and uploads them as the ring's prefix. Going through synced_blocks
// means that blocks falling short of the token count give an error instead of a ring with a gap. A
// live ring or an empty store needs no work.
template <class Block>
Result<void> RingStore<Block>::seed_ring() {
  if (ring_.live() || shape_[2] == 0) return {};
  const SyncedBlocks<Block> synced = TRY(synced_blocks());
  std::vector<uint32_t> codes;
  std::vector<float> scales, norms;
  for (const Block& b : synced.get()) {
    codes.insert(codes.end(), b.codes_packed.begin(), b.codes_packed.end());
    scales.insert(scales.end(), b.scales.begin(), b.scales.end());
    norms.insert(norms.end(), b.norms.begin(), b.norms.end());
  }
  return ring_.seed_from_cpu(codes, scales, norms, shape_[0] * shape_[1], groups_per_row(), shape_[2], max_seq_);
}

// Mirrors newly encoded rows into the ring without moving the token count. The position comes from
// shape_[2], so this must be called before add_block counts the same tokens.
template <class Block>
Result<void> RingStore<Block>::sync_ring(const RingRows& rows, RingMode mode, std::span<const int32_t> new_shape,
                                         int32_t max_seq) {
  // Ring offsets assume that rows run token after token, which holds only for a single sequence;
  // other batches go on with blocks alone.
  if (new_shape.size() != 4 || new_shape[0] != 1 || mode == RingMode::BlocksOnly) {
    ring_.drop();
    ring_.capacity = 0;
    return {};
  }
  const int32_t prev_seq = std::max(shape_[2], 0);
  const int32_t kv_h = new_shape[1], new_seq = new_shape[2];
  const auto n_groups = static_cast<int32_t>(groups_for<Block>(new_shape[3]));
  if (!ring_.live() && prev_seq > 0) {
    std::vector<uint32_t> codes;
    std::vector<float> scales, norms;
    for (const Block& b : blocks_) {
      codes.insert(codes.end(), b.codes_packed.begin(), b.codes_packed.end());
      scales.insert(scales.end(), b.scales.begin(), b.scales.end());
      norms.insert(norms.end(), b.norms.begin(), b.norms.end());
    }
    // seed_from_cpu compares the joined lengths with prev_seq, so blocks that do not cover the
    // earlier tokens are refused here.
    TRY_VOID(ring_.seed_from_cpu(codes, scales, norms, kv_h, n_groups, prev_seq, max_seq));
  }
  return ring_.append_encoded(rows.codes, rows.scales, rows.norms, kv_h, n_groups, prev_seq, new_seq, max_seq);
}

// Unlike push_block this keeps the ring, as sync_ring is the step that puts the same rows there.
template <class Block>
void RingStore<Block>::add_block(Block block, std::span<const int32_t> new_shape) {
  blocks_.push_back(std::move(block));
  bump_shape(new_shape);
}

// Adds rows to the ring only, so blocks_ falls behind shape_[2] until synced_blocks or
// complete_blocks reads them back. The count moves after the write has succeeded.
template <class Block>
Result<void> RingStore<Block>::append_encoded_rows(const mlx::Array& codes, const mlx::Array& scales,
                                                   const mlx::Array& row_norms, int32_t new_seq) {
  if (!ring_.live()) TRY_VOID(seed_ring());
  TRY_VOID(ring_.append_encoded(codes, scales, row_norms, shape_[0] * shape_[1], groups_per_row(), shape_[2], new_seq,
                                max_seq_));
  shape_[2] += new_seq;
  return {};
}

// Drops tokens from n onwards from the blocks and leaves the ring's buffers alone; the next ring
// append starts at the new count and overwrites the old rows. With one sequence of 8 heads and
// blocks of 80 and 16 rows, n = 11 keeps 88 rows: the first block whole and 8 rows of the second.
template <class Block>
void RingStore<Block>::truncate_to(int32_t n) {
  n = std::clamp(n, 0, std::max(shape_[2], 0));
  const int64_t per_token = std::max<int64_t>(shape_[0], 0) * std::max<int64_t>(shape_[1], 0);
  if (per_token == 0) {
    blocks_.clear();
  } else {
    // With one sequence the rows run token after token, so a block that straddles the cut keeps
    // its rows up to the cut and the store goes on decoding without the ring.
    const int64_t keep = n * per_token;
    int64_t kept = 0;
    size_t i = 0;
    for (; i < blocks_.size(); ++i) {
      const auto rows = static_cast<int64_t>(rows_of(blocks_[i]));
      if (kept + rows > keep) {
        // With several sequences a straddling block cannot be cut by a row count and goes
        // entirely. If keep equals kept, the block lies wholly behind the cut and goes as well.
        if (shape_[0] == 1 && keep > kept) {
          cut(blocks_[i], static_cast<size_t>(keep - kept), static_cast<size_t>(groups_per_row()));
          // Moves past the shortened block so that the resize below retains it.
          ++i;
        }
        break;
      }
      kept += rows;
    }
    blocks_.resize(i);
  }
  shape_[2] = n;
}

// extra_bytes() lets a derived store add what it holds besides blocks and ring, as RotorStore does
// with its tables.
template <class Block>
uint64_t RingStore<Block>::byte_size() const {
  uint64_t total = ring_.byte_size() + extra_bytes();
  for (const Block& b : blocks_) total += bytes_of(b);
  return total;
}

template <class Block>
Result<void> RingStore<Block>::eval_gpu_state() const {
  return ring_.eval();
}

// The copy receives complete host blocks, including rows that were only in the ring, so it can
// decode without a ring. The ring itself is not handed over.
template <class Block>
Result<void> RingStore<Block>::copy_into(RingStore& copy) const {
  copy.blocks_ = TRY(synced_blocks()).take();
  copy.shape_ = shape_;
  copy.max_seq_ = max_seq_;
  return {};
}

// The member bodies are defined in this source file, so each block type used elsewhere has to be
// instantiated here for the program to link.
template class RingStore<IsoBlocks>;
template class RingStore<RotorBlocks>;
template class RingStore<RotorKBlocks>;

}  // namespace tessel::kv_quant
