/*
 * Holds [B, H, S, D] rows as packed codes plus one scale per group, in host blocks or in device
 * rows, and decodes them back. append routes a chunk to the host encoder or the kernels; shape_[2]
 * counts the tokens held and is also the position where the next chunk is written. place_rows
 * offers the host blocks to the device rows, and the appends that go through it then drop those
 * blocks. dequantize_choice decodes on the path the caller names. The derived classes differ in
 * the name, width, trellis and 3-bit kernel settings they pass in.
 */
#include "tessel/kv-quant/turbo_store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "common/log.h"
#include "tessel/mlx/host_bytes.h"
#include "host_rows.h"
#include "store_chunk.h"
#include "tessel/kv-quant/turboquant_gpu.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Dtype;

namespace {

constexpr const char* kTarget = "tessel_kv_quant::storage";

std::string hydrate_message(const char* name) {
  return std::string(name) + " hydrated init: uploaded CPU TurboBlocks \xE2\x86\x92 GPU";
}

Error invariant(const char* text) { return Error::quant(text); }

}  // namespace

// The token axis starts at 0 whatever shape[2] holds, because append counts tokens up from there.
TurboStore::TurboStore(const char* name, const Shape4& shape, uint8_t bits, bool tcq, bool kernel_3bit)
    : CodecStore({shape[0], shape[1], 0, shape[3]}), name_(name), bits_(bits), tcq_(tcq), kernel_3bit_(kernel_3bit) {}

// The last argument is false, so append_kernel refuses a 3-bit QuantV, while QuantKTurbo3 passes
// true and may use the 3-bit kernel.
QuantV::QuantV(const Shape4& shape, uint8_t bits, bool tcq) : TurboStore("QuantV", shape, bits, tcq, false) {}
QuantKTurbo3::QuantKTurbo3(const Shape4& shape) : TurboStore("QuantKTurbo3", shape, 3, false, true) {}
QuantKTurbo4::QuantKTurbo4(const Shape4& shape) : TurboStore("QuantKTurbo4", shape, 4, false, true) {}

// An empty result stands for the built-in codebook. Encoding and decoding on the host both ask
// here, so the two agree on the codebook.
std::optional<std::span<const float>> TurboStore::host_codebook() const {
  // The 2-bit trellis encoder takes only the built-in codebook, so its store decodes with it too.
  if (!value_codebook_ || (tcq_ && bits_ == 2)) return std::nullopt;
  return std::span<const float>(*value_codebook_);
}

// D has to be a multiple of the group size, since a scale covers one whole group within a row. The
// token count moves only after the chosen path has succeeded, so a failed append leaves shape_[2]
// as it was.
Result<void> TurboStore::append(const StoreChunk& chunk, bool use_gpu, std::optional<int32_t> max_tokens) {
  TRY_VOID(check_chunk(name_, shape_, chunk));
  if (chunk.shape[3] % kTurboGroupSize != 0) return common::fail(err_d_not_multiple(chunk.shape[3]));
  const int32_t prev = shape_[2];
  // Trellis encoding runs on the host even when the caller asks for the GPU. The message is logged
  // just while the store is empty, not on each decode step.
  if (use_gpu && tcq_) {
    if (prev == 0)
      common::log(common::LogLevel::Info, kTarget,
                  "QuantV: TCQ Viterbi encode active \xE2\x80\x94 CPU encode path (MSL kernel parked as future-ref hook)",
                  {common::LogField::number("bits", bits_)});
    use_gpu = false;
  }
  // Host-encoded device rows hold every token once they exist.
  if (!use_gpu && gpu_.present() && !kernel_encodes()) return append_encoded_rows(chunk, max_tokens);
  if (use_gpu) TRY_VOID(append_kernel(chunk, max_tokens));
  else TRY_VOID(append_host(chunk));
  shape_[2] = prev + chunk.shape[2];
  return {};
}

