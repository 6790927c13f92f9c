#pragma once
// The agent engine's connection to the local inference server (tessel), over its OpenAI-style
// chat-completions API on loopback: one streamed completion per call, read as server-sent
// events line by line as they arrive, its answer text, reasoning and tool calls handed to the
// caller piece by piece. Also a cheap health probe.
//
// The client keeps no conversation state and never retries. Every completion request is
// bracketed by the shared model activity (begin before it is sent, one end whichever way it
// ends), which keeps quarry's indexing passes out of the model's way.
//
// Calls block on the calling thread (a worker) and stop when their flag is cancelled. The
// request waits up to 600 s of silence: on the CPU, reading a long prompt with its tool list
// can take minutes before the first byte.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "halyard/tools/agent_types/call_error.h"
#include "halyard/agent/inference_client/inference_chunk.h"
#include "halyard/base/foundation/agent_error.h"
#include "common/cancel_flag.h"
#include "halyard/library/inference_activity/inference_activity.h"
#include "halyard/base/settings/app_files.h"

namespace halyard {

class InferenceClient {
 public:
  // A turn's rounds are what a person waits on: they are asked with the service tier
  // "priority", which the app's own server serves before the background work queued for it
  // (quarry's enrichment, the app's warm-up and titles) and which stops such work already
  // running. Everything else is background.
  enum class Priority { background, turn };

  using ToolCall = InferenceToolCall;
  using Chunk = InferenceChunk;
  // Called on the calling thread, once per chunk, in stream order, never after the call returns.
  using ChunkHandler = std::function<void(const Chunk&)>;

  static constexpr std::chrono::seconds kSilenceLimit{600};
  static constexpr std::chrono::seconds kHealthTimeout{3};
  // The longest stream line and error body read; past them the call fails instead of filling
  // memory.
  static constexpr size_t kMaxLineBytes = size_t{16} << 20;

  // Fails with AgentError::config "bad inference url: <url>" when the URL is not an http or
  // https address. `activity` must outlive the client.
  static AgentResult<InferenceClient> make(const AppConfig& config, ModelRequestActivity& activity);
  static AgentResult<InferenceClient> make(std::string inferenceURL, std::string model,
                                           ModelRequestActivity& activity);

  const std::string& base() const { return base_; }
  const std::string& model() const { return model_; }

  // True exactly when GET <base>/models answers 200 within 3 s.
  bool isHealthy(const common::CancelFlag* cancel = nullptr) const;

  // One streamed completion of `messages` (sent unchanged), offering `tools` when there are
  // any. The handler gets any number of Token and Thinking chunks, then exactly one ToolCalls or
  // Finished, and the call returns; a failed call delivers neither end. Failures: a status
  // outside 200-299 (AgentError::service "inference HTTP <status>[: <detail>]"), the transport's
  // own failure, cancellation, or a stream line past the cap.
  //
  // Sampling and the thinking mode are the served model's own (its generation_config.json and
  // its chat template's default), so one app serves models that want different ones; `thinking`
  // asks for reasoning on or off for this request alone.
  CallResult<void> streamChat(const std::vector<nlohmann::json>& messages, const std::vector<nlohmann::json>& tools,
                              int maxTokens, const ChunkHandler& onChunk, const common::CancelFlag* cancel = nullptr,
                              std::optional<bool> thinking = std::nullopt,
                              Priority priority = Priority::background) const;

  // The request body streamChat sends.
  nlohmann::json requestBody(const std::vector<nlohmann::json>& messages, const std::vector<nlohmann::json>& tools,
                             int maxTokens, std::optional<bool> thinking = std::nullopt,
                             Priority priority = Priority::background) const;

  // The detail of an error answer from its body's lines (at most 41, concatenated): the "code"
  // and "message" of its JSON error object joined with " — ", else the text's first 200
  // characters; nothing for an empty body.
  static std::optional<std::string> errorDetail(const std::vector<std::string>& lines);

 private:
  InferenceClient(std::string base, std::string model, ModelRequestActivity& activity)
      : base_(std::move(base)), model_(std::move(model)), activity_(&activity) {}

  // base_ joined with a path component by one slash.
  std::string endpoint(std::string_view component) const;

  std::string base_;
  std::string model_;
  ModelRequestActivity* activity_;
};

}  // namespace halyard
