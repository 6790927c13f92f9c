/*
 * Stores codec output on the device as one flat array per field, with spare capacity behind the
 * filled part so that most appends write a slice instead of rebuilding. In each array token t owns
 * the elements from t * per_token up to (t + 1) * per_token. The filled token count is not kept
 * here: callers pass it as prev or tokens. place takes arrays the kernels encoded and creates,
 * fills or grows the storage; write_from_host lets an encoder write into storage that already has
 * room. leading then cuts the filled part back out for decoding.
 */
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/kv-quant/bytes.h"
#include "tessel/kv-quant/codec_store.h"
#include "tessel/mlx/host_bytes.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;

namespace {

constexpr const char* kTarget = "tessel_kv_quant::storage";
// A store growing token by token rebuilds its arrays once per this many tokens, until the ceiling
// cuts the last step short.
constexpr int32_t kCapacityStep = 256;

// Rounds up to a whole capacity step: 1 and 256 give 256, 257 gives 512.
int32_t round_up(int64_t tokens) {
  return static_cast<int32_t>((tokens + kCapacityStep - 1) / kCapacityStep * kCapacityStep);
}

int32_t elements(int64_t tokens, const GpuRows::Field& field) { return static_cast<int32_t>(tokens * field.per_token); }

// start counts elements, not tokens, so callers convert with elements first. The end follows from
// the size of the update.
Result<Array> write_at(const Array& target, const Array& update, int32_t start) {
  const int32_t stop = start + static_cast<int32_t>(update.size());
  return target.slice_update(update, {start}, {stop}, {1}, Device::Gpu);
}

Result<Array> head_of(const Array& a, int32_t stop) { return a.slice({0}, {stop}, {1}, Device::Gpu); }

// The refusal of an append that would pass its ceiling ("{store}::append: ...").
Result<void> check_ceiling(const char* store, int64_t total, int32_t ceiling) {
  if (total <= ceiling) return {};
  return common::fail(Error::quant(std::string(store) + "::append: " + std::to_string(total) +
                                   " tokens would pass the ceiling of " + std::to_string(ceiling) + " tokens"));
}

}  // namespace

// Values in one token's row across all sequences and heads. The token count shape[2] is left out:
// {1, 8, 100, 64} gives 512.
int64_t row_width(const Shape4& shape) {
  return static_cast<int64_t>(shape[0]) * static_cast<int64_t>(shape[1]) * static_cast<int64_t>(shape[3]);
}

Result<void> check_row_width(const char* store, const Shape4& shape, int32_t group) {
  const int64_t width = row_width(shape);
  // Zero needs its own test, because 0 % group is 0 and an empty row would otherwise pass.
  if (width > 0 && width % group == 0) return {};
  return common::fail(Error::quant(std::string(store) + "::append: a token's row B*H*D=" + std::to_string(width) +
                                   " is not a multiple of the codec's group of " + std::to_string(group)));
}

Error token_count_mismatch(const char* store, int64_t held, int32_t shape_tokens) {
  return Error::quant(std::string(store) + "::dequantize_choice: the encoded data holds " + std::to_string(held) +
                      " tokens but the shape records " + std::to_string(shape_tokens));
}


