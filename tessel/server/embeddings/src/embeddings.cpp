/*
 * Answers an embeddings request from body to JSON reply. The handler parses the body, checks the
 * options and the registry entry, and turns the input into token ids or preprocessed images before
 * it builds an EmbedJob. Image preparation and the computation run on the blocking pool while the
 * handler waits for them. Each stage returns its own error response at once, so the token limits
 * are enforced before any model is loaded. Vectors come back in input order, and the token count
 * gathered during preparation becomes the usage figure.
 */
#include "tessel/server/embeddings/embeddings.h"

#include <exception>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "common/log.h"
#include "tessel/server/admission/request_admission.h"
#include "tessel/server/embeddings/compute.h"
#include "tessel/server/embeddings/request.h"
#include "tessel/server/http/errors.h"
#include "tessel/server/image_io/image_io.h"
#include "tessel/server/logged_json/logged_json.h"
#include "tessel/server/tokenizer_io/tokenizer_io.h"

namespace tessel::server::embeddings {
namespace {

using ordered_json = nlohmann::ordered_json;
constexpr const char* kTarget = "tessel_server::embeddings";

// Every error this endpoint writes itself counts once, in its category.
HttpResponse err(const AppState& state, ApiError category, int status, std::string_view type,
                 std::string_view message) {
  state.errors->add(category);
  return error_response(status, type, message);
}
HttpResponse bad_request(const AppState& state, std::string_view message) {
  return err(state, ApiError::BadRequest, 400, "invalid_request_error", message);
}
// Counted as Upstream although the answer is a 503 from this endpoint.
HttpResponse unavailable(const AppState& state, std::string_view message) {
  return err(state, ApiError::Upstream, 503, "service_unavailable", message);
}
HttpResponse internal(const AppState& state, std::string_view message) {
  return err(state, ApiError::Internal, 500, "internal_error", message);
}

// Maps a failure of the computation or of image preparation to its response. The first three kinds
// go through err and are counted there; a Refused answer is returned as it stands, because
// counting it here would count it twice.
HttpResponse embed_error(const AppState& state, const EmbedError& error) {
  switch (error.kind) {
    case EmbedError::Kind::BadRequest: return bad_request(state, error.message);
    case EmbedError::Kind::Unavailable: return unavailable(state, error.message);
    case EmbedError::Kind::Internal: return internal(state, error.message);
    case EmbedError::Kind::Refused:
      if (error.answer) return *error.answer;
      return unavailable(state, error.message);
  }
  return internal(state, error.message);
}

// The request's choices once checked, in the order the checks run.
struct Choices {
  bool base64 = false;
  jina::JinaV4Task task = jina::JinaV4Task::Retrieval;
  std::string prefix;  // "Query" or "Passage"
};

// Absent options take their defaults, so a request with none of them gives float output, the
// retrieval task and the "Query" prefix. The first check that fails decides the message.
common::Result<Choices, std::string> check_choices(const EmbeddingsRequest& r) {
  Choices c;
  const std::string encoding = r.encoding_format.value_or("float");
  if (encoding != "float" && encoding != "base64")
    return common::fail(std::string("encoding_format must be 'float' or 'base64'"));
  c.base64 = encoding == "base64";
  // Multi-vector output is written as arrays of numbers only, so this pair is refused here and not
  // silently answered in another format.
  if (c.base64 && r.return_multivector)
    return common::fail(std::string("encoding_format 'base64' is not supported with return_multivector=true"));
  const auto task = jina::task_from_name(r.task.value_or("retrieval"));
  if (!task) return common::fail(std::string("task must be one of 'retrieval', 'text-matching', 'code'"));
  c.task = *task;
  // The name is checked even where it has no effect. With "passage", the retrieval task gives
  // "Passage" but text matching gives "Query", while an unknown name is refused for every task.
  const std::string prompt_name = r.prompt_name.value_or("query");
  if (prompt_name != "query" && prompt_name != "passage")
    return common::fail(std::string("prompt_name must be 'query' or 'passage'"));
  // Text matching is symmetric: both sides are embedded as queries.
  c.prefix = prompt_name == "passage" && c.task != jina::JinaV4Task::TextMatching ? "Passage" : "Query";
  return c;
}

// The tokenizer yields 32-bit unsigned ids and the model takes 64-bit signed ones; every value
// fits.
std::vector<int64_t> widened(const std::vector<uint32_t>& ids) { return {ids.begin(), ids.end()}; }

// Image references to preprocessed pixels; only references that carry their bytes are read (as in
// chat). Decoding takes time, so this runs on the blocking pool, never on a thread that serves
// requests.
common::Result<std::vector<jina::PixelValues>, EmbedError> prepare_images(const std::filesystem::path& model_dir,
                                                                          const std::vector<std::string>& refs) {
  // Read once for all images, and before any of them. A failure here is the server's (Internal),
  // whereas a reference that cannot be read or decoded is the client's (BadRequest) and ends the
  // whole request.
  auto settings = jina::ImagePreprocessConfig::from_model_dir(model_dir);
  if (!settings.ok())
    return common::fail(EmbedError::internal("preprocessor_config load failed: " + settings.error().display()));
  std::vector<jina::PixelValues> out;
  out.reserve(refs.size());
  for (const std::string& ref : refs) {
    auto bytes = image_io::load_client_image(ref);
    if (!bytes.ok()) return common::fail(EmbedError::bad_request(bytes.error()));
    auto pixels = jina::preprocess_image_bytes(*bytes, *settings);
    if (!pixels.ok())
      return common::fail(EmbedError::bad_request("image preprocess failed: " + pixels.error().display()));
    out.push_back(std::move(pixels).value());
  }
  return out;
}

// Runs `work` on the blocking pool and waits; a throw inside it comes back as the message.
template <class T, class F>
common::Result<T, std::string> on_blocking_pool(const AppState& state, F work) {
  // The handle's get waits for the work and rethrows what it threw. When T is itself a Result, the
  // caller has two layers to check: the outer one for a throw, the inner one for a failure the
  // work returned.
  auto handle = state.blocking->spawn(std::move(work));
  try {
    return handle.get();
  } catch (const std::exception& e) {
    return common::fail(std::string(e.what()));
  } catch (...) {
    return common::fail(std::string("unknown failure"));
  }
}

// Takes the data by value so that the vectors can be moved into the body. Embedding generates no
// tokens, so the prompt count is also the total.
HttpResponse reply(const std::string& model, std::vector<EmbeddingData> data, uint64_t prompt_tokens) {
  ordered_json items = ordered_json::array();
  for (EmbeddingData& d : data)
    items.push_back({{"object", "embedding"}, {"index", d.index}, {"embedding", std::move(d.embedding)}});
  const ordered_json body = {{"object", "list"},
                             {"data", std::move(items)},
                             {"model", model},
                             {"usage", {{"prompt_tokens", prompt_tokens}, {"total_tokens", prompt_tokens}}}};
  HttpResponse res;
  res.status = 200;
  res.content_type = "application/json";
  res.body = common::json::dump(body);
  return res;
}

}  // namespace

HttpResponse embeddings(AppState state, RouteRequest& route) {
  auto extracted = LoggedJson<EmbeddingsRequest>::from_request(route.http, read_embeddings_request);
  // The error is already a complete response, so it goes out unchanged and is not counted here.
  if (!extracted.ok()) return std::move(extracted).error();
  const EmbeddingsRequest& r = extracted->value;

  auto choices = check_choices(r);
  if (!choices.ok()) return bad_request(state, choices.error());
  const EmbeddingInput::Normalized input = r.input.normalize();
  // Catches an empty list. A single empty string is still a one-element list and passes.
  if (input.empty()) return bad_request(state, "input must contain at least one text string or image");

  const ModelEntry* entry = state.registry->get(r.model);
  // Has to come before the plain null check: a refused model has no entry either, and would
  // otherwise be answered with 404 and without the reason.
  if (entry == nullptr && state.registry->refusal(r.model))
    return err(state, ApiError::Upstream, 503, "service_unavailable",
               refused_model_message(r.model, *state.registry->refusal(r.model)));
  if (entry == nullptr)
    return err(state, ApiError::NotFound, 404, "not_found_error",
               "model '" + echoed(r.model) + "' not found in registry");
  if (entry->architecture != kEmbeddingArchitecture) {
    return bad_request(state, "model '" + r.model + "' (arch '" + entry->architecture +
                                  "') is not an embedding model; /v1/embeddings requires a " +
                                  std::string(kEmbeddingArchitecture) + " snapshot");
  }
  // Needed for images as well as texts, since the image prompt is encoded too; both paths below
  // dereference it.
  if (!entry->tokenizer) return unavailable(state, "model '" + r.model + "' has no tokenizer.json");

  auto job = std::make_shared<EmbedJob>();
  uint64_t prompt_tokens = 0;
  if (!input.is_images) {
    TextInputs texts;
    for (size_t i = 0; i < input.texts.size(); ++i) {
      // The prefix is part of what is embedded, so "cats" is encoded as "Query: cats" and the
      // added tokens count towards both limits and the usage.
      auto ids = encode(*entry->tokenizer, choices->prefix + ": " + input.texts[i]);
      if (!ids.ok()) return unavailable(state, "tokenizer encode failed: " + ids.error().display());
      // The limit is inclusive: 32768 tokens pass and 32769 are refused.
      if (ids->size() > kMaxEmbeddingInputTokens) {
        return bad_request(state, "input " + std::to_string(i) + " has " + std::to_string(ids->size()) +
                                      " tokens, more than the " + std::to_string(kMaxEmbeddingInputTokens) +
                                      " one input may have; shorten it or split it into several inputs");
      }
      prompt_tokens += ids->size();
      // Checked after each input, so encoding stops as soon as the total is too large. Nine inputs
      // of 32768 tokens make 294912 and pass; a tenth brings 327680 and is refused.
      if (prompt_tokens > kMaxEmbeddingRequestTokens) {
        return bad_request(state, "the inputs have more than " + std::to_string(kMaxEmbeddingRequestTokens) +
                                      " tokens in all; send them in several requests");
      }
      texts.ids.push_back(widened(*ids));
    }
    job->inputs = std::move(texts);
  } else {
    const std::filesystem::path dir = entry->path;
    auto prepared = on_blocking_pool<common::Result<std::vector<jina::PixelValues>, EmbedError>>(
        state, [dir, refs = input.images] { return prepare_images(dir, refs); });
    // The outer result fails only when the preparation threw. A failure it returned is in the
    // inner result and keeps its own status.
    if (!prepared.ok()) return internal(state, "image preparation task panicked");
    if (!prepared->ok()) return embed_error(state, prepared->error());
    auto prompt = encode(*entry->tokenizer, kImagePrompt);
    if (!prompt.ok()) return unavailable(state, "tokenizer encode failed: " + prompt.error().display());
    // One encoded prompt serves all images and is counted once for each: a prompt of 20 tokens
    // with 3 images is reported as 60. The placeholder counts as it was encoded, without the
    // vision tokens it stands for.
    prompt_tokens = prompt->size() * input.images.size();
    job->inputs = ImageInputs{widened(*prompt), std::move(*prepared).value()};
  }

  job->model_id = r.model;
  job->model_dir = entry->path;
  job->dimensions = r.dimensions;
  job->multivector = r.return_multivector;
  job->base64 = choices->base64;
  job->task = choices->task;
  // These three are the server's own shared objects, not copies. The locking in compute_embeddings
  // works only because every job locks the same slot and mutex.
  job->slot = state.embedding_slot;
  job->mm_cache = state.mm_cache;
  job->gpu_mutex = state.gpu_mutex;
  // Each input waits its turn in the GPU queue like a generation: a full queue refuses with 429,
  // and a client that left or ran out of time stops the job before its next input.
  job->cancel = route.cancel;
  job->take_turn = [state, cancel = route.cancel]() -> common::Result<EmbedTurn, HttpResponse> {
    auto admitted = admission::wait_for_gpu(state, cancel);
    if (!admitted.ok()) return common::fail(std::move(admitted).error());
    // The permit's type is erased to a shared void pointer, which still runs the right destructor.
    // The queue place is given back when the last copy goes, at the end of that input's pass.
    return EmbedTurn(std::make_shared<engine::Admitted>(std::move(admitted).value()));
  };
  // The job's content is moved out when the work runs, so nothing after this line may read it; the
  // reply uses the request and the local token count.
  auto computed = on_blocking_pool<EmbedResult>(state, [job] { return compute_embeddings(std::move(*job)); });
  if (!computed.ok()) {
    // The exception's text goes to the log only; the client gets a fixed message.
    common::log(common::LogLevel::Error, kTarget, "embeddings: compute task panicked", {{"error", computed.error()}});
    return internal(state, "embedding compute task panicked");
  }
  if (!computed->ok()) return embed_error(state, computed->error());
  return reply(r.model, std::move(*computed).value(), prompt_tokens);
}

}  // namespace tessel::server::embeddings
