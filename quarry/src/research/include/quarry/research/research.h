#pragma once
// Research answers: the language model drives a short loop of index searches and document
// reads over a growing notes text (the scratchpad) until it answers. Reads the index, never
// writes it; runs on the caller's thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "quarry/config/config.h"
#include "quarry/core/error.h"
#include "quarry/embed/embedder.h"
#include "quarry/index/index_db.h"
#include "quarry/llm/llm_client.h"

namespace quarry::research {

inline constexpr size_t kScratchpadChars = 60'000;
inline constexpr size_t kDocumentTextChars = 12'000;
inline constexpr uint32_t kSearchResults = 8;

// A question runs on the thread of the request that asked it, so a model server that accepts
// requests and never finishes one must not hold that thread for the steps' full time-outs.
inline constexpr std::chrono::milliseconds kAskTimeLimit{300'000};

struct AskLimits {
  // The whole question: every model request of every step, repairs included, shares it.
  std::chrono::milliseconds total = kAskTimeLimit;
  // Asked between steps and several times a second while a model request runs; true ends the
  // question at once (the client that asked has gone, so no one would read the answer).
  std::function<bool()> cancelled;
  // Connection and reply-size limits of each request; its total and interrupt come from above.
  LlmLimits llm;
};

// Answers the question in at most max(1, research.max_iterations) model steps. `embedder` may
// be null (the index holds no vectors): searches are then keyword-only. Before the first step
// the model server must answer at all within the probe time of the limits.
Result<std::string> ask(IndexDb& db, const Config& config, Embedder* embedder, std::string_view question,
                        const AskLimits& limits = {});

// Why a question ended early: the time limit ran out, or the client left.
std::string ask_timed_out_message(std::chrono::milliseconds total, std::string_view base_url);
inline constexpr std::string_view kAskCancelled = "the question was cancelled: the client that asked it has gone";

}  // namespace quarry::research
