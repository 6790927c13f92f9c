/*
 * Generates text from a prompt that contains one image, from the vision tower's output to the last
 * token. The image's features replace the placeholder embeddings, and the prompt then runs through
 * the layers in chunks while the deepstack features are added to the first layers' outputs. Image
 * tokens take grid positions, so rotary positions and the number of cached tokens drift apart and
 * are tracked separately. After the prompt the caches leave prefill, the first token is picked
 * here, and the shared decode loop produces the rest.
 */
#include "tessel/models/qwen3_vl_moe/image.h"

#include <algorithm>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/kv_cache/kv_cache.h"
#include "tessel/models/prefill_chunk/prefill_chunk.h"
#include "tessel/models/qwen3_vl_moe/generate.h"
#include "tessel/models/qwen3_vl_moe/loader.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::qwen3_vl_moe {
namespace ops = mlx::ops;
using mlx::Array;

namespace {

constexpr const char* kTarget = "tessel_models::qwen3_vl_moe::image";

Error refuse(std::string text) { return Error::model(std::move(text)); }

// Takes positions [begin, end) of a [1, L, hidden] array; the batch size is fixed at 1.
Result<Array> rows(const Array& x, int32_t begin, int32_t end, mlx::Device device) {
  const int32_t hidden = x.shape().at(2);
  return x.slice({0, begin, 0}, {1, end, hidden}, {1, 1, 1}, device);
}

// x with rows [begin, end) replaced by `middle` [1, end − begin, hidden].
Result<Array> with_rows(const Array& x, int32_t begin, int32_t end, const Array& middle, mlx::Device device) {
  const int32_t length = x.shape().at(1);
  std::vector<Array> parts;
  // An empty side is left out, so an image at the very start or end of the run adds no zero-length
  // slice.
  if (begin > 0) parts.push_back(TRY(rows(x, 0, begin, device)));
  parts.push_back(TRY(middle.try_clone()));
  if (end < length) parts.push_back(TRY(rows(x, end, length, device)));
  if (parts.size() == 1) return std::move(parts[0]);
  // The pointers are collected only once `parts` is complete, because a growing vector would move
  // its elements and leave them dangling.
  std::vector<const Array*> refs;
  for (const auto& p : parts) refs.push_back(&p);
  return ops::arith::concatenate(refs, 1, device);
}

RopeIndex3D slice_positions(const RopeIndex3D& p, size_t begin, size_t end) {
  RopeIndex3D out;
  out.temporal.assign(p.temporal.begin() + begin, p.temporal.begin() + end);
  out.height.assign(p.height.begin() + begin, p.height.begin() + end);
  out.width.assign(p.width.begin() + begin, p.width.begin() + end);
  return out;
}

}  // namespace

// Text before the image counts up equally on all axes. The image's tokens start at s, with frame,
// row and column offsets on the three axes, and later text resumes one past the largest position
// used. With s = 3, grid (1, 4, 6) and merge 2, the image has 2 rows of 3 tokens: heights 3 to 4,
// widths 3 to 5. The next text token gets 6, although 9 tokens precede it.
Result<RopeIndex3D> image_rope_index(std::span<const uint32_t> ids, uint64_t image_token_id,
                                     const std::array<uint64_t, 3>& grid_thw, uint64_t merge_size) {
  const auto first = std::find(ids.begin(), ids.end(), image_token_id);
  if (first == ids.end()) {
    return common::fail(refuse("qwen3_vl_moe: expected 1 image span(s) but found fewer image_pad tokens"));
  }
  if (merge_size == 0) return common::fail(refuse("qwen3_vl_moe: spatial_merge_size must be at least 1"));
  const auto s = static_cast<int64_t>(first - ids.begin());
  RopeIndex3D index;
  auto put = [&](int64_t t, int64_t h, int64_t w) {
    index.temporal.push_back(t), index.height.push_back(h), index.width.push_back(w);
  };
  for (int64_t i = 0; i < s; ++i) put(i, i, i);
  const auto [t, h, w] = grid_thw;
  // A grid smaller than one merge group adds no image positions; the loop further down then fills
  // the rest as text.
  if (w >= merge_size && h >= merge_size && t > 0) {
    for (uint64_t f = 0; f < t; ++f)
      for (uint64_t r = 0; r < h / merge_size; ++r)
        for (uint64_t c = 0; c < w / merge_size; ++c) put(s + int64_t(f), s + int64_t(r), s + int64_t(c));
  }
  int64_t next = 0;
  for (size_t i = 0; i < index.size(); ++i) {
    // The maximum runs over all three axes because a wide, a tall or a many-frame image each has
    // its largest position on a different one.
    next = std::max({next, index.temporal[i] + 1, index.height[i] + 1, index.width[i] + 1});
  }
  while (index.size() < ids.size()) put(next, next, next), ++next;
  // An image block longer than the prompt leaves positions past its end: keep one per token.
  index.temporal.resize(ids.size()), index.height.resize(ids.size()), index.width.resize(ids.size());
  return index;
}

