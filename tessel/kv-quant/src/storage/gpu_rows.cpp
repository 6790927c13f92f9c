#include <algorithm>
#include <string>

#include "common/log.h"
#include "tessel/kv-quant/bytes.h"
#include "tessel/kv-quant/codec_store.h"
#include "tessel/mlx/ops.h"

namespace tessel::kv_quant {

using mlx::Array;
using mlx::Device;

namespace {

constexpr const char* kTarget = "tessel_kv_quant::storage";
constexpr int32_t kCapacityStep = 256;

int32_t round_up(int64_t tokens) {
  return static_cast<int32_t>((tokens + kCapacityStep - 1) / kCapacityStep * kCapacityStep);
}

int32_t elements(int64_t tokens, const GpuRows::Field& field) { return static_cast<int32_t>(tokens * field.per_token); }

Result<Array> write_at(const Array& target, const Array& update, int32_t start) {
  const int32_t stop = start + static_cast<int32_t>(update.size());
  return target.slice_update(update, {start}, {stop}, {1}, Device::Gpu);
}

Result<Array> head_of(const Array& a, int32_t stop) { return a.slice({0}, {stop}, {1}, Device::Gpu); }

Result<std::vector<Array>> zero_arrays(const std::vector<GpuRows::Field>& fields, int32_t capacity) {
  std::vector<Array> out;
  for (const auto& field : fields) out.push_back(TRY(mlx::ops::arith::zeros({elements(capacity, field)}, field.dtype, Device::Gpu)));
  return out;
}

}  // namespace

int64_t row_width(const Shape4& shape) {
  return static_cast<int64_t>(shape[0]) * static_cast<int64_t>(shape[1]) * static_cast<int64_t>(shape[3]);
}

Result<void> check_row_width(const char* store, const Shape4& shape, int32_t group) {
  const int64_t width = row_width(shape);
  if (width > 0 && width % group == 0) return {};
  return common::fail(Error::quant(std::string(store) + "::append: a token's row B*H*D=" + std::to_string(width) +
                                   " is not a multiple of the codec's group of " + std::to_string(group)));
}

Error token_count_mismatch(const char* store, int64_t held, int32_t shape_tokens) {
  return Error::quant(std::string(store) + "::dequantize_choice: the encoded data holds " + std::to_string(held) +
                      " tokens but the shape records " + std::to_string(shape_tokens));
}

Result<void> GpuRows::place(const std::vector<Field>& fields, int32_t prev, int32_t n, std::vector<Array> encoded,
                            int32_t ceiling, const Placement& placement) {
  const int64_t total = static_cast<int64_t>(prev) + n;
  if (total > ceiling)
    return common::fail(Error::quant(std::string(placement.store) + "::append: " + std::to_string(total) +
                                     " tokens would pass the ceiling of " + std::to_string(ceiling) + " tokens"));
  if (encoded.size() != fields.size()) return common::fail(Error::quant(std::string(placement.store) + "::append: encoder returned the wrong number of arrays"));
  for (size_t i = 0; i < fields.size(); ++i)
    if (static_cast<int64_t>(encoded[i].size()) != n * fields[i].per_token)
      return common::fail(Error::quant(std::string(placement.store) + "::append: encoded field " + std::to_string(i) +
                                       " holds " + std::to_string(encoded[i].size()) + " elements, expected " +
                                       std::to_string(n * fields[i].per_token)));

  // The new arrays are made aside and installed together at the end, so a failure leaves the
  // store as it was. The working handles on existing arrays are released before anything is
  // applied, which leaves the slice updates the only owners of their sources: they write in place.
  std::vector<Array> arrays;
  int32_t capacity = capacity_;
  const bool first = arrays_.empty();
  if (!first) {
    for (const Array& a : arrays_) arrays.push_back(TRY(a.try_clone()));
  } else {
    capacity = std::min(prev < 1 ? kCapacityStep : round_up(total), ceiling);
    arrays = TRY(zero_arrays(fields, capacity));
    if (prev > 0) {
      const HostFields host = TRY(placement.host_rows());
      std::vector<common::LogField> counts;
      for (size_t i = 0; i < fields.size(); ++i) {
        const size_t want = static_cast<size_t>(elements(prev, fields[i])) * mlx::dtype_size(fields[i].dtype);
        if (i >= host.size() || host[i].size() != want)
          return common::fail(Error::quant(std::string(placement.store) + "::append: host data of field " +
                                           std::to_string(i) + " holds " +
                                           std::to_string(i < host.size() ? host[i].size() : 0) + " bytes, " +
                                           std::to_string(prev) + " tokens need " + std::to_string(want)));
        const Array uploaded = TRY(Array::from_bytes(host[i], {elements(prev, fields[i])}, fields[i].dtype));
        arrays[i] = TRY(write_at(arrays[i], uploaded, 0));
        counts.push_back(common::LogField::number(fields[i].count_name, elements(prev, fields[i])));
      }
      if (common::log_enabled(common::LogLevel::Debug)) {
        std::vector<common::LogField> log_fields = {common::LogField::number("prev_seq", prev),
                                                    common::LogField::number("init_cap", capacity)};
        log_fields.insert(log_fields.end(), counts.begin(), counts.end());
        common::log(common::LogLevel::Debug, kTarget, placement.hydrate_message, std::move(log_fields));
      }
    }
  }
  if (total > capacity) {
    const int32_t grown = std::min(round_up(total), ceiling);
    std::vector<Array> bigger = TRY(zero_arrays(fields, grown));
    if (prev > 0)
      for (size_t i = 0; i < fields.size(); ++i) {
        const Array kept = TRY(head_of(arrays[i], elements(prev, fields[i])));
        bigger[i] = TRY(write_at(bigger[i], kept, 0));
      }
    arrays = std::move(bigger);
    capacity = grown;
  }
  for (size_t i = 0; i < fields.size(); ++i) arrays[i] = TRY(write_at(arrays[i], encoded[i], elements(prev, fields[i])));

  arrays_ = std::move(arrays);
  if (first) {
    fields_ = fields;
    max_tokens_ = ceiling;
  }
  capacity_ = capacity;
  return {};
}

Result<std::vector<Array>> GpuRows::leading(int32_t tokens) const {
  std::vector<Array> out;
  for (size_t i = 0; i < arrays_.size(); ++i) out.push_back(TRY(head_of(arrays_[i], elements(tokens, fields_[i]))));
  return out;
}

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

Result<void> GpuRows::eval() const {
  for (const Array& a : arrays_) TRY_VOID(a.eval());
  return {};
}

}  // namespace tessel::kv_quant
