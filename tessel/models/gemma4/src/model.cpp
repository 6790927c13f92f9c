// Gemma4Text's forwards: the scaled embedding, the per-layer inputs, the layer loop with its
// shared keys and values, and the softcapped tied head.

#include <cmath>
#include <cstring>
#include <limits>

#include "common/log.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/gemma4/model.h"
#include "tessel/models/layers/fused.h"
#include "tessel/models/layers/scale.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::gemma4 {
namespace {

namespace ops = mlx::ops;
using kv_quant::KvCache;
using kv_quant::SharedKv;

// Token ids that bracket an image in the prompt. image_block_overlay treats both as delimiters, so
// neither marker position belongs to the block itself.
constexpr uint32_t kImageStart = 255999;
constexpr uint32_t kImageEnd = 258882;

// The first cache speaks for all of them, so the caches of one model must stand at the same
// position. Null or empty caches mean a pass that starts at position 0.
int32_t offset_of(const std::vector<KvCache>* caches) {
  return caches != nullptr && !caches->empty() ? (*caches)[0].offset() : 0;
}

// Cuts the last k positions from a [1, length, hidden] array; the batch size must be 1 and k must
// lie in 1..length. With length 10 and k 3 the slice covers positions 7, 8 and 9.
Result<mlx::Array> last_positions(const mlx::Array& h, int32_t length, int32_t k, mlx::Device device) {
  const int32_t hidden = h.shape().back();
  mlx::Array cut = TRY(h.slice({0, length - k, 0}, {1, length, hidden}, {1, 1, 1}, device));
  return cut.reshape({1, k, hidden}, device);
}

// Keys and values of the last layer of `type` whose share was kept, as plain arrays.
Result<std::optional<std::pair<mlx::Array, mlx::Array>>> materialise_shared_kv(
    const Gemma4Text& model, const std::vector<std::optional<SharedKv>>& shares, const std::vector<KvCache>& caches,
    LayerType type, mlx::Device device) {
  using Out = std::optional<std::pair<mlx::Array, mlx::Array>>;
  // Walking down from the end makes the last matching layer win. The test `i-- > 0` compares
  // before it decrements, so the unsigned index stops after 0, and an empty list is never entered.
  for (size_t i = shares.size(); i-- > 0;) {
    if (model.config.layer_types[i] != type || !shares[i]) continue;
    if (const SharedKv::Bf16* dense = shares[i]->dense()) {
      mlx::Array k = TRY(dense->k.try_clone());
      mlx::Array v = TRY(dense->v.try_clone());
      if (k.dtype() != v.dtype()) {
        return common::fail(Error::mlx("materialise_shared_kv: K dtype " + std::string(mlx::dtype_debug_name(k.dtype())) +
                                       " != V dtype " + std::string(mlx::dtype_debug_name(v.dtype())) +
                                       " — a shared K/V pair must be one dtype or it promotes the consumer's "
                                       "attention stream"));
      }
      return Out(std::pair(std::move(k), std::move(v)));
    }
    // A store share carries only its row count here; the rows themselves live in the cache of the
    // layer that produced them, so the cache at the same index i is required.
    if (i >= caches.size()) {
      return common::fail(Error::mlx(
          "SharedKv::Store: no producer cache supplied — cannot materialise K/V without the store it lives in"));
    }
    auto [k, v] = TRY(kv_quant::dense_rows_of_store_share(caches[i], shares[i]->store()->kv_len, device));
    return Out(std::pair(std::move(k), std::move(v)));
  }
  // Empty means that no layer of this type kept a share. That is not an error at this level;
  // forward_hidden_states_shared_kv turns it into one.
  return Out();
}

}  // namespace

// One entry per layer, in layer order, where 0 stands for a layer that does not use sliding
// attention.
std::vector<int32_t> layer_windows(const Gemma4Text& model) {
  std::vector<int32_t> windows;
  windows.reserve(model.layers.size());
  for (const auto& layer : model.layers) {
    const Attention& a = layer.self_attn;
    windows.push_back(a.layer_type == LayerType::SlidingAttention ? a.sliding_window : 0);
  }
  return windows;
}

