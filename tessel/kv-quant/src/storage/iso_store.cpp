/*
 * Stores iso-coded tokens as a list of host blocks, whether the host or the device encoded them.
 * Both append paths turn heads-first input into sequence-major order, encode it and hand one block
 * to push_block. Decoding walks the blocks in order, checks the number of values against shape_
 * and turns the result back to heads first. complete_blocks before an append and synced_blocks
 * before a decode bring the block list up to date with the base class's state, so neither call may
 * be skipped.
 */
#include "tessel/kv-quant/iso_store.h"

#include <limits>
#include <string>

#include "store_chunk.h"
#include "tessel/kv-quant/isoquant.h"
#include "tessel/kv-quant/isoquant_gpu.h"
#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/seq_layout.h"
#include "tessel/kv-quant/turboquant.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;
using mlx::Dtype;

namespace {

std::string num(int64_t v) { return std::to_string(v); }

// Multiplied in 64 bits. A zero dimension gives 0, and an empty shape gives 1.
int64_t product(std::span<const int32_t> shape) {
  int64_t p = 1;
  for (int32_t d : shape) p *= d;
  return p;
}

}  // namespace

IsoStore::IsoStore(const Texts& texts, const Shape4& shape, uint8_t bits, int32_t max_seq)
    : RingStore(texts.name, shape, bits, max_seq), texts_(texts) {}

// The constructors of the four stores differ in their message texts and bit width; encoding and
// decoding are shared in IsoStore.
QuantIsoK3::QuantIsoK3(const Shape4& shape, int32_t max_seq)
    : IsoStore({"QuantIsoK3", "iso_k3", "ISO_K3_GROUP_SIZE"}, shape, 3, max_seq) {}
QuantIsoK4::QuantIsoK4(const Shape4& shape, int32_t max_seq)
    : IsoStore({"QuantIsoK4", "iso_k4", "ISO_K4_GROUP_SIZE"}, shape, 4, max_seq) {}
QuantIsoV3::QuantIsoV3(const Shape4& shape, int32_t max_seq)
    : IsoStore({"QuantIsoV3", "iso3", "ISO3_GROUP_SIZE"}, shape, 3, max_seq) {}
QuantIsoV4::QuantIsoV4(const Shape4& shape, int32_t max_seq)
    : IsoStore({"QuantIsoV4", "iso4", "ISO4_GROUP_SIZE"}, shape, 4, max_seq) {}

// Routes a chunk to the device encoder when the caller asks for it and an array is there,
// otherwise to the host encoder. A new token limit is recorded before the empty-chunk return, so a
// chunk without tokens can still change it.
Result<void> IsoStore::append(const StoreChunk& chunk, bool use_gpu, std::optional<int32_t> max_tokens) {
  TRY_VOID(check_chunk(name_, shape_, chunk));
  if (max_tokens) max_seq_ = *max_tokens;
  if (chunk.shape[2] == 0) return {};
  if (use_gpu && chunk.array != nullptr) return append_gpu(*chunk.array, chunk.shape);
  // Declared outside the branch because host may point into it until the append below is done.
  std::vector<float> converted;
  std::span<const float> host = chunk.host;
  // Host values win when the chunk carries both forms; the array is converted just when they are
  // missing.
  if (host.empty() && chunk.array != nullptr) {
    converted = TRY(array_to_f32_vec(*chunk.array, Device::Cpu));
    host = converted;
  }
  return append(host, chunk.shape);
}

Result<void> IsoStore::append(std::span<const float> data, std::span<const int32_t> new_shape) {
  if (new_shape.size() != 4)
    return common::fail(Error::mlx(std::string(name_) + "::append: expected 4D new_shape, got " + shape_list(new_shape)));
  // Tested before the product, where two negative dimensions would cancel out: {-1, -2, 3, 4} also
  // multiplies to 24.
  for (int32_t d : new_shape)
    if (d < 0) return common::fail(Error::quant(std::string(name_) + "::append: negative dimension in " + shape_list(new_shape)));
  if (static_cast<int64_t>(data.size()) != product(new_shape))
    return common::fail(Error::quant(std::string(name_) + "::append: data holds " + num(data.size()) +
                                     " values, the shape " + shape_list(new_shape) + " needs " + num(product(new_shape))));
  // Blocks are decoded in stored order, so tokens held earlier must be in the list before this
  // block is pushed behind them.
  TRY_VOID(complete_blocks());
  const auto [b, h, s, d] = std::array{new_shape[0], new_shape[1], new_shape[2], new_shape[3]};
  // After this step all heads of one token lie together, so blocks of one sequence can be joined
  // end to end. Each run of d values is one vector for the encoder.
  const std::vector<float> rows = transpose_heads_seq(data, b, h, s, d);
  auto encoded = iso_encode_fast(rows, static_cast<size_t>(d), bits_);
  if (!encoded.ok())
    return common::fail(Error::mlx(std::string(texts_.codec) + " encode: " + std::string(encoded.error().text())));
  // The block counts vectors, not sequence positions: 1 sequence, 8 heads and 3 tokens make 24,
  // while push_block below receives 3.
  IsoBlocks block{std::move(encoded->codes_packed), std::move(encoded->scales), std::move(encoded->quaternions),
                  std::move(encoded->norms), static_cast<size_t>(int64_t{b} * h * s)};
  // A store created without dimensions takes them from its first chunk. The length starts at 0
  // because push_block is given the new tokens separately.
  if (shape_[0] == 0) shape_ = {b, h, 0, d};
  push_block(std::move(block), s);
  return {};
}