// Reorders the chunk to token order first, so that a block can be cut or extended at a token
// boundary. The trellis encoder takes an override codebook at 3 bits only; at other widths it gets
// the built-in one. Without the trellis, host_codebook decides.
Result<TurboBlocks> TurboStore::encode_on_host(const StoreChunk& chunk) const {
  const std::vector<float> rows = TRY(chunk_seq_major(name_, chunk));
  // The axes follow the reordered values: a chunk of [1, 8, 5, 64] is encoded as [1, 5, 8, 64].
  const Shape4 seq_shape = {chunk.shape[0], chunk.shape[2], chunk.shape[1], chunk.shape[3]};
  if (tcq_ && bits_ == 3 && value_codebook_) return tcq_quantize_v3_with_codebook(rows, seq_shape, *value_codebook_);
  if (tcq_) return tcq_encode_with_codebook(rows, seq_shape, turbo_codebook(bits_));
  return turbo_quantize_v_with_codebook(rows, bits_, seq_shape, host_codebook());
}

Result<void> TurboStore::append_host(const StoreChunk& chunk) {
  blocks_.push_back(TRY(encode_on_host(chunk)));
  return {};
}

// Encodes on the host but stores into the device rows. It checks the chunk and advances shape_[2]
// itself, as append returns its result directly and never reaches its own update.
Result<void> TurboStore::append_encoded_rows(const StoreChunk& chunk, std::optional<int32_t> max_tokens) {
  TRY_VOID(check_chunk(name_, shape_, chunk));
  if (chunk.shape[3] % kTurboGroupSize != 0) return common::fail(err_d_not_multiple(chunk.shape[3]));
  // Groups of 32 lie within a token's row, so the rows of several chunks run on as one stream.
  if (shape_[0] != 1)
    return common::fail(Error::quant(std::string(name_) + "::append: device rows hold one sequence, the chunk " +
                                     shape_list(chunk.shape) + " has " + std::to_string(chunk.shape[0])));
  const int32_t prev = shape_[2], n = chunk.shape[2];
  if (n == 0) return {};
  // Without a limit from the caller the ceiling is the largest int32, which leaves the row count
  // unbounded in practice.
  const int32_t ceiling = max_tokens.value_or(std::numeric_limits<int32_t>::max());
  const TurboBlocks block = TRY(encode_on_host(chunk));
  const auto scale_bytes = bytes_of(block.scales);
  // Field 0 takes the codes and field 1 the scales, the order place_rows declares. Sizes are
  // compared before copying, so a layout mismatch fails instead of writing past a field.
  auto copy = [&](std::span<const std::span<uint8_t>> f) -> Result<void> {
    if (f.size() != 2 || f[0].size() != block.codes.size() || f[1].size() != scale_bytes.size())
      return common::fail(Error::quant(std::string(name_) + "::append: device rows of another layout than the codec's"));
    std::copy(block.codes.begin(), block.codes.end(), f[0].begin());
    std::copy(scale_bytes.begin(), scale_bytes.end(), f[1].begin());
    return {};
  };
  // A false result means the rows were not written from the host. The same encoded bytes are then
  // wrapped as arrays and go through place_rows, so the chunk is not encoded twice.
  if (!TRY(gpu_.write_from_host(prev, n, ceiling, name_, copy))) {
    std::vector<Array> arrays;
    // Codes travel as 32-bit words, hence the division by 4: 256 code bytes become 64 words.
    arrays.push_back(TRY(Array::from_bytes(block.codes, {static_cast<int32_t>(block.codes.size() / 4)}, Dtype::U32)));
    arrays.push_back(TRY(Array::from_bytes(scale_bytes, {static_cast<int32_t>(block.scales.size())}, Dtype::F32)));
    TRY_VOID(place_rows(prev, n, std::move(arrays), ceiling));
  }
  // The rows now hold the tokens the host blocks held.
  blocks_.clear();
  shape_[2] = prev + n;
  return {};
}

// Copies the device rows of the first shape_[2] tokens into one host block, so the host decoder
// can read them like a block it encoded. The shape is given in token order because that is how the
// rows are laid out.
Result<TurboBlocks> TurboStore::rows_as_block() const {
  const std::vector<Array> rows = TRY(gpu_.leading(shape_[2]));
  if (rows.size() != 2) return common::fail(Error::quant(std::string(name_) + "::dequantize_choice: device rows of another layout than the codec's"));
  TurboBlocks block;
  const std::span<const uint8_t> codes = TRY(mlx::host_bytes(rows[0]));
  const std::span<const uint8_t> scales = TRY(mlx::host_bytes(rows[1]));
  block.codes.assign(codes.begin(), codes.end());
  block.scales.resize(scales.size() / sizeof(float));
  std::memcpy(block.scales.data(), scales.data(), block.scales.size() * sizeof(float));
  block.original_shape = {shape_[0], shape_[2], shape_[1], shape_[3]};
  block.bits = bits_;
  return block;
}

