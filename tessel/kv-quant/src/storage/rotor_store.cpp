/*
 * Stores keys and values coded with a table of rotors at 3 or 4 bits, where keys may also carry a
 * residual. An append encodes its chunk on the kernel or the CPU, and either way ends with one
 * more host block, which drops the ring. Decoding runs block by block over the same rotor table,
 * corrects keys by their residual and turns the rows back to head-major order. The table is made
 * on the first append and must not change after that, because the codes of all blocks depend on
 * it.
 */
#include "tessel/kv-quant/rotor_store.h"

#include <string>
#include <type_traits>

#include "store_chunk.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/kv-quant/clifford.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/rotorquant.h"
#include "tessel/kv-quant/rotorquant_gpu.h"
#include "tessel/kv-quant/seq_layout.h"
#include "tessel/kv-quant/turboquant.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

// Used with if constexpr, so code that touches the residual fields is not compiled for value
// blocks, which lack them.
template <class Block>
constexpr bool is_keys() {
  return std::is_same_v<Block, RotorKBlocks>;
}

std::string num(int64_t v) { return std::to_string(v); }

int64_t product(std::span<const int32_t> shape) {
  int64_t p = 1;
  for (int32_t d : shape) p *= d;
  return p;
}

// Fills the fields that both block types share. Residual fields of a key block stay empty here,
// and append sets them afterwards.
template <class Block>
Block block_of(RotorEncoded codes, size_t rows) {
  Block b;
  b.codes_packed = std::move(codes.codes_packed);
  b.scales = std::move(codes.scales);
  b.norms = std::move(codes.norms);
  b.n_rows = rows;
  return b;
}

}  // namespace

template <class Block>
RotorStore<Block>::RotorStore(const char* name, const char* codec, const Shape4& shape, uint8_t bits,
                              uint32_t layer_seed, int32_t max_seq)
    : RingStore<Block>(name, shape, bits, max_seq), codec_(codec), seed_a_(layer_seed) {}

// The four concrete stores differ in name, bit width and the codec label used in error texts; the
// block type comes from the base class.
QuantRotorK3::QuantRotorK3(const Shape4& shape, uint32_t layer_seed, int32_t max_seq)
    : RotorStore("QuantRotorK3", "rotor3_k", shape, 3, layer_seed, max_seq) {}
QuantRotorK4::QuantRotorK4(const Shape4& shape, uint32_t layer_seed, int32_t max_seq)
    : RotorStore("QuantRotorK4", "rotor4_k", shape, 4, layer_seed, max_seq) {}
QuantRotorV3::QuantRotorV3(const Shape4& shape, uint32_t layer_seed, int32_t max_seq)
    : RotorStore("QuantRotorV3", "rotor3", shape, 3, layer_seed, max_seq) {}
QuantRotorV4::QuantRotorV4(const Shape4& shape, uint32_t layer_seed, int32_t max_seq)
    : RotorStore("QuantRotorV4", "rotor4", shape, 4, layer_seed, max_seq) {}

// The first positive head dimension decides the number of groups, and later calls return at once.
// With a dimension of zero nothing is made, and a later call can still build the table.
template <class Block>
void RotorStore<Block>::ensure_tables(int32_t head_dim) {
  if (!rotors_.empty() || head_dim <= 0) return;
  rotors_ = make_rotor_table(seed_a_, seed_b_, rotor_n_groups(static_cast<size_t>(head_dim)));
  // The projection is made with the table or never: a store keeps the residual choice it
  // started with.
  if constexpr (is_keys<Block>())
    if (kernel_switches::current().rotor_qjl) qjl_s_ = make_qjl_projection(static_cast<size_t>(head_dim));
}

