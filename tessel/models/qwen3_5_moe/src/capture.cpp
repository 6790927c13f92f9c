// The forwards that keep chosen layers' outputs beside the usual result, for the draft heads that
// read the model's own hidden states: the verify forwards over a short run of ids, and the
// prompt-length forward in chunks. They run the layer loop of every other forward.

#include <map>
#include <set>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/qwen3_5_moe/model.h"
#include "tessel/models/text_generation/decoder_stack.h"

namespace tessel::models::qwen3_5_moe {
namespace {

// Both kinds of forward share one path: embed the ids, run the model's layer loop with a recorder
// as its observer, then join the recorded rows. The verify forwards make a single pass and keep
// the last k positions. The chunked one repeats the pass over successive pieces of the prompt,
// with the caller's caches carrying the state between pieces, so the pieces must run in prompt
// order. Hidden states pass the final norm once, before the head.
constexpr const char* kTarget = "tessel_models::qwen3_5_moe::capture";
// Ids per pass: a prompt of 2500 ids runs as 1024, 1024 and 452.
constexpr size_t kCaptureChunk = 1024;

Error refuse(std::string text) { return Error::model(std::move(text)); }

// Rows [first, first + count) of a layer's output [1, L, hidden] for each requested layer, taken
// as the loop passes it.
class LayerRecorder {
 public:
  // The set drops repeats and the caller's order; joined() restores both from the id list it is
  // given.
  LayerRecorder(std::span<const uint32_t> ids, int32_t first, int32_t count, int32_t hidden, mlx::Device device)
      : wanted_(ids.begin(), ids.end()), first_(first), count_(count), hidden_(hidden), device_(device) {}

  Result<void> operator()(size_t layer, const mlx::Array& h) {
    if (!wanted_.contains(static_cast<uint32_t>(layer))) return {};
    const int32_t length = h.shape().at(1);
    // When the wanted range is the whole output no slice is needed. Otherwise, for 5 ids and k =
    // 2, first_ is 3 and count_ is 2, so rows 3 and 4 are kept.
    mlx::Array rows = first_ == 0 && count_ == length
                          ? TRY(h.try_clone())
                          : TRY(h.slice({0, first_, 0}, {1, first_ + count_, hidden_}, {1, 1, 1}, device_));
    recorded_.insert_or_assign(static_cast<uint32_t>(layer), std::move(rows));
    return {};
  }

  // The recorded rows in the order of `ids`, side by side on the last axis; `missing(id)` gives
  // the error of an id no layer produced.
  template <class Missing>
  Result<mlx::Array> joined(std::span<const uint32_t> ids, Missing&& missing) const {
    // The pointers refer to arrays inside recorded_, so a repeated id adds the same array twice:
    // ids {3, 3} give a last axis of 2 * hidden from one recording.
    std::vector<const mlx::Array*> parts;
    parts.reserve(ids.size());
    for (uint32_t id : ids) {
      auto it = recorded_.find(id);
      // Reached only once the layer loop has finished, since an id beyond the last layer simply
      // never matches during it.
      if (it == recorded_.end()) return common::fail(missing(id));
      parts.push_back(&it->second);
    }
    if (parts.size() == 1) return parts[0]->try_clone();
    return mlx::ops::arith::concatenate(parts, 2, device_);
  }