// Encodes on the device but reads the codes back, so the result is an ordinary host block like
// those of the host path.
Result<void> IsoStore::append_gpu(const Array& x, std::span<const int32_t> new_shape) {
  const std::string name = name_;
  if (new_shape.size() != 4)
    return common::fail(Error::mlx(name + "::append_gpu: expected 4D new_shape, got " + shape_list(new_shape)));
  const int32_t d = new_shape[3];
  if (d <= 0 || d % kIsoGroupSize != 0)
    return common::fail(Error::quant(name + "::append_gpu: head_dim=" + num(d) + " must be a positive multiple of " +
                                     (bits_ == 4 ? "ISO4_GROUP_SIZE" : "ISO3_GROUP_SIZE") + "=4"));
  // Three int32 factors can exceed 64 bits, hence the checked multiplications. Negative values are
  // refused first, as the unsigned cast would turn them into huge counts.
  uint64_t n_total = 0;
  if (new_shape[0] < 0 || new_shape[1] < 0 || new_shape[2] < 0 ||
      __builtin_mul_overflow(static_cast<uint64_t>(new_shape[0]), static_cast<uint64_t>(new_shape[1]), &n_total) ||
      __builtin_mul_overflow(n_total, static_cast<uint64_t>(new_shape[2]), &n_total))
    return common::fail(Error::quant(name + "::append_gpu: n_tokens_total overflow"));
  if (n_total == 0) return {};
  TRY_VOID(complete_blocks());
  // A transpose may merely change strides; contiguous lays the values out in sequence-major order
  // in memory for the encoder.
  const Array t = TRY(TRY(x.transpose({0, 2, 1, 3}, Device::Gpu)).contiguous());
  const IsoGpuCodes encoded =
      bits_ == 4 ? TRY(iso_quantize_v4_gpu(t, static_cast<size_t>(d))) : TRY(iso_quantize_v3_gpu(t, static_cast<size_t>(d)));
  // Groups in one vector: a head dimension of 128 gives 32.
  const size_t groups = static_cast<size_t>(d / kIsoGroupSize);
  IsoEncoded host = bits_ == 4 ? TRY(iso4_gpu_outputs_to_cpu(encoded.codes, encoded.scales, encoded.norms, n_total, groups))
                               : TRY(iso3_gpu_outputs_to_cpu(encoded.codes, encoded.scales, encoded.norms, n_total, groups));
  IsoBlocks block{std::move(host.codes_packed), std::move(host.scales), std::move(host.quaternions),
                  std::move(host.norms), n_total};
  if (shape_[0] == 0) shape_ = {new_shape[0], new_shape[1], 0, d};
  // The ring does not hold these rows; a live ring left behind would claim positions it never
  // got, so it goes, as on a CPU append, and the next device step re-seeds it.
  push_block(std::move(block), new_shape[2]);
  return {};
}

// Decodes all blocks on the host and returns heads-first values. A store without blocks returns an
// empty vector before the count is compared with the shape.
Result<std::vector<float>> IsoStore::dequant() const {
  const int64_t expected = product(shape_);
  const SyncedBlocks<IsoBlocks> synced = TRY(synced_blocks());
  if (synced.get().empty()) return std::vector<float>();
  std::vector<float> values;
  values.reserve(static_cast<size_t>(std::max<int64_t>(expected, 0)));
  for (const IsoBlocks& b : synced.get()) {
    // There is one norm per vector, so the number of norms tells the decoder how many vectors the
    // block holds.
    auto part = iso_decode_fast(b.codes_packed, b.scales, b.quaternions, b.norms, b.norms.size(),
                                static_cast<size_t>(std::max(shape_[3], 0)), bits_);
    if (!part.ok())
      return common::fail(Error::mlx(std::string(texts_.codec) + " decode: " + std::string(part.error().text())));
    values.insert(values.end(), part->begin(), part->end());
  }
  if (static_cast<int64_t>(values.size()) != expected)
    return common::fail(Error::mlx(std::string(name_) + "::dequant: decoded " + num(values.size()) + " elems but shape " +
                                   shape_list(shape_) + " implies " + num(expected) +
                                   " \xE2\x80\x94 refusing to zero-pad / truncate"));
  // The token count is passed before the head count because the decoded values are still
  // sequence-major.
  return transpose_seq_heads(values, shape_[0], shape_[2], shape_[1], shape_[3]);
}