// Works out how much one token takes in each field. With B = 1, H = 8 and D = 64 the width is 512
// values, so 4 bits need 512 * 4 / 32 = 64 words and groups of 32 need 16 scales.
Result<void> TurboStore::place_rows(int32_t prev, int32_t n, std::vector<Array> encoded, int32_t ceiling) {
  const int64_t width = row_width(shape_);
  const std::vector<GpuRows::Field> fields = {{Dtype::U32, width * bits_ / 32, "cpu_words"},
                                              {Dtype::F32, width / kTurboGroupSize, "cpu_scales"}};
  // The placement keeps a pointer into this string, so it has to live until place returns.
  const std::string message = hydrate_message(name_);
  const GpuRows::Placement placement{name_, message.c_str(), [this] {
                                       GpuRows::HostFields host(2);
                                       // Joins the host blocks in append order, field by field,
                                       // which keeps earlier tokens ahead of the new chunk in the
                                       // device rows.
                                       for (const TurboBlocks& b : blocks_) {
                                         host[0].insert(host[0].end(), b.codes.begin(), b.codes.end());
                                         const auto scales = bytes_of(b.scales);
                                         host[1].insert(host[1].end(), scales.begin(), scales.end());
                                       }
                                       return Result<GpuRows::HostFields>(std::move(host));
                                     }};
  return gpu_.place(fields, prev, n, std::move(encoded), ceiling, placement);
}

// Leaves shape_[2] to append, so prev is still the count before this chunk throughout.
Result<void> TurboStore::append_kernel(const StoreChunk& chunk, std::optional<int32_t> max_tokens) {
  if (bits_ != 4 && !(bits_ == 3 && kernel_3bit_))
    return common::fail(Error::quant(std::string(name_) + "::append: GPU path only supports bits=4 (got bits=" +
                                     std::to_string(bits_) + "); callers for 2-bit / 3-bit must dispatch with Device::Cpu"));
  const int32_t prev = shape_[2];
  const int32_t ceiling = max_tokens.value_or(std::numeric_limits<int32_t>::max());
  if (bits_ == 4 && !value_codebook_ && !value_codebook_gpu_) {
    // The built-in codebook's encoder, run from the host where the step allows it.
    if (const std::optional<HeadMajorRows> rows = TRY(host_append_rows(chunk))) {
      // The lambda encodes directly into the two row fields. If the rows cannot be written from
      // the host, control falls through to the kernel encoder below.
      auto encode = [&](std::span<const std::span<uint8_t>> f) { return turbo4_encode_rows(*rows, f[0], f[1]); };
      if (TRY(gpu_.write_from_host(prev, chunk.shape[2], ceiling, name_, encode))) return {};
    }
  }
  std::optional<Array> codebook_gpu;
  // The override is uploaded on the first kernel append: 16 floats, 64 bytes. Later appends clone
  // the handle kept in value_codebook_gpu_.
  if (value_codebook_ && bits_ == 4 && !value_codebook_gpu_) {
    if (value_codebook_->size() != 16)
      return common::fail(Error::quant("value_codebook.len()=" + std::to_string(value_codebook_->size()) +
                                       " must equal 16 for 4-bit GPU dispatch; caller bug"));
    const auto* p = reinterpret_cast<const uint8_t*>(value_codebook_->data());
    codebook_gpu = TRY(Array::from_bytes(std::span<const uint8_t>(p, 64), {16}, Dtype::F32));
    if (prev == 0)
      common::log(common::LogLevel::Info, kTarget, "QuantV: codebook override active \xE2\x80\x94 GPU codebook-buffer encode",
                  {common::LogField::number("bits", bits_), common::LogField::number("cb_len", value_codebook_->size())});
  } else if (value_codebook_gpu_) {
    codebook_gpu = TRY(value_codebook_gpu_->try_clone());
  }
  const Array rows = TRY(chunk_array_seq_major(name_, chunk));
  std::pair<Array, Array> encoded;
  if (codebook_gpu) {
    if (!value_codebook_) return common::fail(invariant("value_codebook_gpu set without value_codebook \xE2\x80\x94 internal invariant violation"));
    encoded = TRY(turbo_quantize_v4_codebook_buf_gpu(rows, *codebook_gpu));
  } else {
    if (value_codebook_ && bits_ == 4)
      return common::fail(invariant("value_codebook set but GPU upload missing \xE2\x80\x94 internal invariant violation"));
    encoded = bits_ == 4 ? TRY(turbo_quantize_v4_gpu(rows)) : TRY(turbo_quantize_v3_gpu(rows));
  }
  std::vector<Array> arrays;
  arrays.push_back(std::move(encoded.first));
  arrays.push_back(std::move(encoded.second));
  TRY_VOID(place_rows(prev, chunk.shape[2], std::move(arrays), ceiling));
  // The device rows now hold every token (host blocks were uploaded into them): a second copy on
  // the host would only double the store.
  std::vector<TurboBlocks>().swap(blocks_);
  // Kept only once the rows are placed, so an append that failed earlier does not leave an
  // uploaded codebook behind.
  if (codebook_gpu) value_codebook_gpu_ = std::move(codebook_gpu);
  return {};
}