// The exponent divides by the whole head_dim, not by rotated_dims, and pairs past the rotated part
// keep an infinite period, which means no rotation. With head_dim 8, rotated_dims 4 and base 10000
// the table is 1, 10, inf, inf.
Result<mlx::Array> build_proportional_rope_freqs(uint64_t head_dim, int64_t rotated_dims, float base) {
  const uint64_t pairs = head_dim / 2;
  std::vector<float> freqs(pairs, std::numeric_limits<float>::infinity());
  // A negative count is raised to 0 before the cast, since it would otherwise become a huge
  // unsigned number. The loop's second bound keeps a count above head_dim inside the table.
  const auto rotated_pairs = static_cast<uint64_t>(std::max<int64_t>(rotated_dims, 0) / 2);
  for (uint64_t j = 0; j < rotated_pairs && j < pairs; ++j) {
    freqs[j] = std::pow(base, static_cast<float>(2 * j) / static_cast<float>(head_dim));
  }
  return mlx::Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(freqs.data()), freqs.size() * sizeof(float)),
      {static_cast<int32_t>(pairs)}, mlx::Dtype::F32);
}

// Builds a [1, 1, length, length] mask that is 0 where row and column lie in the same image block.
// It returns nothing when there is no block, and also when the ids cannot be read back or the mask
// cannot be built; forward_h then runs without an overlay.
std::optional<mlx::Array> image_block_overlay(const mlx::Array& ids, int32_t length, mlx::Device device) {
  auto bytes = ids.to_bytes();
  // The size test proves that the ids are 4 bytes wide and that there are exactly `length` of
  // them, which the memcpy into host depends on.
  if (!bytes.ok() || bytes->size() != static_cast<size_t>(length) * 4) return std::nullopt;
  std::vector<uint32_t> host(static_cast<size_t>(length));
  std::memcpy(host.data(), bytes->data(), bytes->size());
  std::vector<std::pair<int32_t, int32_t>> blocks;  // [first, end)
  int32_t open = -1;  // first position of the open block; -1: none
  for (int32_t i = 0; i < length; ++i) {
    if (host[i] == kImageStart) {
      // A second start marker before an end marker moves the opening forward. For ids [text,
      // start, a, b, end] open becomes 2 and the end at index 4 yields the block [2, 4).
      open = i + 1;
    } else if (host[i] == kImageEnd) {
      // An end marker without a start is ignored, and so is an empty block: a start at 1 and an
      // end at 2 give open 2, which is not below 2.
      if (open >= 0 && open < i) blocks.emplace_back(open, i);
      open = -1;
    }
  }
  if (blocks.empty()) return std::nullopt;
  // The mask takes length * length floats on the host. The fill of -1e30 is finite and still
  // within range after the cast to bf16, and cells between two different images keep it.
  std::vector<float> mask(static_cast<size_t>(length) * length, -1e30f);
  for (const auto& [first, end] : blocks) {
    for (int32_t r = first; r < end; ++r)
      for (int32_t c = first; c < end; ++c) mask[static_cast<size_t>(r) * length + c] = 0.0f;
  }
  auto f32 = mlx::Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(mask.data()), mask.size() * sizeof(float)),
      {1, 1, length, length}, mlx::Dtype::F32);
  if (!f32.ok()) return std::nullopt;
  auto bf16 = f32->astype(mlx::Dtype::Bf16, device);
  if (!bf16.ok()) return std::nullopt;
  return std::move(bf16).value();
}

// Scales by the square root of hidden_size, so a width of 1024 multiplies the embedding by 32. The
// result gets a batch axis of 1, the shape that last_positions slices.
Result<mlx::Array> Gemma4Text::embed(const mlx::Array& ids, int32_t length, mlx::Device device) const {
  mlx::Array h = TRY(embed_tokens.forward(ids, device));
  h = TRY(layers::scale_in_dtype(h, std::sqrt(static_cast<float>(config.hidden_size)), device));
  return h.reshape({1, length, static_cast<int32_t>(config.hidden_size)}, device);
}

