/*
 * Builds the embeddings and ids of a prompt with images by writing each image's encoder rows over
 * its placeholder rows. splice_images finds the placeholders, checks their number against the
 * counts, embeds the text, then encodes and writes one image at a time in prompt order. A cursor
 * into the position list gives each image the next counts[i] placeholders. A failing step returns
 * its error at once, so no partly spliced result gets out.
 */
#include "tessel/models/soft_tokens/splice.h"

#include <cmath>
#include <cstring>

#include "common/log.h"
#include "tessel/models/layers/scale.h"

namespace tessel::models::soft_tokens {
namespace {

template <typename T>
std::string bracketed_of(std::span<const T> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

}  // namespace

std::vector<size_t> positions_of(std::span<const uint32_t> ids, uint32_t token_id) {
  std::vector<size_t> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == token_id) out.push_back(i);
  }
  return out;
}

std::string bracketed(std::span<const size_t> values) { return bracketed_of(values); }
std::string bracketed(std::span<const int32_t> values) { return bracketed_of(values); }

Result<mlx::Array> id_array(std::span<const uint32_t> ids, std::span<const size_t> positions, bool zero_positions) {
  // Ids are narrowed to int32_t, so they must stay below 2^31 to keep their value.
  std::vector<int32_t> out(ids.begin(), ids.end());
  if (zero_positions) {
    // Each position must be a valid index into ids, as positions_of over the same ids guarantees.
    for (size_t p : positions) out[p] = 0;
  }
  std::vector<uint8_t> bytes(out.size() * 4);
  std::memcpy(bytes.data(), out.data(), bytes.size());
  return mlx::Array::from_bytes(bytes, {static_cast<int32_t>(out.size())}, mlx::Dtype::I32);
}

Result<mlx::Array> scaled_text_embeddings(const layers::Embedding& table, std::span<const uint32_t> ids,
                                          uint64_t hidden, mlx::Device device) {
  const mlx::Array id_values = TRY(id_array(ids, {}, false));
  mlx::Array rows = TRY(table.forward(id_values, device));
  // For example, hidden 2304 scales the rows by 48.
  rows = TRY(layers::scale_in_dtype(rows, std::sqrt(static_cast<float>(hidden)), device));
  return rows.reshape({1, static_cast<int32_t>(ids.size()), static_cast<int32_t>(hidden)}, device);
}

Result<mlx::Array> overwrite_rows(const mlx::Array& embeds, const mlx::Array& rows, size_t first, mlx::Device device) {
  const int32_t p = static_cast<int32_t>(first);
  const int32_t n = TRY(rows.dim(1));
  const int32_t d = TRY(embeds.dim(2));
  // Start and stop bounds with stride 1, the stop being exclusive: first = 5 with 3 rows writes
  // rows 5, 6 and 7 and leaves the others as they were.
  return embeds.slice_update(rows, {0, p, 0}, {1, p + n, d}, {1, 1, 1}, device);
}

Result<std::pair<mlx::Array, mlx::Array>> splice_images(
    const ImageSplice& splice, std::span<const uint32_t> ids, std::span<const uint64_t> counts, uint64_t hidden,
    const std::function<Result<mlx::Array>()>& embed_text, const std::function<Result<mlx::Array>(size_t)>& encode,
    mlx::Device device) {
  const std::string prefix(splice.prefix);
  const std::vector<size_t> positions = positions_of(ids, splice.soft_token_id);
  uint64_t expected = 0;
  for (uint64_t n : counts) expected += n;
  // Beyond sparing the encoder, this equality keeps the loop in bounds: the counts sum to
  // positions.size(), so cursor + n cannot pass the end of the list.
  if (positions.size() != expected) {
    return common::fail(Error::model(prefix + ": " + std::to_string(positions.size()) + " image-token (" +
                                     std::to_string(splice.soft_token_id) + ") positions in prompt != " +
                                     std::to_string(expected) + " vision soft tokens (" +
                                     std::to_string(counts.size()) + " image(s)) — scatter would misalign"));
  }
  common::log(common::LogLevel::Info, std::string(splice.log_target),
              prefix + ": building inputs_embeds (token count == soft tokens)",
              {common::LogField::number("image_tokens", positions.size()),
               common::LogField::number("images", counts.size()), common::LogField::number("seq", ids.size())});
  mlx::Array embeds = TRY(embed_text());
  const mlx::Dtype dtype = embeds.dtype();
  size_t cursor = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    const uint64_t n = counts[i];
    mlx::Array features = TRY(encode(i));
    const std::vector<int32_t> shape = features.shape();
    // The rank test must come first, since the later tests index shape[1] and shape[2].
    if (shape.size() < 3 || shape[0] != 1 || static_cast<uint64_t>(shape[1]) != n ||
        static_cast<uint64_t>(shape[2]) != hidden) {
      return common::fail(Error::model(prefix + ": vision feature shape " + bracketed(shape) + " != [1, " +
                                       std::to_string(n) + ", " + std::to_string(hidden) + "] for image " +
                                       std::to_string(i)));
    }
    // The text embeddings set the element type of the result; features in another type are
    // converted before they are written.
    features = TRY(features.astype(dtype, device));
    const std::span<const size_t> run(positions.data() + cursor, n);
    for (size_t k = 1; k < run.size(); ++k) {
      // overwrite_rows fills one solid block from the first position, so a gap would put image
      // rows over text. Only gaps within an image count: with counts {1, 2}, positions 0, 2, 4
      // give image 1 the run [2, 4], which fails. Two images may touch.
      if (run[k] != run[k - 1] + 1) {
        return common::fail(Error::model(prefix + ": image-token positions for image " + std::to_string(i) +
                                         " are not contiguous (got " + bracketed(run) + ")"));
      }
    }
    // An image with no soft tokens has an empty run, on which front() is undefined; it leaves the
    // embeddings unchanged.
    if (n > 0) embeds = TRY(overwrite_rows(embeds, features, run.front(), device));
    cursor += n;
  }
  // Uses the full position list, so the placeholders of all images are zeroed together when
  // zero_ids is set.
  mlx::Array id_values = TRY(id_array(ids, positions, splice.zero_ids));
  return std::pair{std::move(embeds), std::move(id_values)};
}

}  // namespace tessel::models::soft_tokens
