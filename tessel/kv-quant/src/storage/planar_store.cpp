/*
 * Keeps planar-coded tokens either as host blocks, one per non-empty host append, or as
 * capacity-sized device rows. The first device append uploads the blocks held so far, and each
 * device append then clears them. shape_[2] is the token count shared by both sides: it is the
 * write position of the next append and the number of tokens a decode returns. The caller's
 * use_gpu flag picks the side to read, so it has to match where the tokens were put.
 */
#include "tessel/kv-quant/planar_store.h"

#include <algorithm>
#include <limits>
#include <string>

#include "store_chunk.h"
#include "tessel/kv-quant/planarquant_gpu.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Dtype;

namespace {

// Per group of 32 values: 16 code bytes, 16 scales, 8 rotation bytes.
constexpr int64_t kCodeBytes = 16, kRotationBytes = 8;

// Elements per token, derived from the group sizes above: 16 code bytes are 4 words per 32 values,
// or width / 8. A width of 512 gives 64 code words, 256 scales and 32 rotation words. The order
// codes, scales, rotations must match the arrays and host data passed to place.
std::vector<GpuRows::Field> planar_fields(const Shape4& shape) {
  const int64_t width = row_width(shape);
  return {{Dtype::U32, width / 8, "cpu_codes_words"},
          {Dtype::F32, width / 2, "cpu_scales"},
          {Dtype::U32, width / 16, "cpu_rot_words"}};
}

}  // namespace

// The length starts at 0 whatever shape is given, which is why copy_into has to set shape_ again
// on a clone.
PlanarStore::PlanarStore(const char* name, const Shape4& shape, uint8_t bits)
    : CodecStore({shape[0], shape[1], 0, shape[3]}), name_(name), bits_(bits) {}

QuantPlanarK::QuantPlanarK(const Shape4& shape) : PlanarStore("QuantPlanarK", shape, 4) {}
QuantPlanarV::QuantPlanarV(const Shape4& shape, uint8_t bits) : PlanarStore("QuantPlanarV", shape, bits) {}

Result<void> PlanarStore::append(const StoreChunk& chunk, bool use_gpu, std::optional<int32_t> max_tokens) {
  TRY_VOID(check_chunk(name_, shape_, chunk));
  // With the head dimension a whole number of groups, the row width is one too, and the divisions
  // in planar_fields leave no remainder.
  if (chunk.shape[3] % kPlanarGroupSize != 0) return common::fail(planar::err_d_not_multiple(chunk.shape[3]));
  const int32_t prev = shape_[2];
  const int32_t n = chunk.shape[2];
  if (!use_gpu) {
    const std::vector<float> rows = TRY(chunk_seq_major(name_, chunk));
    if (n > 0) {
      // Tokens sit at index 1 in this order; truncate_to reads a block's token count from the same
      // position.
      const std::array<int32_t, 4> seq_shape = {chunk.shape[0], n, chunk.shape[1], chunk.shape[3]};
      blocks_.push_back(TRY(planar_quantize(rows, bits_, seq_shape)));
    }
  } else {
    const Array rows = TRY(chunk_array_seq_major(name_, chunk));
    PlanarGpuCodes encoded = bits_ == 3 ? TRY(planar_quantize_v3_gpu(rows)) : TRY(planar_quantize_v4_gpu(rows));
    // Kept in a local because placement stores just the character pointer, which must stay valid
    // during place.
    const std::string message = std::string(name_) + " hydrated init: uploaded CPU PlanarBlocks \xE2\x86\x92 GPU";
    // place calls this when the device arrays do not exist yet and prev is above 0. Blocks are
    // joined in append order, as raw bytes per field.
    const GpuRows::Placement placement{name_, message.c_str(), [this] {
                                         GpuRows::HostFields host(3);
                                         for (const PlanarBlocks& b : blocks_) {
                                           host[0].insert(host[0].end(), b.codes.begin(), b.codes.end());
                                           const auto scales = bytes_of(b.scales);
                                           host[1].insert(host[1].end(), scales.begin(), scales.end());
                                           host[2].insert(host[2].end(), b.rotations.begin(), b.rotations.end());
                                         }
                                         return Result<GpuRows::HostFields>(std::move(host));
                                       }};
    std::vector<Array> arrays;
    arrays.push_back(std::move(encoded.codes));
    arrays.push_back(std::move(encoded.scales));
    arrays.push_back(std::move(encoded.rotations));
    // Without a limit from the caller the ceiling is the largest int32.
    TRY_VOID(gpu_.place(planar_fields(shape_), prev, n, std::move(arrays),
                        max_tokens.value_or(std::numeric_limits<int32_t>::max()), placement));
    // The device rows now hold every token (host blocks were uploaded into them): a second copy
    // on the host would only double the store.
    std::vector<PlanarBlocks>().swap(blocks_);
  }
  // Advanced last, so a failed encode or placement leaves the count as it was.
  shape_[2] = prev + n;
  return {};
}

