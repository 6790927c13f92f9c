#pragma once
// The blocking answer of a chat request: the whole generation drained, its text cut at the
// first stop string, tool calls and JSON taken out, and one chat.completion body sent.

#include "tessel/server/completion/completion.h"

namespace tessel::server::openai {

// 200 with the answer, or the engine's error answer; never fails otherwise.
HttpResponse generate_blocking(completion::CompletionJob job);

}  // namespace tessel::server::openai