// Joins the blocks into flat host arrays, uploads them and decodes everything in one kernel call.
// The result is a contiguous, heads-first F32 array.
Result<Array> IsoStore::dequant_gpu() const {
  const std::string name = name_;
  const int32_t d = shape_[3];
  if (d <= 0 || d % kIsoGroupSize != 0)
    return common::fail(Error::quant(name + "::dequant_gpu: head_dim=" + num(d) + " must be a positive multiple of " +
                                     texts_.gpu_group_name + "=4"));
  // dequantize_choice keeps other widths away from here by decoding them on the host.
  if (bits_ != 3)
    return common::fail(Error::quant(name + "::dequant_gpu: only the 3-bit iso codes have a decode kernel"));
  const SyncedBlocks<IsoBlocks> synced = TRY(synced_blocks());
  const int64_t groups = d / kIsoGroupSize;
  int64_t total_groups = 0;
  std::vector<uint32_t> codes;
  std::vector<float> scales, norms;
  for (const IsoBlocks& b : synced.get()) {
    int64_t block_groups = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(b.n_tokens), groups, &block_groups))
      return common::fail(Error::quant("dequant_gpu: blk.n_tokens * n_groups overflow"));
    if (__builtin_add_overflow(total_groups, block_groups, &total_groups))
      return common::fail(Error::quant("dequant_gpu: total_groups overflow"));
    codes.insert(codes.end(), b.codes_packed.begin(), b.codes_packed.end());
    scales.insert(scales.end(), b.scales.begin(), b.scales.end());
    // The kernel is given a norm per group while blocks store one per vector, so each is repeated:
    // 32 times for a head dimension of 128.
    for (float n : b.norms) norms.insert(norms.end(), static_cast<size_t>(groups), n);
  }
  if (total_groups >= (int64_t{1} << 62))
    return common::fail(Error::quant(std::string("dequant_gpu: total_groups * ") + texts_.gpu_group_name + " overflow"));
  const int64_t declared = product(shape_);
  // Compares decoded values with the shape. For {1, 8, 3, 128}, 24 vectors of 32 groups give 768
  // groups, and 4 * 768 = 3072 equals the product of the shape.
  if (4 * total_groups != declared)
    return common::fail(Error::quant("dequant_gpu: actual_total=" + num(4 * total_groups) +
                                     " (blocks\xC3\x97groups\xC3\x97group_size) != declared_total=" + num(declared) +
                                     " (prod(shape)=" + shape_list(shape_) + "); refusing to silently truncate/pad"));
  // Reached with some dimension at zero, so this is an empty array of the right shape, returned
  // without an upload or a kernel call.
  if (total_groups == 0) return mlx::ops::arith::zeros({shape_[0], shape_[1], shape_[2], shape_[3]}, Dtype::F32, Device::Gpu);
  // The factor 4 is the element size in bytes, so this fits uint32_t and float vectors alone.
  const auto upload = [](const auto& v, Dtype dtype) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4);
    return Array::from_bytes(bytes, {static_cast<int32_t>(v.size())}, dtype);
  };
  const Array c = TRY(upload(codes, Dtype::U32)), s = TRY(upload(scales, Dtype::F32)), n = TRY(upload(norms, Dtype::F32));
  const Array flat_out = TRY(iso_dequantize_v3_gpu(c, s, n, static_cast<size_t>(d)));
  // The kernel's output is flat and in block order, so tokens come before heads here and the
  // transpose swaps them back.
  const Array seq = TRY(flat_out.reshape({shape_[0], shape_[2], shape_[1], d}, Device::Gpu));
  return TRY(seq.transpose({0, 2, 1, 3}, Device::Gpu)).contiguous();
}

// 3-bit codes can be decoded on the device. Everything else is decoded on the host, and
// decoded_values then delivers it in the requested place and type.
Result<Decoded> IsoStore::dequantize_choice(bool use_gpu, Dtype out_dtype) const {
  if (use_gpu && bits_ == 3) {
    Decoded out;
    Array a = TRY(dequant_gpu());
    if (out_dtype != Dtype::F32) a = TRY(a.astype(out_dtype, Device::Gpu));
    out.array = std::move(a);
    return out;
  }
  return decoded_values(TRY(dequant()), shape_, use_gpu, out_dtype);
}

Result<std::unique_ptr<CodecStore>> QuantIsoK3::try_deep_clone() const { return clone_as<QuantIsoK3>(); }
Result<std::unique_ptr<CodecStore>> QuantIsoK4::try_deep_clone() const { return clone_as<QuantIsoK4>(); }
Result<std::unique_ptr<CodecStore>> QuantIsoV3::try_deep_clone() const { return clone_as<QuantIsoV3>(); }
Result<std::unique_ptr<CodecStore>> QuantIsoV4::try_deep_clone() const { return clone_as<QuantIsoV4>(); }

}  // namespace tessel::kv_quant