// Appends n encoded tokens behind the prev tokens already held. The members are assigned at the
// very end, so an error return leaves the earlier arrays and capacity in force.
Result<void> GpuRows::place(const std::vector<Field>& fields, int32_t prev, int32_t n, std::vector<Array> encoded,
                            int32_t ceiling, const Placement& placement) {
  // Summed in 64 bits, so two large int32 counts cannot wrap and slip under the ceiling.
  const int64_t total = static_cast<int64_t>(prev) + n;
  TRY_VOID(check_ceiling(placement.store, total, ceiling));
  if (encoded.size() != fields.size()) return common::fail(Error::quant(std::string(placement.store) + "::append: encoder returned the wrong number of arrays"));
  for (size_t i = 0; i < fields.size(); ++i)
    if (static_cast<int64_t>(encoded[i].size()) != n * fields[i].per_token)
      return common::fail(Error::quant(std::string(placement.store) + "::append: encoded field " + std::to_string(i) +
                                       " holds " + std::to_string(encoded[i].size()) + " elements, expected " +
                                       std::to_string(n * fields[i].per_token)));

  const bool first = arrays_.empty();
  // A first placement with nothing held starts at one step; with tokens held on the host it starts
  // at the rounded total. Both are capped by the ceiling: 300 held plus 1 new gives 512, or 400
  // under a ceiling of 400.
  const int32_t initial = first ? std::min(prev < 1 ? kCapacityStep : round_up(total), ceiling) : capacity_;
  // Growth covers a large first chunk too: 600 tokens into an initial 256 give 768. As total has
  // passed the ceiling check, the capped result still has room for it.
  const int32_t capacity = total > initial ? std::min(round_up(total), ceiling) : initial;
  std::vector<Array> arrays;
  if (!first && capacity == capacity_) {
    // The common step: each array gets the new tokens in place. The working handles are released
    // before anything is applied, which leaves each slice update the only owner of its source.
    for (size_t i = 0; i < fields.size(); ++i) {
      const Array target = TRY(arrays_[i].try_clone());
      arrays.push_back(TRY(write_at(target, encoded[i], elements(prev, fields[i]))));
    }
  } else {
    // New arrays (the first, or grown ones) in one pass each: the tokens held (uploaded host
    // blocks, or the old arrays' filled part), the new tokens, zeros up to the capacity. Writing
    // them this way, rather than into fresh zero pages, keeps the page faults to one thread.
    std::optional<HostFields> host;
    // Host rows are fetched just once, when the device arrays are created behind tokens already
    // held. Later calls find those tokens in arrays_.
    if (first && prev > 0) host = TRY(placement.host_rows());
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field& field = fields[i];
      std::vector<Array> parts;
      if (first && prev > 0) {
        // Host data is measured in bytes while the array shape counts elements: 300 tokens of 256
        // F32 values need 307200 bytes. The comparison is exact, since surplus bytes would mean
        // the host blocks and prev disagree.
        const size_t want = static_cast<size_t>(elements(prev, field)) * mlx::dtype_size(field.dtype);
        if (i >= host->size() || (*host)[i].size() != want)
          return common::fail(Error::quant(std::string(placement.store) + "::append: host data of field " +
                                           std::to_string(i) + " holds " +
                                           std::to_string(i < host->size() ? (*host)[i].size() : 0) + " bytes, " +
                                           std::to_string(prev) + " tokens need " + std::to_string(want)));
        parts.push_back(TRY(Array::from_bytes((*host)[i], {elements(prev, field)}, field.dtype)));
      } else if (!first && prev > 0) {
        parts.push_back(TRY(head_of(arrays_[i], elements(prev, field))));
      }
      parts.push_back(std::move(encoded[i]));
      // Left out when the tokens fill the capacity exactly, so no empty piece is joined.
      if (capacity > total) parts.push_back(TRY(mlx::ops::arith::zeros({elements(capacity - total, field)}, field.dtype, Device::Gpu)));
      // Nothing held and nothing to pad: the encoder's array becomes the storage without a copy.
      if (parts.size() == 1) {
        arrays.push_back(std::move(parts[0]));
      } else {
        std::vector<const Array*> pieces;
        // The pointers refer into parts, which must not change size until concatenate has
        // returned.
        for (const Array& p : parts) pieces.push_back(&p);
        arrays.push_back(TRY(mlx::ops::arith::concatenate(pieces, 0, Device::Gpu)));
      }
    }
    if (host && common::log_enabled(common::LogLevel::Debug)) {
      std::vector<common::LogField> log_fields = {common::LogField::number("prev_seq", prev),
                                                  common::LogField::number("init_cap", initial)};
      for (const Field& field : fields) log_fields.push_back(common::LogField::number(field.count_name, elements(prev, field)));
      COMMON_LOG(common::LogLevel::Debug, kTarget, placement.hydrate_message, std::move(log_fields));
    }
  }

  arrays_ = std::move(arrays);
  // The field layout and ceiling are recorded by the first placement and not replaced by later
  // ones; capacity_ follows each call.
  if (first) {
    fields_ = fields;
    max_tokens_ = ceiling;
  }
  capacity_ = capacity;
  return {};
}

// Cuts each array to its first tokens, leaving out the padding and any rows beyond the caller's
// count. Before the first placement the result is an empty vector.
Result<std::vector<Array>> GpuRows::leading(int32_t tokens) const {
  std::vector<Array> out;
  for (size_t i = 0; i < arrays_.size(); ++i) out.push_back(TRY(head_of(arrays_[i], elements(tokens, fields_[i]))));
  return out;
}

// Counts the arrays at full capacity, so unused room is included.
uint64_t GpuRows::bytes() const {
  uint64_t total = 0;
  for (const Array& a : arrays_) total += array_bytes(a);
  return total;
}

Result<GpuRows> GpuRows::clone() const {
  GpuRows copy;
  copy.fields_ = fields_;
  for (const Array& a : arrays_) copy.arrays_.push_back(TRY(a.try_clone()));
  copy.capacity_ = capacity_;
  copy.max_tokens_ = max_tokens_;
  return copy;
}

// Array operations are lazy, so this is where pending writes run. It stops at the first array that
// fails.
Result<void> GpuRows::eval() const {
  for (const Array& a : arrays_) TRY_VOID(a.eval());
  return {};
}

// Lets encode write n tokens directly behind the first prev. False means nothing was written and
// the caller has to go through place, for example because the arrays are missing or too short;
// passing the ceiling is an error instead. The caller advances its own token count afterwards.
Result<bool> GpuRows::write_from_host(int32_t prev, int32_t n, int32_t ceiling, const char* store,
                                      const RowWriter& encode) {
  const int64_t total = static_cast<int64_t>(prev) + n;
  TRY_VOID(check_ceiling(store, total, ceiling));
  std::array<std::span<uint8_t>, 4> spans;
  if (!present() || arrays_.size() != fields_.size() || fields_.size() > spans.size() || total > capacity_ ||
      prev < 0 || n <= 0)
    return false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const auto size = static_cast<int64_t>(mlx::dtype_size(fields_[i].dtype));
    const std::span<uint8_t> bytes = TRY(mlx::writable_host_bytes(arrays_[i]));
    // Offsets are in bytes here: with prev 300 and 64 U32 words per token, one new token starts at
    // byte 76800 and takes 256 bytes.
    const auto begin = static_cast<size_t>(prev * fields_[i].per_token * size);
    const auto count = static_cast<size_t>(n * fields_[i].per_token * size);
    if (begin + count > bytes.size())
      return common::fail(Error::quant(std::string(store) + "::append: field " + std::to_string(i) + " holds " +
                                       std::to_string(bytes.size()) + " bytes, tokens up to " +
                                       std::to_string(total) + " need " + std::to_string(begin + count)));
    spans[i] = bytes.subspan(begin, count);
  }
  // Called after every field's range has been checked, so a size error leaves all fields
  // unwritten. The spans come in field order.
  TRY_VOID(encode(std::span<const std::span<uint8_t>>(spans.data(), fields_.size())));
  return true;
}

}  // namespace tessel::kv_quant