// The result carries either a device array or host values, both in [B, H, S, D] order. Callers
// have to check which one is set.
Result<Decoded> TurboStore::dequantize_choice(bool use_gpu, Dtype out_dtype) const {
  const int32_t tokens = shape_[2];
  const int64_t width = row_width(shape_);
  Decoded out;
  if (use_gpu) {
    // With no device rows the result comes back empty rather than as an error, which tells the
    // caller to use the host path.
    if (!gpu_.present()) return out;
    if (!kernel_encodes()) {
      // No kernel decodes this width: the host decodes the rows, handed back as an array.
      const Decoded host = TRY(dequantize_choice(false, out_dtype));
      const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(host.host.data()),
                                           host.host.size() * sizeof(float));
      Array f32 = TRY(Array::from_bytes(bytes, {shape_[0], shape_[1], tokens, shape_[3]}, Dtype::F32));
      if (out_dtype == Dtype::F32) out.array = std::move(f32);
      else out.array = TRY(f32.astype(out_dtype, mlx::Device::Cpu));
      return out;
    }
    if (bits_ != 4 && !(bits_ == 3 && kernel_3bit_))
      return common::fail(Error::quant(std::string(name_) + "::dequantize_choice: GPU dequant only supports bits=4 (got bits=" +
                                       std::to_string(bits_) + "); callers for 2-bit / 3-bit must request Device::Cpu"));
    // Only the leading tokens are read, so rows left beyond shape_[2] after a truncation do not
    // show up in the result.
    const std::vector<Array> rows = TRY(gpu_.leading(tokens));
    const std::array<int32_t, 4> seq_shape = {shape_[0], tokens, shape_[1], shape_[3]};
    Array decoded;
    if (value_codebook_gpu_) {
      if (!value_codebook_) return common::fail(invariant("value_codebook_gpu set without value_codebook \xE2\x80\x94 internal invariant violation"));
      decoded = TRY(turbo_dequantize_v4_codebook_buf_gpu(rows[0], rows[1], *value_codebook_gpu_, seq_shape, out_dtype));
    } else if (bits_ == 4) {
      if (value_codebook_) return common::fail(invariant("value_codebook set but GPU upload missing \xE2\x80\x94 internal invariant violation"));
      decoded = TRY(turbo_dequantize_v4_gpu(rows[0], rows[1], seq_shape, out_dtype));
    } else {
      decoded = TRY(turbo_dequantize_v3_gpu(rows[0], rows[1], seq_shape, out_dtype));
    }
    out.array = TRY(array_to_head_major(decoded));
    return out;
  }
  std::vector<float> values;
  values.reserve(static_cast<size_t>(std::max<int64_t>(0, tokens * width)));
  if (gpu_.present() && !kernel_encodes()) {
    values = TRY(turbo_dequantize_with_codebook(TRY(rows_as_block()), host_codebook()));
    out.host = to_head_major(values, shape_);
    return out;
  }
  // Blocks are decoded one by one and joined, which gives token order across blocks.
  for (const TurboBlocks& block : blocks_) {
    const std::vector<float> part = TRY(turbo_dequantize_with_codebook(block, host_codebook()));
    values.insert(values.end(), part.begin(), part.end());
  }
  // Catches blocks and token count drifting apart. At a width of 512, 1536 decoded values are 3
  // tokens, so a count of 4 fails here instead of reordering past the end of the values.
  if (static_cast<int64_t>(values.size()) != tokens * width)
    return common::fail(token_count_mismatch(name_, width > 0 ? static_cast<int64_t>(values.size()) / width : 0, tokens));
  out.host = to_head_major(values, shape_);
  return out;
}