// Feeds the prompt in chunks, growing the caches with each, and returns the logits of the last
// token only. positions needs an entry for each embedding row, and the image occupies rows
// [span_start, span_start + span_len). deepstack[i] belongs to the output of layer i, with one
// feature row per image token.
Result<Array> forward_embeds_chunked(const Qwen3VlMoeText& model, const Array& embeddings,
                                     const RopeIndex3D& positions, std::vector<kv_quant::KvCache>& caches,
                                     size_t span_start, size_t span_len, const std::vector<Array>& deepstack,
                                     mlx::Device device) {
  const auto length = static_cast<size_t>(embeddings.shape().at(1));
  if (length == 0) {
    return common::fail(refuse("qwen3_vl_moe forward_embeds_chunked: empty prompt produced no logits"));
  }
  // A chunk size of 0 would keep the loop from advancing, hence the lower bound of 1.
  const size_t chunk = std::max<size_t>(prefill_chunk_for("qwen3_vl_moe"), 1);
  const auto hidden = static_cast<int32_t>(model.config.hidden_size);
  for (size_t start = 0; start < length; start += chunk) {
    const size_t end = std::min(length, start + chunk), clen = end - start;
    Array x = TRY(rows(embeddings, static_cast<int32_t>(start), static_cast<int32_t>(end), device));
    // The part of the image inside this chunk, in prompt positions. For an image at [10, 74) and a
    // chunk [64, 128), lo is 64 and hi is 74; a chunk without image rows gives lo >= hi.
    const size_t lo = std::max(start, span_start), hi = std::min(end, span_start + span_len);
    const bool image_rows = lo < hi;
    // Read before the layers run, since they append this chunk to the caches.
    const int32_t base = caches.empty() ? 0 : caches[0].offset();
    COMMON_LOG(common::LogLevel::Debug, kTarget, "qwen3_vl_moe image prefill chunk",
               {{"chunk_start", std::to_string(start)}, {"chunk_end", std::to_string(end)},
                {"clen", std::to_string(clen)}, {"base_offset", std::to_string(base)}});
    // Adds the features to the image rows of a layer's output and leaves text rows alone. Layers
    // past the last deepstack entry pass through unchanged. The hook refers to this iteration's
    // variables and must not be kept beyond it.
    const Qwen3VlMoeText::LayerHook inject = [&](size_t layer, Array h) -> Result<Array> {
      if (!image_rows || layer >= deepstack.size()) return h;
      const Array& features = deepstack[layer];
      const auto available = static_cast<size_t>(features.shape().at(0));
      if (hi - span_start > available) {
        return common::fail(refuse("qwen3_vl_moe deepstack: " + std::to_string(hi - lo) + " positions != " +
                                   std::to_string(available - std::min(available, lo - span_start)) + " embeds"));
      }
      const auto count = static_cast<int32_t>(hi - lo);
      // Feature rows count from the image's start, chunk rows from the chunk's start. In the
      // example of image [10, 74) and chunk [64, 128), feature rows 54 to 63 go onto chunk rows 0
      // to 9.
      Array add = TRY(features.slice({static_cast<int32_t>(lo - span_start), 0},
                                     {static_cast<int32_t>(hi - span_start), hidden}, {1, 1}, device));
      // The features take the type of the layer's output, so the sum does not promote the hidden
      // states to a wider one.
      add = TRY(TRY(add.astype(h.dtype(), device)).reshape({1, count, hidden}, device));
      const auto a = static_cast<int32_t>(lo - start), b = static_cast<int32_t>(hi - start);
      const Array sum = TRY(ops::arith::add(TRY(rows(h, a, b, device)), add, device));
      return with_rows(h, a, b, sum, device);
    };
    x = TRY(model.run_layers(std::move(x), slice_positions(positions, start, end), base, &caches, device, inject));
    // Computes the chunk now; otherwise the lazy graph would keep growing from chunk to chunk.
    TRY_VOID(x.eval());
    if (end < length) {
      // The next chunk builds on the cache state, so it is evaluated too before moving on. The
      // last chunk skips this and goes on to the logits.
      for (const auto& c : caches) TRY_VOID(c.eval_prefill_state());
      continue;
    }
    return model.last_logits(x, device);
  }
  return common::fail(refuse("qwen3_vl_moe forward_embeds_chunked: empty prompt produced no logits"));
}

