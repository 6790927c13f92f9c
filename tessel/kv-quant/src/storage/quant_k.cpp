/*
 * Stores per-token rows as 8-bit codes plus one float scale per group of codes, growing along the
 * sequence axis. An append encodes either on the host into codes_ and scales_ or into the device
 * rows of gpu_, and once device rows exist later appends go there too. Decoding reads the side
 * that holds the rows and turns the result from sequence-major back to head-major order. Both
 * sides share shape_[2] as the token count, so it has to match what they hold.
 */
#include "tessel/kv-quant/quant_k.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "host_rows.h"
#include "store_chunk.h"
#include "tessel/kv-quant/q8.h"
#include "tessel/mlx/host_bytes.h"

namespace tessel::kv_quant {

using mlx::Array;

namespace {

constexpr const char* kStore = "QuantK";

// Lays out one token in the two device buffers. Codes are packed four to a U32 word, so a width of
// 512 takes 128 words, and a group of 64 adds 8 scales. A group of zero gives zero scales instead
// of a division by zero.
std::vector<GpuRows::Field> q8_fields(const Shape4& shape) {
  const int64_t width = row_width(shape);
  const int32_t group = q8_group_of_row(width, shape[3]);
  return {{mlx::Dtype::U32, width / 4, "cpu_words"}, {mlx::Dtype::F32, group > 0 ? width / group : 0, "cpu_scales"}};
}

// A step of a few rows encoded from the host into the device rows; false when the chunk or the
// rows do not allow it (nothing done).
Result<bool> append_from_host(GpuRows& gpu, const StoreChunk& chunk, int32_t prev, int32_t group,
                              std::optional<int32_t> max_tokens) {
  const std::optional<HeadMajorRows> rows = TRY(host_append_rows(chunk));
  if (!rows) return false;
  // The spans arrive in the order of q8_fields, codes first and scales second. Without a token
  // limit the largest int32 stands in for it.
  return gpu.write_from_host(prev, chunk.shape[2], max_tokens.value_or(std::numeric_limits<int32_t>::max()), kStore,
                             [&](std::span<const std::span<uint8_t>> fields) {
                               return q8_encode_rows(*rows, group, fields[0], fields[1]);
                             });
}

}  // namespace

// The sequence length of the given shape is dropped, so a new store starts at zero tokens. rebuilt
// and try_deep_clone therefore set the count again afterwards.
QuantK::QuantK(const Shape4& shape) : CodecStore({shape[0], shape[1], 0, shape[3]}) {}

// Takes the codes and scales without comparing their lengths to tokens; dequantize_choice makes
// that comparison when it decodes them.
QuantK QuantK::rebuilt(const Shape4& shape, int32_t tokens, std::vector<int8_t> codes, std::vector<float> scales) {
  QuantK store(shape);
  store.shape_[2] = tokens;
  store.codes_ = std::move(codes);
  store.scales_ = std::move(scales);
  return store;
}

// Checks the chunk, picks the host or device path, and moves the token count only at the end, so a
// failed step leaves the count as it was.
Result<void> QuantK::append(const StoreChunk& chunk, bool use_gpu, std::optional<int32_t> max_tokens) {
  TRY_VOID(check_chunk(kStore, shape_, chunk));
  const int32_t size = group();
  // When group() is not positive the check runs against kQ8GroupSize, so it is not handed a zero
  // group.
  TRY_VOID(check_row_width(kStore, chunk.shape, size > 0 ? size : kQ8GroupSize));
  const int32_t prev = shape_[2];
  const int32_t n = chunk.shape[2];
  // Device rows, once there, hold every token (the host and kernel encoders write the same bytes).
  if (gpu_.present() && !use_gpu) {
    if (chunk.array == nullptr)
      return common::fail(Error::quant(std::string(kStore) + "::append: the store's rows are on the kernel path, "
                                       "and a chunk of host values alone cannot go there"));
    // Encoding into codes_ here would split the tokens between two places, while decoding reads
    // only one of them.
    use_gpu = true;
  }
  if (!use_gpu) {
    const std::vector<float> rows = TRY(chunk_seq_major(kStore, chunk));
    TRY_VOID(q8_quantize_append(rows, codes_, scales_, size));
  } else if (!TRY(append_from_host(gpu_, chunk, prev, size, max_tokens))) {
    const Array rows = TRY(chunk_array_seq_major(kStore, chunk));
    auto [codes, scales] = TRY(q8_quantize_gpu(rows, size));
    std::vector<Array> encoded;
    encoded.push_back(std::move(codes));
    encoded.push_back(std::move(scales));
    // When the device rows are first created, the callback supplies the host codes and scales of
    // the tokens already stored. It reads the members through this, so they may be emptied only
    // after place has returned.
    const GpuRows::Placement placement{kStore, "QuantK hydrated init: uploaded CPU codes \xE2\x86\x92 GPU",
                                       [this] { return GpuRows::HostFields{bytes_of(codes_), bytes_of(scales_)}; }};
    TRY_VOID(gpu_.place(q8_fields(shape_), prev, n, std::move(encoded),
                        max_tokens.value_or(std::numeric_limits<int32_t>::max()), placement));
    // The rows took the host codes (a rebuilt store's): keeping them too would hold them twice.
    std::vector<int8_t>().swap(codes_);
    // Swapping with a temporary releases the memory, whereas clear() would keep the capacity.
    std::vector<float>().swap(scales_);
  }
  shape_[2] = prev + n;
  return {};
}

// Asking for the device form while no device rows exist returns a result with neither array nor
// host values set, not an error, even if host codes are present.
Result<Decoded> QuantK::dequantize_choice(bool use_gpu, mlx::Dtype out_dtype) const {
  const int32_t tokens = shape_[2];
  const int64_t width = row_width(shape_);
  Decoded out;
  if (use_gpu) {
    if (!gpu_.present()) return out;
    const std::vector<Array> rows = TRY(gpu_.leading(tokens));
    // The rows are stored as batch, tokens, heads, dimension, which is why tokens precede the head
    // count here.
    const std::vector<int32_t> seq_shape = {shape_[0], tokens, shape_[1], shape_[3]};
    const Array decoded = TRY(q8_dequantize_gpu(rows[0], rows[1], seq_shape, out_dtype, group()));
    out.array = TRY(array_to_head_major(decoded));
    return out;
  }
  const int32_t size = group();
  if (gpu_.present()) {
    // The rows hold every token: decoded on the host from their bytes.
    const std::vector<Array> rows = TRY(gpu_.leading(tokens));
    const std::span<const uint8_t> code_bytes = TRY(mlx::host_bytes(rows[0]));
    const std::span<const uint8_t> scale_bytes = TRY(mlx::host_bytes(rows[1]));
    std::vector<int8_t> codes(code_bytes.size());
    std::vector<float> scales(scale_bytes.size() / sizeof(float));
    std::memcpy(codes.data(), code_bytes.data(), codes.size());
    std::memcpy(scales.data(), scale_bytes.data(), scales.size() * sizeof(float));
    // Both lengths must agree with the token count: 10 tokens of width 512 in groups of 64 need
    // 5120 codes and 80 scales.
    if (static_cast<int64_t>(codes.size()) != tokens * width || scales.size() * size_t(size) != codes.size())
      return common::fail(token_count_mismatch(kStore, width > 0 ? static_cast<int64_t>(codes.size()) / width : 0, tokens));
    out.host = to_head_major(q8_dequantize(codes, scales, size), shape_);
    return out;
  }
  if (static_cast<int64_t>(codes_.size()) != tokens * width || scales_.size() * size_t(size) != codes_.size())
    return common::fail(token_count_mismatch(kStore, width > 0 ? static_cast<int64_t>(codes_.size()) / width : 0, tokens));
  out.host = to_head_major(q8_dequantize(codes_, scales_, size), shape_);
  return out;
}

uint64_t QuantK::byte_size() const { return codes_.size() + 4 * scales_.size() + gpu_.bytes(); }

Result<std::unique_ptr<CodecStore>> QuantK::try_deep_clone() const {
  auto copy = std::make_unique<QuantK>(shape_);
  copy->shape_ = shape_;
  copy->codes_ = codes_;
  copy->scales_ = scales_;
  copy->gpu_ = TRY(gpu_.clone());
  return std::unique_ptr<CodecStore>(std::move(copy));
}

// Device rows are not touched: decoding asks only for the leading shape_[2] tokens, and the next
// append is placed from that position.
void QuantK::truncate_to(int32_t n) {
  n = std::clamp(n, 0, shape_[2]);
  shape_[2] = n;
  // Host codes run token after token only with one sequence.
  if (shape_[0] != 1) return;
  // With a width of 512 and groups of 64, cutting to 3 tokens keeps 1536 codes and 24 scales.
  const size_t keep = static_cast<size_t>(n) * static_cast<size_t>(row_width(shape_));
  if (codes_.size() > keep) {
    codes_.resize(keep);
    scales_.resize(group() > 0 ? keep / size_t(group()) : 0);
  }
}

int32_t QuantK::group() const { return q8_group_of_row(row_width(shape_), shape_[3]); }

Result<void> QuantK::eval_gpu_state() const { return gpu_.eval(); }

}  // namespace tessel::kv_quant