// Runs every layer in order and returns the hidden state before the final norm. Each layer either
// computes its own keys and values or borrows those of the layer named in previous_kvs. With
// shares_out set, the shares are handed to the caller once the loop has finished.
Result<mlx::Array> Gemma4Text::run_layers(const mlx::Array& h0, const mlx::Array& ids, std::vector<KvCache>* caches,
                                          const mlx::Array* overlay, std::vector<std::optional<SharedKv>>* shares_out,
                                          mlx::Device device) const {
  const bool cached = caches != nullptr && !caches->empty();
  // Read once before any layer receives its cache, so that all layers of the pass work from the
  // same starting position.
  const int32_t offset = offset_of(caches);
  const auto per_layer = TRY(compute_per_layer_inputs(ids, h0, device));
  // Both vectors get their full size up front and are not resized in the loop, because LayerInputs
  // holds pointers to their elements.
  std::vector<std::optional<SharedKv>> shares(layers.size());
  std::vector<std::vector<SharedKv>> row_shares(layers.size());
  mlx::Array h = TRY(h0.try_clone());
  for (size_t j = 0; j < layers.size(); ++j) {
    // s == j marks a layer with its own keys and values. Otherwise s should name an earlier layer,
    // since shares[s] is filled only after layer s has run.
    const size_t s = previous_kvs[j];
    LayerInputs in;
    if (cached) {
      if (j >= caches->size()) {
        return common::fail(Error::model("gemma4: cache slice holds " + std::to_string(caches->size()) +
                                         " entries but layer " + std::to_string(j) +
                                         " needs its own slot — callers must pass one cache per layer"));
      }
      in.ring = s < caches->size() && (*caches)[s].rotating().has_value();
      // The shared-KV capture hands the pass's keys and values on in time order.
      in.rows_as_steps = shares_out == nullptr;
      if (s == j) {
        in.cache = &(*caches)[j];
        in.row_shares_out = &row_shares[j];
      } else {
        // A borrowing layer gets no cache of its own to write to; it receives the share, the
        // producer's cache as read-only, and the producer's row shares if there are any.
        in.share = shares[s] ? &*shares[s] : nullptr;
        in.producer = s < j ? &(*caches)[s] : nullptr;
        in.row_shares = s < j && !row_shares[s].empty() ? &row_shares[s] : nullptr;
      }
    } else if (s != j) {
      in.share = shares[s] ? &*shares[s] : nullptr;
    }
    in.per_layer_input = per_layer ? &(*per_layer)[j] : nullptr;
    in.overlay = overlay;
    auto [next, share] = TRY(layers[j].forward(h, offset, in, device));
    h = std::move(next);
    if (share) shares[j] = std::move(share);
  }
  if (shares_out != nullptr) *shares_out = std::move(shares);
  return h;
}

// Expects hidden states that have not been through the final norm, as run_layers returns them.
// Passing the result of apply_final_norm would apply the norm twice.
Result<mlx::Array> Gemma4Text::logits_from_hidden(const mlx::Array& hidden, mlx::Device device) const {
  mlx::Array normed = TRY(norm.forward(hidden, device));
  mlx::Array logits = TRY(embed_tokens.as_linear(normed, device));
  return layers::softcap_fused(logits, ops::arith::scalar_f32(config.final_logit_softcapping), device);
}

Result<mlx::Array> Gemma4Text::apply_final_norm(const mlx::Array& hidden, mlx::Device device) const {
  return norm.forward(hidden, device);
}

// h0 must already be scaled, as embed leaves it. The ids are still needed beside it, for the
// per-layer inputs and for finding image blocks.
Result<mlx::Array> Gemma4Text::forward_h(const mlx::Array& h0, const mlx::Array& ids, int32_t length,
                                         std::vector<KvCache>* caches, bool overlay, mlx::Device device) const {
  std::optional<mlx::Array> blocks;
  // The overlay has only `length` columns and so no room for cached positions, which limits it to
  // a pass from position 0. A single token cannot hold a block.
  if (overlay && offset_of(caches) == 0 && length >= 2) blocks = image_block_overlay(ids, length, device);
  mlx::Array h = TRY(run_layers(h0, ids, caches, blocks ? &*blocks : nullptr, nullptr, device));
  return logits_from_hidden(TRY(last_positions(h, length, 1, device)), device);
}

