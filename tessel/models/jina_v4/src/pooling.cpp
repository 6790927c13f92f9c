// Pooling: mean over the tokens (or the image span), normalisation, Matryoshka truncation, and
// the multi-vector projection. Everything stays an array operation until the one read-back.

#include "tessel/models/jina_v4/pooling.h"

#include <cstring>

#include "tessel/mlx/ops.h"
#include "tessel/models/jina_v4/jina_v4.h"
#include "support.h"

namespace tessel::models::jina_v4 {
namespace {

namespace ops = mlx::ops;
using mlx::Array;
using mlx::Device;

// The mean of rows [begin, end) of h [1, L, hidden] over the token axis, summed in h's type and
// divided as f32: [1, hidden].
Result<Array> mean_rows(const Array& h, int32_t begin, int32_t end, Device device) {
  // The axis holding the token rows is 1, so the slice keeps the full hidden width s[2] and cuts
  // rows only. A span [3, 7) sums four rows and divides by 4. The end is exclusive, and the span
  // must hold at least one row, since its length is the divisor.
  const std::vector<int32_t> s = h.shape();
  const Array span = TRY(h.slice({0, begin, 0}, {1, end, s[2]}, {1, 1, 1}, device));
  const Array sum = TRY(ops::arith::sum_axis(span, 1, device));
  return ops::arith::divide(sum, ops::arith::scalar_f32(static_cast<float>(end - begin)), device);
}

}  // namespace

// Adding 1e-12 under the root keeps an all-zero row at zero instead of turning it into NaN.
// Keeping the summed axis at size 1 lets the division broadcast over x, so {3, 4} becomes about
// {0.6, 0.8}.
Result<Array> l2_normalize_last(const Array& x, Device device) {
  const auto axis = static_cast<int32_t>(x.ndim()) - 1;
  const Array squares = TRY(ops::arith::multiply(x, x, device));
  const Array sum = TRY(ops::arith::sum_axis_keepdims(squares, axis, device));
  const Array norm = TRY(ops::arith::sqrt(TRY(ops::arith::add(sum, ops::arith::scalar_f32(1e-12f), device)), device));
  return ops::arith::divide(x, norm, device);
}

Result<std::vector<float>> to_f32_vec(const Array& x) {
  const Array f = TRY(x.astype(mlx::Dtype::F32, Device::Cpu));
  // Arrays are lazy, so the pending graph is run here, before its bytes are read.
  TRY_VOID(f.eval());
  const std::vector<uint8_t> bytes = TRY(f.to_bytes());
  std::vector<float> out(bytes.size() / sizeof(float));
  // The bytes are copied rather than viewed as floats, because a byte vector promises neither
  // float alignment nor a float object behind the pointer.
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// Hands the size back unchanged so the check can sit inside a TRY. An empty list refuses every
// size.
Result<uint64_t> validate_truncate_dim(uint64_t size, std::span<const uint64_t> allowed) {
  for (uint64_t a : allowed) {
    if (a == size) return size;
  }
  return common::fail(Error::config("jina-v4: invalid truncate_dim " + std::to_string(size) + "; must be one of " +
                                    bracketed(allowed)));
}

Result<std::vector<std::vector<float>>> multi_vector(const Array& projected) {
  if (projected.ndim() < 3) {
    return common::fail(Error::model("jina-v4: multi-vector states need 3 dimensions, got " +
                                     std::to_string(projected.ndim())));
  }
  const Array n = TRY(l2_normalize_last(projected));
  const auto width = static_cast<size_t>(projected.shape()[2]);
  const std::vector<float> flat = TRY(to_f32_vec(n));
  std::vector<std::vector<float>> out;
  // A states array of shape {1, 3, 128} reads back as 384 floats and is cut at offsets 0, 128 and
  // 256. The width test stops the loop from spinning forever when the last axis is empty.
  for (size_t at = 0; width != 0 && at + width <= flat.size(); at += width) {
    out.emplace_back(flat.begin() + static_cast<ptrdiff_t>(at), flat.begin() + static_cast<ptrdiff_t>(at + width));
  }
  return out;
}

Result<std::vector<float>> finish_single(const Array& pooled, std::optional<uint64_t> truncate,
                                         std::span<const uint64_t> allowed) {
  Array v = TRY(l2_normalize_last(pooled));
  if (!truncate) return to_f32_vec(v);
  const uint64_t d = TRY(validate_truncate_dim(*truncate, allowed));
  // The allowed sizes come from the config, not from the weights, so a listed size can still be
  // wider than the vector actually pooled.
  const auto width = static_cast<uint64_t>(TRY(v.dim(1)));
  if (d > width) {
    return common::fail(Error::config("jina-v4: truncate_dim " + std::to_string(d) + " exceeds embedding dim " +
                                      std::to_string(width)));
  }
  // Cutting a unit vector shortens it, so it is normalised again. {3, 4, 12} becomes {3/13, 4/13,
  // 12/13}; its first two entries have length 5/13, and the second pass brings them to {0.6, 0.8}.
  v = TRY(v.slice({0, 0}, {1, static_cast<int32_t>(d)}, {1, 1}, Device::Gpu));
  return to_f32_vec(TRY(l2_normalize_last(v)));
}

Result<std::vector<float>> JinaV4::embed_single(std::span<const int64_t> ids, std::optional<uint64_t> truncate) const {
  const Array h = TRY(text.forward_hidden(ids));
  const int32_t length = TRY(h.dim(1));
  return finish_single(TRY(mean_rows(h, 0, length, Device::Gpu)), truncate, config.matryoshka_dims);
}

Result<std::vector<std::vector<float>>> JinaV4::embed_multi(std::span<const int64_t> ids) const {
  const Array h = TRY(text.forward_hidden(ids));
  return multi_vector(TRY(projector.forward(h, Device::Gpu)));
}

Result<std::vector<float>> JinaV4::embed_image_single(const Array& hidden, std::span<const int64_t> ids,
                                                      std::optional<uint64_t> truncate) const {
  // Finds the first occurrence only, so with several images in the ids it is the earliest markers
  // that set the span.
  auto first = [&](uint32_t id) -> std::optional<size_t> {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == static_cast<int64_t>(id)) return i;
    }
    return std::nullopt;
  };
  const auto start = first(config.vision_start_token_id);
  if (!start) return common::fail(Error::model("jina-v4 image: no <|vision_start|> token"));
  const auto end = first(config.vision_end_token_id);
  if (!end) return common::fail(Error::model("jina-v4 image: no <|vision_end|> token"));
  if (*end < *start) {
    return common::fail(Error::model("jina-v4 image: vision_start idx " + std::to_string(*start) +
                                     " after vision_end idx " + std::to_string(*end)));
  }
  const auto length = static_cast<size_t>(TRY(hidden.dim(1)));
  // The hidden states and the ids arrive as separate arguments, so a marker found in the ids may
  // lie past the last hidden row.
  if (*end >= length) {
    return common::fail(Error::model("jina-v4: image span [" + std::to_string(*start) + "," + std::to_string(*end) +
                                     "] out of range for seq " + std::to_string(length)));
  }
  // Both marker rows are part of the mean, hence the + 1. Markers at 2 and 6 pool rows [2, 7),
  // five in all, and the checks above leave at least one row.
  const Array pooled =
      TRY(mean_rows(hidden, static_cast<int32_t>(*start), static_cast<int32_t>(*end + 1), Device::Gpu));
  return finish_single(pooled, truncate, config.matryoshka_dims);
}

// No image span is cut here: each position in hidden gives a vector, text tokens and markers
// included.
Result<std::vector<std::vector<float>>> JinaV4::embed_image_multi(const Array& hidden) const {
  return multi_vector(TRY(projector.forward(hidden, Device::Gpu)));
}

}  // namespace tessel::models::jina_v4