// A given max_tokens replaces the stored limit even if the chunk is empty. An empty chunk adds no
// block and makes no tables.
template <class Block>
Result<void> RotorStore<Block>::append(const StoreChunk& chunk, bool use_gpu, std::optional<int32_t> max_tokens) {
  TRY_VOID(check_chunk(this->name_, this->shape_, chunk));
  if (max_tokens) this->max_seq_ = *max_tokens;
  if (chunk.shape[2] == 0) return {};
  const int32_t d = chunk.shape[3];
  ensure_tables(d);
  // The residual has no kernel: keys carrying it always encode on the CPU.
  if (use_gpu && chunk.array != nullptr && !qjl_s_) {
    // Runs before the encoding so that a failed readback ends the append with no new block pushed;
    // push_block would drop the ring and any rows held only there.
    TRY_VOID(this->complete_blocks());
    const Array rows = TRY(chunk_array_seq_major(this->name_, chunk));
    const Array table = TRY(rotor_table_to_array(rotors_));
    const RotorGpuCodes encoded = TRY(rotor_quantize_gpu_impl(rows, table, static_cast<size_t>(d), this->bits_));
    const size_t n_rows = static_cast<size_t>(shape_rows(chunk.shape));
    // The kernel's results are copied to the host, so both paths leave the same kind of block
    // behind.
    RotorEncoded host =
        TRY(rotor_gpu_outputs_to_cpu(encoded.codes, encoded.scales, encoded.norms, n_rows, rotor_n_groups(d)));
    this->push_block(block_of<Block>(std::move(host), n_rows), chunk.shape[2]);
    return {};
  }
  std::vector<float> converted;
  std::span<const float> host = chunk.host;
  // Host values are used if the chunk has them, and the array is converted only otherwise.
  // converted is declared outside this branch because the span must stay valid until the call
  // below.
  if (host.empty() && chunk.array != nullptr) {
    converted = TRY(array_to_f32_vec(*chunk.array, Device::Cpu));
    host = converted;
  }
  return append(host, chunk.shape);
}

// Encodes head-major host values on the CPU into one new block. Validation and encoding both come
// before push_block, so an error leaves the token count unchanged.
template <class Block>
Result<void> RotorStore<Block>::append(std::span<const float> data, std::span<const int32_t> new_shape) {
  const std::string name = this->name_;
  if (new_shape.size() != 4)
    return common::fail(Error::mlx(name + "::append: expected 4D new_shape, got " + shape_list(new_shape)));
  // Each dimension is tested on its own because two negative ones multiply to a positive product
  // and could pass the length test that follows.
  for (int32_t d : new_shape)
    if (d < 0) return common::fail(Error::quant(name + "::append: negative dimension in " + shape_list(new_shape)));
  if (static_cast<int64_t>(data.size()) != product(new_shape))
    return common::fail(Error::quant(name + "::append: data holds " + num(data.size()) + " values, the shape " +
                                     shape_list(new_shape) + " needs " + num(product(new_shape))));
  TRY_VOID(this->complete_blocks());
  const auto [b, h, s, d] = std::array{new_shape[0], new_shape[1], new_shape[2], new_shape[3]};
  ensure_tables(d);
  // Puts the rows of one token next to each other, the order that truncate_to and the ring offsets
  // count on for a single sequence.
  const std::vector<float> rows = transpose_heads_seq(data, b, h, s, d);
  // A chunk of 1 sequence, 8 heads and 12 tokens has 96 rows. Widening the first factor keeps the
  // whole product in 64 bits.
  const size_t n_rows = static_cast<size_t>(int64_t{b} * h * s);
  Block block;
  if constexpr (is_keys<Block>()) {
    std::optional<std::span<const float>> projection;
    if (qjl_s_) projection = std::span<const float>(*qjl_s_);
    auto encoded = rotor_k_encode_inner(rows, rotors_, static_cast<size_t>(d), projection, this->bits_);
    if (!encoded.ok())
      return common::fail(Error::mlx(std::string(codec_) + " encode: " + std::string(encoded.error().text())));
    block = block_of<Block>(std::move(encoded->codes), n_rows);
    block.qjl_codes = std::move(encoded->qjl_codes);
    block.qjl_norms = std::move(encoded->qjl_norms);
  } else {
    auto encoded = rotor_encode(rows, rotors_, static_cast<size_t>(d), this->bits_);
    if (!encoded.ok())
      return common::fail(Error::mlx(std::string(codec_) + " encode: " + std::string(encoded.error().text())));
    block = block_of<Block>(std::move(encoded).value(), n_rows);
  }
  // A store created with a zero batch takes its dimensions from the first chunk. The token count
  // is set to zero because push_block adds s itself.
  if (this->shape_[0] == 0) this->shape_ = {b, h, 0, d};
  this->push_block(std::move(block), s);
  return {};
}