 private:
  std::set<uint32_t> wanted_;
  std::map<uint32_t, mlx::Array> recorded_;
  int32_t first_, count_, hidden_;
  mlx::Device device_;
};

struct CapturedTail {
  mlx::Array captured;
  mlx::Array last;  // final-normed states of the last k positions
};

// The verify forward both public forms share; `word` names the caller in its errors.
Result<CapturedTail> verify_capture(const Qwen3_5MoeText& model, const std::string& word,
                                    std::span<const uint32_t> ids, size_t k, std::span<const uint32_t> capture_ids,
                                    std::vector<kv_quant::KvCache>& kv_caches,
                                    std::vector<kv_quant::LinearAttnCache>* lin_caches, mlx::Device device) {
  // Also refuses empty ids, as no k satisfies both bounds then. The check must precede the
  // subtraction below, which is unsigned and would wrap for k > ids.size().
  if (k == 0 || k > ids.size()) {
    return common::fail(refuse(word + ": k=" + std::to_string(k) + " out of range for seq=" + std::to_string(ids.size())));
  }
  if (capture_ids.empty()) return common::fail(refuse(word + ": capture_layer_ids empty"));
  const auto length = static_cast<int32_t>(ids.size());
  const auto hidden = static_cast<int32_t>(model.config.hidden_size);
  const auto first = static_cast<int32_t>(ids.size() - k);
  const auto count = static_cast<int32_t>(k);
  mlx::Array h = TRY(model.embed_token_ids(ids, device));
  LayerRecorder recorder(capture_ids, first, count, hidden, device);
  // The observer is a std::function, which copies its callable. std::ref makes the loop fill this
  // recorder; with a copy, joined() would find no rows here.
  h = TRY(model.run_layer_loop(std::move(h), &kv_caches, lin_caches, device, std::ref(recorder)));
  // The final norm works position by position: norming only the kept rows gives their values.
  if (first != 0) h = TRY(h.slice({0, first, 0}, {1, length, hidden}, {1, 1, 1}, device));
  mlx::Array last = TRY(model.final_norm.forward(h, device));
  // Captured rows come from the recorder, so they are untouched by the final norm applied to h
  // above.
  mlx::Array captured = TRY(recorder.joined(capture_ids, [&](uint32_t id) {
    return refuse(word + ": capture layer " + std::to_string(id) +
                  " out of range (num_hidden_layers=" + std::to_string(model.layers.size()) + ")");
  }));
  return CapturedTail{std::move(captured), std::move(last)};
}

}  // namespace

Result<VerifyCapture> Qwen3_5MoeText::forward_verify_capture(std::span<const uint32_t> ids, size_t k,
                                                             std::span<const uint32_t> capture_layer_ids,
                                                             std::vector<kv_quant::KvCache>& kv_caches,
                                                             std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                                             mlx::Device device) const {
  CapturedTail tail =
      TRY(verify_capture(*this, "forward_verify_capture", ids, k, capture_layer_ids, kv_caches, lin_caches, device));
  // tail.last has already been through the final norm, as logits_from_hidden requires, so it is
  // not normed again here.
  return VerifyCapture{TRY(logits_from_hidden(tail.last, device)), std::move(tail.captured)};
}

Result<HotVerifyCapture> Qwen3_5MoeText::forward_verify_capture_hot(std::span<const uint32_t> ids, size_t k,
                                                                    std::span<const uint32_t> capture_layer_ids,
                                                                    std::vector<kv_quant::KvCache>& kv_caches,
                                                                    std::vector<kv_quant::LinearAttnCache>* lin_caches,
                                                                    mlx::Device device) const {
  CapturedTail tail = TRY(
      verify_capture(*this, "forward_verify_capture_hot", ids, k, capture_layer_ids, kv_caches, lin_caches, device));
  return HotVerifyCapture{std::move(tail.captured), std::move(tail.last)};
}

Result<ChunkedCapture> Qwen3_5MoeText::forward_verify_capture_chunked(
    std::span<const uint32_t> ids, std::span<const uint32_t> capture_layer_ids,
    std::vector<kv_quant::KvCache>& kv_caches, std::vector<kv_quant::LinearAttnCache>* lin_caches,
    mlx::Device device) const {
  if (capture_layer_ids.empty()) return common::fail(refuse("forward_verify_capture_chunked: capture_layer_ids empty"));
  // No last position to answer for: refused rather than run as an empty chunk.
  if (ids.empty()) return common::fail(refuse("forward_verify_capture_chunked: empty prompt"));
  const auto hidden = static_cast<int32_t>(config.hidden_size);
  const std::string layer_count = std::to_string(layers.size());
  // Read once for the whole prompt; the log fields' strings are built only when debug logging is
  // on.
  const bool debug = common::min_log_level() <= common::LogLevel::Debug;
  std::vector<mlx::Array> chunks;
  // No loop condition: the last chunk returns from the body, and every other chunk moves pos
  // forward by kCaptureChunk.
  for (size_t pos = 0;; ) {
    const size_t end = std::min(pos + kCaptureChunk, ids.size());
    const auto n = static_cast<int32_t>(end - pos);
    // With <=, a prompt of exactly 2048 ids ends at pos 1024, so no empty third chunk follows.
    const bool is_last = ids.size() <= pos + kCaptureChunk;
    if (debug) {
      COMMON_LOG(common::LogLevel::Debug, kTarget, "eagle3 prefill chunk",
                 {{"pos", std::to_string(pos)}, {"end", std::to_string(end)}, {"chunk_n", std::to_string(n)},
                  {"is_last", is_last ? "true" : "false"}});
    }
    // A fresh recorder for each chunk, covering all n of its positions, so nothing recorded for an
    // earlier chunk can be joined again.
    LayerRecorder recorder(capture_layer_ids, 0, n, hidden, device);
    mlx::Array h = TRY(embed_token_ids(ids.subspan(pos, end - pos), device));
    // Advances the caller's caches by this chunk. If a later step fails, they keep the tokens
    // already run.
    h = TRY(run_layer_loop(std::move(h), &kv_caches, lin_caches, device, std::ref(recorder)));
    // An unknown id already fails on the first chunk, so the wording depends on prompt length: up
    // to 1024 ids gives the first message, a longer prompt the second.
    mlx::Array captured = TRY(recorder.joined(capture_layer_ids, [&](uint32_t id) {
      return is_last ? refuse("forward_chunk_capture_last_logit: capture layer " + std::to_string(id) + " out of range")
                     : refuse("forward_hidden_states_multi: capture layer " + std::to_string(id) +
                              " out of range (num_hidden_layers=" + layer_count + ")");
    }));
    // MLX arrays are lazy. Evaluating here computes the rows now, instead of letting the pending
    // graph grow over all the chunks.
    TRY_VOID(captured.eval());
    chunks.push_back(std::move(captured));
    if (!is_last) {
      pos = end;
      continue;
    }
    // Only the prompt's final position needs logits, so the norm and the head run on one row: for
    // a last chunk of 452 ids, row 451.
    h = TRY(h.slice({0, n - 1, 0}, {1, n, hidden}, {1, 1, 1}, device));
    mlx::Array logits = TRY(logits_from_hidden(TRY(final_norm.forward(h, device)), device));
    if (chunks.size() == 1) return ChunkedCapture{std::move(logits), std::move(chunks[0])};
    std::vector<const mlx::Array*> parts;
    // The pointers stay valid because chunks no longer grows at this point.
    for (const auto& c : chunks) parts.push_back(&c);
    // Axis 1 is the position, so chunks of 1024, 1024 and 452 rows join to 2500; joined() used
    // axis 2 to set layers side by side.
    return ChunkedCapture{std::move(logits), TRY(mlx::ops::arith::concatenate(parts, 1, device))};
  }
}

}  // namespace tessel::models::qwen3_5_moe