// Leaves logprobs for the caller to fill in.
ProbeStep make_step(uint32_t id, const tokenizer::Tokenizer* tokenizer) {
  ProbeStep step;
  step.token_id = id;
  step.piece = piece_for(id, tokenizer);
  return step;
}

// Checks the placeholders against the features before any model work, then does prefill, first
// token and decoding. The caches are created here and live for this call only. A max_tokens of 0
// returns no steps and runs nothing.
Result<std::vector<ProbeStep>> generate_image(const Qwen3VlMoeText& model, GenerateArgs& args,
                                              const ImageInput& image) {
  common::log(common::LogLevel::Info, kTarget, "qwen3_vl_moe::generate_image",
              {{"arch", kArch}, {"kv_quant", args.kv_quant.debug()}, {"prompt_len", std::to_string(args.prompt.size())},
               {"n_tokens", std::to_string(args.max_tokens)}});
  std::vector<ProbeStep> steps;
  if (args.max_tokens == 0) return steps;
  const mlx::Device device = args.device;
  const std::span<const uint32_t> ids = args.prompt;
  const VisionOutput& vision = *image.vision;

  // Splice: the placeholders must be one run as long as the tower's output, as wide as the text.
  std::vector<size_t> span;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == image.image_token_id) span.push_back(i);
  }
  const auto hidden = static_cast<int32_t>(model.config.hidden_size);
  const auto features = vision.image_embeds.shape();
  const auto n = static_cast<size_t>(features.at(0));
  const auto width = features.size() > 1 ? features[1] : 0;
  if (span.size() != n) {
    return common::fail(refuse("qwen3_vl_moe: " + std::to_string(span.size()) + " image_pad positions != " +
                               std::to_string(n) + " vision features"));
  }
  if (width != hidden) {
    return common::fail(refuse("qwen3_vl_moe: vision feature dim " + std::to_string(width) + " != embed hidden " +
                               std::to_string(hidden)));
  }
  for (size_t k = 0; k < span.size(); ++k) {
    // The indices were collected in ascending order, so comparing each with the first plus k is
    // enough to find a gap.
    if (span[k] != span[0] + k) return common::fail(refuse("qwen3_vl_moe: image_pad positions are not contiguous"));
  }
  if (ids.empty()) return common::fail(refuse("qwen3_vl_moe forward_embeds_chunked: empty prompt produced no logits"));
  const auto length = static_cast<int32_t>(ids.size());
  Array embeds = TRY(TRY(model.embed_tokens.forward(TRY(ids_array(ids)), device)).reshape({1, length, hidden}, device));
  const size_t s = span.empty() ? 0 : span[0];
  if (n > 0) {
    const Array image_rows = TRY(TRY(vision.image_embeds.astype(embeds.dtype(), device))
                                     .reshape({1, static_cast<int32_t>(n), hidden}, device));
    // The features were cast to the embeddings' type first, as both end up in one array. The row
    // count stays the same: n placeholders out, n features in.
    embeds = TRY(with_rows(embeds, static_cast<int32_t>(s), static_cast<int32_t>(s + n), image_rows, device));
  }
  // Evaluated once here so that the chunks slice a finished array.
  TRY_VOID(embeds.eval());
  const RopeIndex3D positions = TRY(image_rope_index(ids, image.image_token_id, image.grid_thw, image.merge_size));

  // The configured length is unsigned and is capped at INT32_MAX before the cast, which keeps it
  // from turning negative.
  const auto [capacity, ceiling] = kv_cache::kv_max_seq_and_ceiling(
      args.max_ctx_override, static_cast<int32_t>(std::min<uint32_t>(model.config.max_position_embeddings, INT32_MAX)));
  std::vector<kv_quant::KvCache> caches =
      TRY(create_layer_caches(model.layers.size(), args.kv_quant, capacity, ceiling));
  auto prefilled = forward_embeds_chunked(model, embeds, positions, caches, s, n, vision.deepstack, device);
  std::optional<Error> failed;
  if (!prefilled.ok()) failed.emplace(std::move(prefilled).error());
  // Every cache leaves prefill even if the prompt or an earlier cache failed, and only then is the
  // error returned. The first error is the one kept.
  for (auto& c : caches) {
    auto done = c.exit_prefill(device);
    if (!done.ok() && !failed) failed.emplace(std::move(done).error());
  }
  if (failed) return common::fail(std::move(*failed));

  // The context holds pointers to the local callback, generator and history used when the caller
  // supplies none, so these must stay in scope until decoding ends.
  DecodeContext ctx;
  ctx.constraint = args.constraint;
  ctx.eos_ids.assign(args.eos_ids.begin(), args.eos_ids.end());
  StepCallback no_callback = [](const ProbeStep&) { return std::optional<uint32_t>(); };
  ctx.on_step = args.on_step != nullptr ? args.on_step : &no_callback;
  ctx.arch = kArch;
  ctx.n_tokens = static_cast<uint32_t>(std::min<size_t>(args.max_tokens, UINT32_MAX));
  ctx.tokenizer = args.tokenizer;
  ctx.sampling = args.sampling;
  Pcg32 default_rng = Pcg32::seeded(args.sampling->seed);
  ctx.rng = args.rng != nullptr ? args.rng : &default_rng;
  ctx.penalties = args.penalties;
  std::vector<uint32_t> own_history;
  ctx.history = args.out_ids != nullptr ? args.out_ids : &own_history;
  ctx.vocab_size = static_cast<int32_t>(model.config.vocab_size);
  ctx.device = device;
  ctx.cancel = args.cancel;

  // The first token comes from the prefill's logits, before any decode step; decode_from counts on
  // it being recorded already.
  PickedToken picked = TRY(pick_token(ctx, *prefilled));
  const uint32_t first = picked.id;
  ctx.history->push_back(first);
  steps.push_back(make_step(first, args.tokenizer));
  steps.back().logprobs = std::move(picked.logprobs);
  const std::optional<uint32_t> replacement = (*ctx.on_step)(steps.back());
  // An end token is still recorded and reported, but the constraint does not advance over it, as
  // in decode_from.
  if (std::find(ctx.eos_ids.begin(), ctx.eos_ids.end(), first) != ctx.eos_ids.end()) return steps;
  if (ctx.constraint != nullptr) ctx.constraint->advance(first);
  if (ctx.n_tokens < 2 || ctx.cancelled()) return steps;

  // Rotary positions continue after the largest prompt position; the caches count tokens.
  int64_t next_position = 0;
  for (size_t i = 0; i < positions.size(); ++i) {
    next_position = std::max({next_position, positions.temporal[i] + 1, positions.height[i] + 1, positions.width[i] + 1});
  }
  // The two counters differ: 3 text tokens, a 2 by 3 image and 2 more text tokens fill 11 cache
  // entries but end at position 7. The next token then has offset 11 and position 8. Each call
  // uses up one position, so it must be made exactly once per token.
  const ForwardStep forward = [&](const Array& token) -> Result<Array> {
    const int32_t offset = caches[0].offset();
    return model.forward_arr(token, 1, RopeIndex3D::text(next_position++, 1), offset, &caches, device);
  };
  TRY_VOID(decode_from(ctx, first, steps, forward, replacement));
  return steps;
}

}  // namespace tessel::models::qwen3_vl_moe
