/*
 * Computes the vectors of an embedding job, input by input, and encodes them as JSON values. Each
 * pass of the loop in compute_embeddings checks for cancellation, takes a turn, locks the GPU
 * mutex, makes sure the slot holds the right model and task, and then runs the text or image path.
 * The slot and the GPU mutex are shared with other requests, so nothing learned about the model in
 * one pass is relied on in the next. The first failure ends the job and drops the vectors already
 * computed.
 */
#include "tessel/server/embeddings/compute.h"

#include <bit>
#include <cmath>
#include <shared_mutex>

#include "common/base64.h"
#include "common/log.h"
#include "tessel/mlx/runtime.h"
#include "tessel/models/multimodal_cache/key.h"

namespace tessel::server::embeddings {
namespace {

constexpr const char* kTarget = "tessel_server::embeddings";

using Vectors = std::vector<std::vector<float>>;

// Gives one inner number array per token vector. It has no base64 form, which is why check_choices
// refuses that combination beforehand.
nlohmann::ordered_json multi_embedding(const Vectors& vectors) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& v : vectors) out.push_back(float_embedding(v));
  return out;
}

nlohmann::ordered_json single_embedding(const std::vector<float>& vector, bool base64) {
  if (base64) return base64_embedding(vector);
  return float_embedding(vector);
}

// Makes the slot hold the requested model, loading it when another one (or none) is there.
common::Result<void, EmbedError> ensure_model(const EmbedJob& job) {
  {
    // This read lock must end with its block: the write lock taken further down is on the same
    // lock, and a thread holding both would block itself.
    std::shared_lock read(job.slot->lock);
    if (job.slot->model && job.slot->model->id == job.model_id) return {};
  }
  common::log(common::LogLevel::Info, kTarget, "embeddings: loading jina-v4",
              {{"model_id", job.model_id}, {"path", job.model_dir.string()}});
  // Loading runs without the slot lock, and the slot is not touched until it has succeeded. The
  // previous model stays in the slot meanwhile, so both can be in memory at once.
  auto loaded = job.ops.load(job.model_dir);
  if (!loaded.ok()) {
    return common::fail(
        EmbedError::unavailable("failed to load '" + job.model_id + "': " + loaded.error().display()));
  }
  // Built before the write lock is taken, so that lock covers little more than a pointer
  // assignment.
  auto fresh = std::make_shared<JinaEmbedModel>(JinaEmbedModel{std::move(loaded).value(), job.model_id});
  std::unique_lock write(job.slot->lock);
  job.slot->model = std::move(fresh);
  return {};
}

common::Result<nlohmann::ordered_json, EmbedError> embed_text(const jina::JinaV4& model, const EmbedJob& job,
                                                              std::span<const int64_t> ids) {
  if (job.multivector) {
    auto vectors = model.embed_multi(ids);
    if (!vectors.ok()) return common::fail(EmbedError::internal("embed_multi failed: " + vectors.error().display()));
    return multi_embedding(*vectors);
  }
  auto vector = model.embed_single(ids, job.dimensions);
  if (!vector.ok()) return common::fail(classify_single_err(vector.error()));
  return single_embedding(*vector, job.base64);
}

common::Result<nlohmann::ordered_json, EmbedError> embed_image(const jina::JinaV4& model, const EmbedJob& job,
                                                               std::span<const int64_t> prompt_ids,
                                                               const jina::PixelValues& image) {
  // An absent cache and one with a budget of zero are treated alike: the model gets a null
  // pointer.
  models::multimodal_cache::MultimodalCache* cache =
      job.mm_cache && job.mm_cache->budget_bytes() != 0 ? job.mm_cache.get() : nullptr;
  const uint64_t sig = models::multimodal_cache::model_sig(job.model_id);
  // Both output shapes start from these hidden states. The result is checked inside each branch
  // because the failure differs: always Internal for multi-vector output, classified by its text
  // for a single vector.
  auto hidden = model.image_hidden(prompt_ids, image, cache, sig);
  if (job.multivector) {
    if (!hidden.ok()) return common::fail(EmbedError::internal("embed_image_multi failed: " + hidden.error().display()));
    auto vectors = model.embed_image_multi(hidden->hidden);
    if (!vectors.ok())
      return common::fail(EmbedError::internal("embed_image_multi failed: " + vectors.error().display()));
    return multi_embedding(*vectors);
  }
  if (!hidden.ok()) return common::fail(classify_single_err(hidden.error()));
  auto vector = model.embed_image_single(hidden->hidden, hidden->ids, job.dimensions);
  if (!vector.ok()) return common::fail(classify_single_err(vector.error()));
  return single_embedding(*vector, job.base64);
}

}  // namespace

