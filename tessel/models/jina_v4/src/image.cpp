// The image path: the placeholder expanded, the vision features (cached by content) spliced
// into the prompt embeddings, and the text tower run with three-axis rotary positions.

#include "tessel/models/jina_v4/image.h"

#include <algorithm>
#include <cmath>

#include "tessel/models/jina_v4/jina_v4.h"
#include "support.h"
#include "tessel/models/multimodal_cache/key.h"

namespace tessel::models::jina_v4 {
namespace {

using mlx::Array;
using mlx::Device;

}  // namespace

// Text before the image counts up equally on all three axes, image tokens take their grid
// coordinates offset by s, and later text resumes after the largest position used. With s = 3 and
// a 2 x 3 token grid, heights are 3 3 3 4 4 4, widths 3 4 5 3 4 5, and the next text token gets 6
// although its index is 9.
Result<RopeIndex3D> get_rope_index(std::span<const int64_t> ids, uint32_t image_token_id, uint64_t grid_t,
                                   uint64_t grid_h, uint64_t grid_w, uint64_t merge_size) {
  const auto p = static_cast<int64_t>(image_token_id);
  const auto first = std::find(ids.begin(), ids.end(), p);
  if (first == ids.end()) return common::fail(Error::model("jina-v4 image: no image_token_id in input_ids"));
  // A zero merge size makes the expected count 0, which cannot match because at least one
  // placeholder was found, so the call ends in an error and not a division by zero.
  const uint64_t rows = merge_size == 0 ? 0 : grid_h / merge_size, cols = merge_size == 0 ? 0 : grid_w / merge_size;
  const uint64_t expected = grid_t * rows * cols;
  const auto count = static_cast<uint64_t>(std::count(ids.begin(), ids.end(), p));
  if (count != expected) {
    return common::fail(Error::model("jina-v4 image: image_pad count " + std::to_string(count) +
                                     " != llm grid t*h*w " + std::to_string(expected)));
  }
  // Only the first placeholder is located; the rest are taken to follow it directly. image_hidden
  // verifies that before it calls this.
  const auto s = static_cast<int64_t>(first - ids.begin());
  RopeIndex3D out;
  for (int64_t i = 0; i < s; ++i) {
    out.temporal.push_back(i);
    out.height.push_back(i);
    out.width.push_back(i);
  }
  int64_t largest = s - 1;
  for (uint64_t t = 0; t < grid_t; ++t) {
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t c = 0; c < cols; ++c) {
        out.temporal.push_back(s);
        out.height.push_back(s + static_cast<int64_t>(r));
        out.width.push_back(s + static_cast<int64_t>(c));
        largest = std::max({largest, s, s + static_cast<int64_t>(r), s + static_cast<int64_t>(c)});
      }
    }
  }
  int64_t next = largest + 1;
  // The positions written so far cover the leading text and the whole grid, so their number is the
  // index of the first id after the image.
  for (size_t i = out.temporal.size(); i < ids.size(); ++i, ++next) {
    out.temporal.push_back(next);
    out.height.push_back(next);
    out.width.push_back(next);
  }
  return out;
}

MropeParams mrope_params(const JinaV4Config& config) {
  // The fallback sections sum to 64 and therefore fit only a head_dim of 128 or 129;
  // build_mrope_tables refuses them for other widths.
  return MropeParams{config.text.head_dim, static_cast<double>(config.text.rope_theta),
                     config.text.mrope_section.value_or(std::vector<uint64_t>{16, 24, 24})};
}

Result<std::pair<std::vector<float>, std::vector<float>>> build_mrope_tables(const RopeIndex3D& positions,
                                                                             uint64_t head_dim,
                                                                             std::span<const uint64_t> sections,
                                                                             double base) {
  const uint64_t half = head_dim / 2;
  uint64_t sum = 0;
  for (uint64_t s : sections) sum += s;
  // This also guarantees that axis_of below gets exactly half entries, which the inner loop
  // indexes without a bounds check.
  if (sum != half) {
    return common::fail(Error::model("jina-v4 image: mrope_section " + bracketed(sections) + " sums to " +
                                     std::to_string(sum) + " != head_dim/2 " + std::to_string(half)));
  }
  const std::vector<int64_t>* axes[3] = {&positions.temporal, &positions.height, &positions.width};
  std::vector<const std::vector<int64_t>*> axis_of;
  // Sections take the axes in turn. For 16, 24, 24, columns 0 to 15 follow the temporal position,
  // 16 to 39 the height and 40 to 63 the width; a fourth section would be temporal again.
  for (size_t i = 0; i < sections.size(); ++i) axis_of.insert(axis_of.end(), sections[i], axes[i % 3]);
  std::vector<double> freqs(half);
  for (uint64_t k = 0; k < half; ++k) {
    freqs[k] = 1.0 / std::pow(base, static_cast<double>(2 * k) / static_cast<double>(head_dim));
  }
  const size_t length = positions.temporal.size();
  std::vector<float> cos(length * head_dim), sin(length * head_dim);
  for (size_t i = 0; i < length; ++i) {
    for (uint64_t k = 0; k < half; ++k) {
      // A text token has the same position on all axes, so its row equals the plain one-axis
      // rotary row. The angle stays in double until after the cosine and sine.
      const double angle = freqs[k] * static_cast<double>((*axis_of[k])[i]);
      // Both halves get the same value because the rotation pairs column k with column half + k.
      cos[i * head_dim + k] = cos[i * head_dim + half + k] = static_cast<float>(std::cos(angle));
      sin[i * head_dim + k] = sin[i * head_dim + half + k] = static_cast<float>(std::sin(angle));
    }
  }
  return std::pair{std::move(cos), std::move(sin)};
}

