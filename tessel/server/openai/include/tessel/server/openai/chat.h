#pragma once
// POST /v1/chat/completions: reads and checks the request in this protocol's terms, then hands
// it to the shared order of a generation request (completion::run) with its blocking and
// streamed answers. Every refusal on the way is an OpenAI-style error body, counted in its
// error category.

#include "tessel/server/http/route.h"

namespace tessel::server::openai {

HttpResponse chat_completions(AppState state, RouteRequest& request);

}  // namespace tessel::server::openai
