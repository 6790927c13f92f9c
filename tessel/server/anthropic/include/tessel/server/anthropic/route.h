#pragma once
// POST /v1/messages: reads and checks the request in this protocol's terms (the conversation
// with its tool calls and their results, the tools and the tool choice), then hands it to the
// shared order of a generation request (completion::run) with its blocking and streamed
// answers. Every refusal on the way is an error body of this protocol, counted in its error
// category.

#include "tessel/server/http/route.h"

namespace tessel::server::anthropic {

HttpResponse messages(AppState state, RouteRequest& request);

}  // namespace tessel::server::anthropic
