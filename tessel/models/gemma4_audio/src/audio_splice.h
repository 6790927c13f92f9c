#pragma once
// What the standard and unified audio splices share: one run of placeholders per clip, checked
// for contiguity, overwritten by the clip's rows in one slice update.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/soft_tokens/splice.h"

namespace tessel::models::gemma4::audio {

inline Result<void> check_contiguous(std::string_view prefix, const std::vector<size_t>& positions) {
  for (size_t i = 1; i < positions.size(); ++i) {
    if (positions[i] != positions[i - 1] + 1) {
      return common::fail(Error::model(std::string(prefix) + ": audio-token positions are not contiguous (got " +
                                       soft_tokens::bracketed(positions) + ")"));
    }
  }
  return {};
}

// "{prefix}: audio feature shape [..] != [1, {rows}, {hidden}]" unless features is [1, rows, hidden, ..];
// `rows` is the text for the expected second dimension.
inline Result<void> check_feature_shape(std::string_view prefix, const mlx::Array& features, const std::string& rows,
                                        std::optional<int64_t> want_rows, uint64_t hidden) {
  const std::vector<int32_t> shape = features.shape();
  const bool fits = shape.size() >= 3 && shape[0] == 1 && static_cast<uint64_t>(shape[2]) == hidden &&
                    (!want_rows || shape[1] == *want_rows);
  if (fits) return {};
  return common::fail(Error::model(std::string(prefix) + ": audio feature shape " + soft_tokens::bracketed(shape) +
                                   " != [1, " + rows + ", " + std::to_string(hidden) + "]"));
}

// The rows written over the run of placeholders and the ids with 0 there.
inline Result<std::pair<mlx::Array, mlx::Array>> write_audio_rows(mlx::Array embeds, const mlx::Array& features,
                                                                  const std::vector<size_t>& positions,
                                                                  std::span<const uint32_t> ids, mlx::Device device) {
  const mlx::Array rows = TRY(features.astype(embeds.dtype(), device));
  if (!positions.empty()) embeds = TRY(soft_tokens::overwrite_rows(embeds, rows, positions.front(), device));
  mlx::Array id_values = TRY(soft_tokens::id_array(ids, positions, true));
  return std::pair{std::move(embeds), std::move(id_values)};
}

}  // namespace tessel::models::gemma4::audio