// Decodes all blocks on the host into one head-major vector, with rows missing from the blocks
// fetched from the ring by synced_blocks.
template <class Block>
Result<std::vector<float>> RotorStore<Block>::dequant() const {
  const std::string name = this->name_;
  const Shape4& shape = this->shape_;
  const int64_t total = product(shape);
  const SyncedBlocks<Block> synced = TRY(this->synced_blocks());
  if (synced.get().empty()) return std::vector<float>(static_cast<size_t>(std::max<int64_t>(total, 0)), 0.0f);
  if (rotors_.empty())
    return common::fail(Error::mlx(name + "::dequant: rotor table is empty but blocks were appended"));
  const size_t d = static_cast<size_t>(std::max(shape[3], 0));
  std::vector<float> values;
  values.reserve(static_cast<size_t>(std::max<int64_t>(total, 0)));
  for (const Block& b : synced.get()) {
    auto part = rotor_decode(b.codes_packed, b.scales, b.norms, rotors_, d, this->bits_);
    if (!part.ok())
      return common::fail(Error::mlx(std::string(codec_) + " decode: " + std::string(part.error().text())));
    if constexpr (is_keys<Block>()) {
      std::optional<std::span<const float>> projection;
      if (qjl_s_) projection = std::span<const float>(*qjl_s_);
      // Corrected block by block, since the residual codes and norms belong to the rows of just
      // this block.
      TRY_VOID(apply_qjl_correction(*part, d, b.qjl_codes, b.qjl_norms, projection));
    }
    values.insert(values.end(), part->begin(), part->end());
  }
  if (static_cast<int64_t>(values.size()) != total)
    return common::fail(Error::mlx(name + "::dequant: decoded " + num(values.size()) + " elems but shape " +
                                   shape_list(shape) + " implies " + num(total) +
                                   " \xE2\x80\x94 refusing to zero-pad / truncate"));
  // The decoded rows have the sequence dimension before the heads, so shape[2] is passed ahead of
  // shape[1].
  return transpose_seq_heads(values, shape[0], shape[2], shape[1], shape[3]);
}

// The values are decoded on the host in either case; use_gpu only decides whether they are
// returned as an array of out_dtype.
template <class Block>
Result<Decoded> RotorStore<Block>::dequantize_choice(bool use_gpu, Dtype out_dtype) const {
  return decoded_values(TRY(dequant()), this->shape_, use_gpu, out_dtype);
}

// Counts the rotor table and, if there is one, the projection at four bytes per element.
template <class Block>
uint64_t RotorStore<Block>::extra_bytes() const {
  return 4 * (rotors_.size() + (qjl_s_ ? qjl_s_->size() : 0));
}

// The table and the projection are copied, not made again, so the copy decodes the same codes
// alike and keeps the residual choice even if the kernel switch has changed since.
template <class Block>
Result<void> RotorStore<Block>::copy_rotor_state(RotorStore& copy) const {
  TRY_VOID(this->copy_into(copy));
  copy.rotors_ = rotors_;
  copy.qjl_s_ = qjl_s_;
  copy.seed_a_ = seed_a_;
  copy.seed_b_ = seed_b_;
  return {};
}

template class RotorStore<RotorKBlocks>;
template class RotorStore<RotorBlocks>;

Result<std::unique_ptr<CodecStore>> QuantRotorK3::try_deep_clone() const { return clone_as<QuantRotorK3>(); }
Result<std::unique_ptr<CodecStore>> QuantRotorK4::try_deep_clone() const { return clone_as<QuantRotorK4>(); }
Result<std::unique_ptr<CodecStore>> QuantRotorV3::try_deep_clone() const { return clone_as<QuantRotorV3>(); }
Result<std::unique_ptr<CodecStore>> QuantRotorV4::try_deep_clone() const { return clone_as<QuantRotorV4>(); }

}  // namespace tessel::kv_quant
