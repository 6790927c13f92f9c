#pragma once
// Soft tokens spliced into a prompt: the encoder outputs of images (or audio) written over the
// rows of their placeholder tokens in the prompt's scaled text embeddings. The pieces serve
// every family's prompt builder; splice_images is the whole image flow, which checks the
// placeholder count before anything is embedded or encoded, so a malformed prompt costs no
// encoder run.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/core/error.h"
#include "tessel/mlx/array.h"
#include "tessel/models/layers/embedding.h"

namespace tessel::models::soft_tokens {

// Every index whose id is token_id, in order.
std::vector<size_t> positions_of(std::span<const uint32_t> ids, uint32_t token_id);
// "[a, b, c]".
std::string bracketed(std::span<const size_t> values);
std::string bracketed(std::span<const int32_t> values);

// The ids' rows of the table times sqrt(hidden) (the factor rounded to the rows' element type),
// as [1, S, hidden].
Result<mlx::Array> scaled_text_embeddings(const layers::Embedding& table, std::span<const uint32_t> ids,
                                          uint64_t hidden, mlx::Device device);
// embeds [1, S, D] with rows first .. first + n - 1 replaced by rows [1, n, D].
Result<mlx::Array> overwrite_rows(const mlx::Array& embeds, const mlx::Array& rows, size_t first, mlx::Device device);
// The ids as I32 [S], with the listed positions set to 0 when zero_positions is set.
Result<mlx::Array> id_array(std::span<const uint32_t> ids, std::span<const size_t> positions, bool zero_positions);

// How one family's image splice speaks and what it leaves in the ids.
struct ImageSplice {
  std::string_view prefix;  // "gemma4 image", "gemma3 image", "gemma4_unified image"
  std::string_view log_target;
  uint32_t soft_token_id = 0;
  bool zero_ids = true;  // image positions hold 0 in the returned ids
};

// The prompt embeddings [1, S, hidden] and ids [S] of a prompt with images. counts[i] is image
// i's soft-token count; embed_text gives the scaled text embeddings [1, S, hidden]; encode(i)
// gives image i's features [1, counts[i], hidden] (through the cache, as the caller arranges).
Result<std::pair<mlx::Array, mlx::Array>> splice_images(
    const ImageSplice& splice, std::span<const uint32_t> ids, std::span<const uint64_t> counts, uint64_t hidden,
    const std::function<Result<mlx::Array>()>& embed_text, const std::function<Result<mlx::Array>(size_t)>& encode,
    mlx::Device device);

}  // namespace tessel::models::soft_tokens
