#pragma once
// The computation behind POST /v1/embeddings, run on a blocking thread: the server's one
// embedding model loaded (or replaced) in its slot, the task adapters switched when the task
// changes, one vector (or one per token) for every input, encoded for the reply.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "tessel/core/error.h"
#include "tessel/models/jina_v4/jina_v4.h"
#include "tessel/models/multimodal_cache/cache.h"
#include "tessel/server/app_state/app_state.h"
#include "tessel/server/async/cancel.h"
#include "tessel/server/http/route.h"

namespace tessel::server::embeddings {

namespace jina = models::jina_v4;

// The content of the embedding slot: the model and the registry id it was loaded for.
struct JinaEmbedModel {
  jina::JinaV4 model;
  std::string id;
};

// A failure of the computation, with the HTTP status the endpoint answers it with.
struct EmbedError {
  enum class Kind : uint8_t { BadRequest, Unavailable, Internal, Refused };
  Kind kind = Kind::Internal;
  std::string message;
  // Refused: the answer a turn's refusal gave (the queue full, the request cancelled), already
  // counted where it was made.
  std::shared_ptr<const HttpResponse> answer;

  static EmbedError bad_request(std::string m) { return {Kind::BadRequest, std::move(m), nullptr}; }
  static EmbedError unavailable(std::string m) { return {Kind::Unavailable, std::move(m), nullptr}; }
  static EmbedError internal(std::string m) { return {Kind::Internal, std::move(m), nullptr}; }
};

// Texts: each one's token ids, in input order.
struct TextInputs {
  std::vector<std::vector<int64_t>> ids;
};
// Images: the ids of the one fixed image prompt, and each image preprocessed, in input order.
struct ImageInputs {
  std::vector<int64_t> prompt_ids;
  std::vector<jina::PixelValues> images;
};
using ComputeKind = std::variant<TextInputs, ImageInputs>;

struct EmbeddingData {
  size_t index = 0;
  // An array of numbers, a base64 string, or an array of such arrays (one per token).
  nlohmann::ordered_json embedding;
};

// How a model folder becomes a model and how a model changes task; tests count both.
struct EmbedModelOps {
  std::function<Result<jina::JinaV4>(const std::filesystem::path&)> load = [](const std::filesystem::path& dir) {
    return jina::load_from_path(dir);
  };
  std::function<Result<void>(jina::JinaV4&, jina::JinaV4Task)> switch_task = [](jina::JinaV4& model,
                                                                               jina::JinaV4Task task) {
    return model.switch_task(task);
  };
};

// What a job takes before each input's computation and holds through it (the server's GPU queue
// permit), or the answer that ends the job instead.
using EmbedTurn = std::shared_ptr<void>;
using TakeTurn = std::function<common::Result<EmbedTurn, HttpResponse>()>;

struct EmbedJob {
  std::string model_id;
  std::filesystem::path model_dir;
  ComputeKind inputs;
  std::optional<uint64_t> dimensions;
  bool multivector = false;
  bool base64 = false;
  jina::JinaV4Task task = jina::JinaV4Task::Retrieval;
  std::shared_ptr<EmbeddingSlot> slot;
  std::shared_ptr<models::multimodal_cache::MultimodalCache> mm_cache;  // may be absent
  std::shared_ptr<std::mutex> gpu_mutex;
  EmbedModelOps ops;
  // Absent: every input takes its turn at once.
  TakeTurn take_turn;
  // Seen before each input: a request whose client left, or whose time ran out, stops there.
  common::CancelFlag cancel;
};

using EmbedResult = common::Result<std::vector<EmbeddingData>, EmbedError>;

// One input at a time, each in its own turn: the cancel token checked, the turn taken, the GPU
// mutex held, then the slot (read-locked to compare ids, write-locked to install a model and for
// the computation itself), all released before the next input, so chat and other requests wait
// for one input rather than a whole batch. A failed load keeps the slot's model. A cancelled
// job ends with Unavailable "embedding request cancelled".
EmbedResult compute_embeddings(EmbedJob job);

// A single-vector failure: a truncation size that is not allowed or too large is the client's
// (BadRequest with the error's text); anything else is "embed_single failed: {}".
EmbedError classify_single_err(const Error& error);

// Each component widened to a double (its shortest digits) or null when not finite.
nlohmann::ordered_json float_embedding(std::span<const float> vector);
// Standard padded base64 of the components as little-endian 4-byte floats.
std::string base64_embedding(std::span<const float> vector);

}  // namespace tessel::server::embeddings