// The choice rests on the wording of the error, so rewording either phrase in the model code would
// turn a 400 into a 500. Image failures pass through here too and get the same "embed_single
// failed: " prefix.
EmbedError classify_single_err(const Error& error) {
  std::string text = error.display();
  if (text.find("invalid truncate_dim") != std::string::npos || text.find("exceeds embedding dim") != std::string::npos)
    return EmbedError::bad_request(std::move(text));
  return EmbedError::internal("embed_single failed: " + text);
}

nlohmann::ordered_json float_embedding(std::span<const float> vector) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const float x : vector) {
    // JSON has no NaN or infinity. A null keeps the later components in their places: {0.5, NaN,
    // -1} becomes [0.5, null, -1.0].
    if (std::isfinite(x)) {
      out.push_back(static_cast<double>(x));
    } else {
      out.push_back(nullptr);
    }
  }
  return out;
}

std::string base64_embedding(std::span<const float> vector) {
  std::string bytes;
  bytes.reserve(vector.size() * 4);
  for (const float x : vector) {
    // Shifting the bits out lowest byte first gives the same order on any host. For example, 1.0f
    // is 0x3F800000, giving bytes 00 00 80 3F and, alone, the string "AACAPw==".
    const auto bits = std::bit_cast<uint32_t>(x);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((bits >> shift) & 0xff));
  }
  return common::base64_encode(bytes);
}

EmbedResult compute_embeddings(EmbedJob job) {
  const auto* texts = std::get_if<TextInputs>(&job.inputs);
  const auto* images = std::get_if<ImageInputs>(&job.inputs);
  // The variant has two alternatives, so images is set whenever texts is null. A count of zero
  // returns an empty list without loading a model.
  const size_t count = texts != nullptr ? texts->ids.size() : images->images.size();
  std::vector<EmbeddingData> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (job.cancel.cancelled()) return common::fail(EmbedError::unavailable("embedding request cancelled"));
    // Declared before the locks so that it is destroyed after them: the slot and the GPU mutex are
    // free by the time the turn is given back.
    EmbedTurn turn;
    if (job.take_turn) {
      auto taken = job.take_turn();
      if (!taken.ok()) {
        // The body is copied into the message first, because the next statement moves the whole
        // response away.
        EmbedError refused{EmbedError::Kind::Refused, taken.error().body, nullptr};
        refused.answer = std::make_shared<const HttpResponse>(std::move(taken).error());
        return common::fail(std::move(refused));
      }
      turn = std::move(taken).value();
    }
    // The GPU mutex comes first, then the slot, on every path.
    std::lock_guard gpu(*job.gpu_mutex);
    // Called before the slot is locked below, since it takes that lock itself. The GPU mutex stays
    // held in between, so another job using the same mutex cannot replace the model in the gap.
    auto ensured = ensure_model(job);
    if (!ensured.ok()) return common::fail(std::move(ensured).error());

    // Write-locked throughout: switching adapters changes the model. Another request may have
    // loaded its model or task since the last input, so both are checked again per input.
    std::unique_lock write(job.slot->lock);
    jina::JinaV4& model = job.slot->model->model;
    if (model.active_task != job.task) {
      auto switched = job.ops.switch_task(model, job.task);
      if (!switched.ok()) return common::fail(EmbedError::internal("apply_task failed: " + switched.error().display()));
      // Recorded only after a successful switch, so a failed one is tried again by the next input
      // that needs this task.
      model.active_task = job.task;
    }
    mlx::ensure_gpu_default_stream();
    auto embedding =
        texts != nullptr ? embed_text(model, job, texts->ids[i]) : embed_image(model, job, images->prompt_ids, images->images[i]);
    if (!embedding.ok()) return common::fail(std::move(embedding).error());
    out.push_back({i, std::move(embedding).value()});
  }
  return out;
}

}  // namespace tessel::server::embeddings