// The values go up as f32, the type of the host vector, and are rounded to bf16 on the device.
Result<Array> upload_bf16(const std::vector<float>& table, const std::vector<int32_t>& shape) {
  const Array f = TRY(host_array(table, shape, mlx::Dtype::F32));
  return f.astype(mlx::Dtype::Bf16, Device::Gpu);
}

// The prompt must hold one placeholder; its expansion, the feature rows and the positions must all
// agree on the token count, and each disagreement is an Error::Model before the text tower runs.
// The config must have passed check_runnable, since merge_unit is a divisor here.
Result<ImageHidden> JinaV4::image_hidden(std::span<const int64_t> ids, const PixelValues& image,
                                         multimodal_cache::MultimodalCache* cache, uint64_t model_sig) const {
  const auto p = static_cast<int64_t>(config.image_token_id);
  const auto found = static_cast<uint64_t>(std::count(ids.begin(), ids.end(), p));
  if (found != 1) {
    return common::fail(Error::model("jina-v4 image: expected exactly one image_pad (" +
                                     std::to_string(config.image_token_id) +
                                     ") in the prompt tokenization, found " + std::to_string(found)));
  }
  const uint64_t u = config.vision.merge_unit();
  const uint64_t merged = image.grid_t * image.grid_h * image.grid_w / u;
  // Without this the expansion would insert nothing and the image would vanish from the prompt.
  if (merged == 0) return common::fail(Error::model("jina-v4 image: num_merged_tokens is 0 (empty vision grid)"));
  std::vector<int64_t> expanded;
  // One placeholder is replaced by merged copies: 3 ids and a 1 x 4 x 6 grid with u = 4 give 3 + 6
  // - 1 = 8.
  expanded.reserve(ids.size() + merged - 1);
  for (int64_t id : ids) {
    if (id == p) {
      expanded.insert(expanded.end(), merged, p);
    } else {
      expanded.push_back(id);
    }
  }
  // Placeholders are looked up like any other token, which gives them rows of the right shape; the
  // splice below overwrites those rows.
  Array embeds = TRY(text.embed(expanded, Device::Gpu));

  // The grid sides are part of the key because equal pixel data can describe different shapes,
  // such as 4 x 6 and 6 x 4 patches. The model signature keeps features of different models apart.
  const multimodal_cache::MmCacheKey key = multimodal_cache::digest(
      {multimodal_cache::kImageKindTag, image.grid_h, image.grid_w, model_sig}, std::span<const float>(image.pixels));
  const Array features =
      TRY(multimodal_cache::get_or_compute(cache, key, [&] { return vision.forward(image, Device::Gpu); }));

  std::vector<size_t> positions;
  for (size_t i = 0; i < expanded.size(); ++i) {
    if (expanded[i] == p) positions.push_back(i);
  }
  const std::vector<int32_t> fshape = features.shape();
  const auto rows = static_cast<size_t>(fshape.empty() ? 0 : fshape[0]);
  // The features may come from the cache and not from this call, so their shape is checked against
  // the prompt before the splice.
  if (positions.size() != rows) {
    return common::fail(Error::model("jina-v4 image: " + std::to_string(positions.size()) +
                                     " image_pad positions != " + std::to_string(rows) + " vision features"));
  }
  const auto hidden = static_cast<int32_t>(config.text.hidden_size);
  const int32_t width = fshape.size() > 1 ? fshape[1] : 0;
  if (width != TRY(embeds.dim(2))) {
    return common::fail(Error::model("jina-v4 image: vision feature dim " + std::to_string(width) +
                                     " != embed hidden " + std::to_string(TRY(embeds.dim(2)))));
  }
  // The splice writes a single range, so a gap between placeholders would overwrite text
  // embeddings.
  for (size_t k = 0; k < positions.size(); ++k) {
    if (positions[k] != positions.front() + k) {
      return common::fail(Error::model("jina-v4 image: image_pad positions are not contiguous"));
    }
  }
  const auto start = static_cast<int32_t>(positions.front());
  const auto n = static_cast<int32_t>(rows);
  // The vision tower answers f32; the features take the embeddings' element type and a leading
  // batch axis so they can replace a slice of them.
  Array spliced = TRY(TRY(features.astype(embeds.dtype(), Device::Gpu)).reshape({1, n, hidden}, Device::Gpu));
  embeds = TRY(embeds.slice_update(spliced, {0, start, 0}, {1, start + n, hidden}, {1, 1, 1}, Device::Gpu));

  // Needs the expanded ids, since the placeholder count must equal the number of grid tokens.
  const RopeIndex3D index = TRY(get_rope_index(expanded, config.image_token_id, image.grid_t, image.grid_h,
                                               image.grid_w, config.vision.spatial_merge_size));
  const MropeParams params = mrope_params(config);
  const auto [cos, sin] = TRY(build_mrope_tables(index, params.head_dim, params.sections, params.base));
  // One row per expanded token, so the tables broadcast over the batch and head axes of the
  // queries and keys.
  const std::vector<int32_t> table_shape = {static_cast<int32_t>(expanded.size()), static_cast<int32_t>(params.head_dim)};
  const Array cos_table = TRY(upload_bf16(cos, table_shape));
  const Array sin_table = TRY(upload_bf16(sin, table_shape));
  Array out = TRY(text.forward_hidden_from_embeds_mrope(embeds, cos_table, sin_table));
  // The expanded ids go back with the states so that each id lines up with its row; the caller's
  // own ids are shorter whenever the image has more than one token.
  return ImageHidden{std::move(out), std::move(expanded)};
}

}  // namespace tessel::models::jina_v4
