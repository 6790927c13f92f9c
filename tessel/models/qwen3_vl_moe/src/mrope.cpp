// The interleaved three-axis rotary tables, computed on the host in double precision.

#include <cmath>

#include "tessel/models/qwen3_vl_moe/model.h"

namespace tessel::models::qwen3_vl_moe {
namespace {

// Formats the sections for the error text, for example "[24, 20, 20]".
std::string list_text(std::span<const uint64_t> values) {
  std::string s = "[";
  for (size_t i = 0; i < values.size(); ++i) s += (i ? ", " : "") + std::to_string(values[i]);
  return s + "]";
}

}  // namespace

Result<std::pair<std::vector<float>, std::vector<float>>> build_interleaved_mrope_tables(
    const RopeIndex3D& positions, uint64_t head_dim, std::span<const uint64_t> sections, double base) {
  // The sections are indexed 0 to 2 below, so the count is checked before anything reads them.
  if (sections.size() != 3) {
    return common::fail(
        Error::model("qwen3_vl_moe: mrope_section must have 3 entries, got " + std::to_string(sections.size())));
  }
  const uint64_t half = head_dim / 2;
  const uint64_t sum = sections[0] + sections[1] + sections[2];
  if (sum != half) {
    return common::fail(Error::model("qwen3_vl_moe: mrope_section " + list_text(sections) + " sums to " +
                                     std::to_string(sum) + " != head_dim/2 " + std::to_string(half)));
  }
  const size_t n = positions.size();
  // The main loop reads all three lists with the same index i, so a shorter one would be read past
  // its end.
  if (positions.height.size() != n || positions.width.size() != n) {
    return common::fail(Error::model("qwen3_vl_moe: position lists of unequal length"));
  }
  // Slot j reads axis 1 at j = 1 mod 3 below 3 × sections[1], axis 2 at j = 2 mod 3 below
  // 3 × sections[2], axis 0 otherwise.
  const std::vector<int64_t>* axes[3] = {&positions.temporal, &positions.height, &positions.width};
  std::vector<const std::vector<int64_t>*> axis_of(half, axes[0]);
  // With sections 24, 20, 20 and half = 64, axis 1 takes slots 1, 4, ..., 58 and axis 2 takes 2,
  // 5, ..., 59. Axis 0 keeps 0, 3, ..., 57 and 60 to 63, which makes 24. The min with half stops a
  // large section from writing past the end.
  for (uint64_t j = 1; j < std::min(3 * sections[1], half); j += 3) axis_of[j] = axes[1];
  for (uint64_t j = 2; j < std::min(3 * sections[2], half); j += 3) axis_of[j] = axes[2];
  std::vector<double> inv_freq(half);
  for (uint64_t j = 0; j < half; ++j) {
    // Frequencies fall from 1 at slot 0 towards 1 / base. When the three position lists are equal,
    // the result is the ordinary one-axis rotary table.
    inv_freq[j] = 1.0 / std::pow(base, static_cast<double>(2 * j) / static_cast<double>(head_dim));
  }
  std::vector<float> cos(n * head_dim), sin(n * head_dim);
  for (size_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < half; ++j) {
      const double angle = inv_freq[j] * static_cast<double>((*axis_of[j])[i]);
      // Each value is stored at j and at j + half because the rotate-half scheme pairs those two
      // columns under one angle. Rounding to float happens last.
      cos[i * head_dim + j] = cos[i * head_dim + j + half] = static_cast<float>(std::cos(angle));
      sin[i * head_dim + j] = sin[i * head_dim + j + half] = static_cast<float>(std::sin(angle));
    }
  }
  return std::pair{std::move(cos), std::move(sin)};
}

}  // namespace tessel::models::qwen3_vl_moe