Result<mlx::Array> Gemma4Text::forward_arr(const mlx::Array& ids, int32_t length, std::vector<KvCache>* caches,
                                           mlx::Device device) const {
  return forward_h(TRY(embed(ids, length, device)), ids, length, caches, false, device);
}

Result<mlx::Array> Gemma4Text::forward_seq_with_cache(std::span<const uint32_t> ids, std::vector<KvCache>* caches,
                                                      mlx::Device device) const {
  mlx::Array arr = TRY(ids_array(ids));
  return forward_arr(arr, static_cast<int32_t>(ids.size()), caches, device);
}

// All ids pass through the layers and the caches, but only the last k positions reach the output
// head, which saves computing vocabulary-wide logits for the rest.
Result<mlx::Array> Gemma4Text::forward_last_k(std::span<const uint32_t> ids, size_t k, std::vector<KvCache>& caches,
                                              mlx::Device device) const {
  const auto length = static_cast<int32_t>(ids.size());
  mlx::Array arr = TRY(ids_array(ids));
  mlx::Array h = TRY(run_layers(TRY(embed(arr, length, device)), arr, &caches, nullptr, nullptr, device));
  return logits_from_hidden(TRY(last_positions(h, length, static_cast<int32_t>(k), device)), device);
}

// Ids of any shape are flattened into one sequence with batch size 1: a [2, 5] input is read as 10
// consecutive tokens, not as two rows. No cache is used.
Result<mlx::Array> Gemma4Text::forward_seq_logits_all(const mlx::Array& ids, mlx::Device device) const {
  int32_t length = 1;
  for (int32_t d : ids.shape()) length *= d;
  mlx::Array flat = TRY(ids.reshape({length}, device));
  mlx::Array h = TRY(run_layers(TRY(embed(flat, length, device)), flat, nullptr, nullptr, nullptr, device));
  return logits_from_hidden(h, device);
}

Result<SharedKvCapture> Gemma4Text::forward_hidden_states_shared_kv(std::span<const uint32_t> ids, size_t k,
                                                                    std::vector<KvCache>& caches,
                                                                    mlx::Device device) const {
  // Checked before the layers run, so a bad k is refused while the caches are still untouched.
  if (k < 1 || k > ids.size()) {
    return common::fail(Error::model("forward_hidden_states_shared_kv: k=" + std::to_string(k) +
                                     " out of range for seq=" + std::to_string(ids.size())));
  }
  const auto length = static_cast<int32_t>(ids.size());
  // Taken before run_layers gets the caches, so the capture reports where this pass began and not
  // where it ended.
  const int32_t offset = offset_of(&caches);
  mlx::Array arr = TRY(ids_array(ids));
  std::vector<std::optional<SharedKv>> shares;
  mlx::Array h = TRY(run_layers(TRY(embed(arr, length, device)), arr, &caches, nullptr, &shares, device));
  auto sliding = TRY(materialise_shared_kv(*this, shares, caches, LayerType::SlidingAttention, device));
  if (!sliding) return common::fail(Error::model("forward_hidden_states_shared_kv: no sliding-layer K/V captured"));
  auto full = TRY(materialise_shared_kv(*this, shares, caches, LayerType::FullAttention, device));
  if (!full) return common::fail(Error::model("forward_hidden_states_shared_kv: no full-layer K/V captured"));
  // These positions are cut before the final norm; apply_final_norm is there for a consumer that
  // wants them normed.
  mlx::Array positions = TRY(last_positions(h, length, static_cast<int32_t>(k), device));
  return SharedKvCapture{std::move(sliding->first), std::move(sliding->second), std::move(full->first),
                         std::move(full->second), std::move(positions), offset};
}

}  // namespace tessel::models::gemma4
