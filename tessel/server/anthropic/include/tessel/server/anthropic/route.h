#pragma once
// POST /v1/messages: reads and checks the request, renders the conversation (tool calls and
// their results included) through the model's chat template, resolves sampling, holds a
// forced tool choice to a call of the declared tool, loads the model, passes the admission
// gates and hands the generation to the blocking or the streamed answer. Every refusal on the
// way is an error body of this protocol, counted in its error category.

#include "tessel/server/http/route.h"

namespace tessel::server::anthropic {

HttpResponse messages(AppState state, RouteRequest& request);

}  // namespace tessel::server::anthropic