Result<Decoded> PlanarStore::dequantize_choice(bool use_gpu, Dtype out_dtype) const {
  const int32_t tokens = shape_[2];
  const int64_t width = row_width(shape_);
  Decoded out;
  if (use_gpu) {
    // With no device rows the result stays empty, without an error and without a look at the host
    // blocks.
    if (!gpu_.present()) return out;
    // Cuts off the spare capacity and any rows dropped by truncate_to, which remain in the arrays.
    const std::vector<Array> rows = TRY(gpu_.leading(tokens));
    const std::array<int32_t, 4> seq_shape = {shape_[0], tokens, shape_[1], shape_[3]};
    Array decoded = bits_ == 3 ? TRY(planar_dequantize_v3_gpu(rows[0], rows[1], rows[2], seq_shape))
                               : TRY(planar_dequantize_v4_gpu(rows[0], rows[1], rows[2], seq_shape));
    // Converted while still sequence-major, where the conversion reads and writes in order.
    if (out_dtype != Dtype::F32) decoded = TRY(decoded.astype(out_dtype, mlx::Device::Gpu));
    out.array = TRY(array_to_head_major(decoded));
    return out;
  }
  std::vector<float> values;
  values.reserve(static_cast<size_t>(std::max<int64_t>(0, tokens * width)));
  for (const PlanarBlocks& block : blocks_) {
    const std::vector<float> part = TRY(planar_dequantize(block));
    values.insert(values.end(), part.begin(), part.end());
  }
  // The blocks must hold exactly the recorded tokens before the values are rearranged. The width
  // test keeps the error message from dividing by zero.
  if (static_cast<int64_t>(values.size()) != tokens * width)
    return common::fail(token_count_mismatch(name_, width > 0 ? static_cast<int64_t>(values.size()) / width : 0, tokens));
  out.host = to_head_major(values, shape_);
  return out;
}

// Device rows count at full capacity. Scales are 4-byte floats, while codes and rotations are
// already bytes.
uint64_t PlanarStore::byte_size() const {
  uint64_t total = gpu_.bytes();
  for (const PlanarBlocks& b : blocks_) total += b.codes.size() + 4 * b.scales.size() + b.rotations.size();
  return total;
}

// Drops the tokens from n on; n is clamped, so it can never lengthen the store. Device rows are
// not touched: the lower count makes the next append overwrite them from token n.
void PlanarStore::truncate_to(int32_t n) {
  n = std::clamp(n, 0, shape_[2]);
  shape_[2] = n;
  // Blocks run token after token only with one sequence; cutting them at token n lets a later
  // host append follow token n instead of being shadowed by the dropped tokens.
  if (shape_[0] != 1) return;
  const int64_t groups_per_token = row_width(shape_) / kPlanarGroupSize;
  int32_t kept = 0;
  size_t i = 0;
  // With blocks of 5, 3 and 4 tokens and n = 6, the first stays whole, the second is cut to 1
  // token and the third is removed by the resize below. For n = 0 the loop does not run and all
  // blocks go.
  for (; i < blocks_.size() && kept < n; ++i) {
    PlanarBlocks& block = blocks_[i];
    const int32_t tokens = block.original_shape[1];
    if (kept + tokens > n) {
      const int64_t keep = n - kept;
      // All three vectors and the recorded token count must shrink together. One kept token of
      // width 512 is 16 groups: 256 code bytes and 128 rotation bytes.
      block.codes.resize(static_cast<size_t>(keep * groups_per_token * kCodeBytes));
      block.scales.resize(static_cast<size_t>(keep * groups_per_token * kPlanarPairsPerGroup));
      block.rotations.resize(static_cast<size_t>(keep * groups_per_token * kRotationBytes));
      block.original_shape[1] = static_cast<int32_t>(keep);
    }
    kept += block.original_shape[1];
  }
  blocks_.resize(i);
}

Result<void> PlanarStore::eval_gpu_state() const { return gpu_.eval(); }

// Name and bit width are not copied, since the clone's constructor has set them.
Result<void> PlanarStore::copy_into(PlanarStore& copy) const {
  copy.shape_ = shape_;
  copy.blocks_ = blocks_;
  copy.gpu_ = TRY(gpu_.clone());
  return {};
}

Result<std::unique_ptr<CodecStore>> QuantPlanarK::try_deep_clone() const {
  auto copy = std::make_unique<QuantPlanarK>(shape_);
  TRY_VOID(copy_into(*copy));
  return std::unique_ptr<CodecStore>(std::move(copy));
}

// Hands out the packed codes, scales and rotations, cut to the current token count. The optional
// is empty for host use or before the first device append.
Result<std::optional<std::vector<Array>>> QuantPlanarK::gpu_packed_view(bool use_gpu) const {
  if (!use_gpu || !gpu().present()) return std::optional<std::vector<Array>>();
  return std::optional<std::vector<Array>>(TRY(gpu().leading(shape_[2])));
}

Result<std::unique_ptr<CodecStore>> QuantPlanarV::try_deep_clone() const {
  // The bit width is passed on because this class takes it as an argument, unlike QuantPlanarK
  // with its fixed 4.
  auto copy = std::make_unique<QuantPlanarV>(shape_, bits());
  TRY_VOID(copy_into(*copy));
  return std::unique_ptr<CodecStore>(std::move(copy));
}

}  // namespace tessel::kv_quant