// Counts device rows and host blocks together, with 4 bytes per scale and per codebook entry. An
// uploaded codebook counts twice, since both copies exist.
uint64_t TurboStore::byte_size() const {
  uint64_t total = gpu_.bytes();
  for (const TurboBlocks& b : blocks_) total += b.codes.size() + 4 * b.scales.size();
  if (value_codebook_gpu_) total += 4 * value_codebook_gpu_->size();
  if (value_codebook_) total += 4 * value_codebook_->size();
  return total;
}

// Can only shrink: a larger n is clamped to the current count and a negative one to 0. Device rows
// are not touched, since reads stop at shape_[2] and the next append writes from there.
void TurboStore::truncate_to(int32_t n) {
  n = std::clamp(n, 0, shape_[2]);
  shape_[2] = n;
  // Blocks run token after token only with one sequence.
  if (shape_[0] != 1) return;
  const int64_t groups_per_token = row_width(shape_) / kTurboGroupSize;
  int32_t kept = 0;
  size_t i = 0;
  // With blocks of 5, 3 and 4 tokens and n = 6, the first stays whole, the second is cut to 1
  // token and the third is dropped by the resize below. With n = 0 the loop does not run and all
  // blocks go.
  for (; i < blocks_.size() && kept < n; ++i) {
    TurboBlocks& block = blocks_[i];
    const int32_t tokens = block.original_shape[1];
    if (kept + tokens > n) {
      const int32_t keep = n - kept;
      // Codes, scales and the block's own token count have to shrink together, as the decoder
      // works from all three.
      block.codes.resize(static_cast<size_t>(keep * groups_per_token * block.bytes_per_block()));
      block.scales.resize(static_cast<size_t>(keep * groups_per_token));
      block.original_shape[1] = keep;
    }
    kept += block.original_shape[1];
  }
  blocks_.resize(i);
}

Result<void> TurboStore::eval_gpu_state() const {
  TRY_VOID(gpu_.eval());
  if (value_codebook_gpu_) TRY_VOID(value_codebook_gpu_->eval());
  return {};
}

// Copies the contents but not the name, width, trellis or 3-bit kernel settings. The caller has to
// construct the copy with the same ones, or the codes would be read at the wrong width.
Result<void> TurboStore::copy_into(TurboStore& copy) const {
  copy.shape_ = shape_;
  copy.blocks_ = blocks_;
  copy.value_codebook_ = value_codebook_;
  copy.gpu_ = TRY(gpu_.clone());
  if (value_codebook_gpu_) copy.value_codebook_gpu_ = TRY(value_codebook_gpu_->try_clone());
  return {};
}

// On failure the half-filled copy is released with its unique_ptr and only the error gets out.
Result<std::unique_ptr<CodecStore>> QuantV::try_deep_clone() const {
  auto copy = std::make_unique<QuantV>(shape_, bits(), tcq());
  TRY_VOID(copy_into(*copy));
  return std::unique_ptr<CodecStore>(std::move(copy));
}

Result<std::unique_ptr<CodecStore>> QuantKTurbo3::try_deep_clone() const {
  auto copy = std::make_unique<QuantKTurbo3>(shape_);
  TRY_VOID(copy_into(*copy));
  return std::unique_ptr<CodecStore>(std::move(copy));
}

Result<std::unique_ptr<CodecStore>> QuantKTurbo4::try_deep_clone() const {
  auto copy = std::make_unique<QuantKTurbo4>(shape_);
  TRY_VOID(copy_into(*copy));
  return std::unique_ptr<CodecStore>(std::move(copy));
}

}  // namespace tessel::kv_quant
