#pragma once
// What a route handler receives: its copy of the server state and the request, which it owns
// (a handler may outlive the wait for it, see timeout.h), with the path's captured segments and
// the token that is cancelled when the request's time limit passes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/http/server.h"
#include "tessel/server/app_state/app_state.h"
#include "tessel/server/async/cancel.h"

namespace tessel::server {

using HttpRequest = common::http::Request;
using HttpResponse = common::http::Response;

struct RouteRequest {
  HttpRequest http;
  std::vector<std::string> params;  // the {id} segments of the route's path, decoded, in order
  common::CancelFlag cancel;
  // The request's time limit, when it has one: the instant on the state's clock, and the limit
  // in seconds. A streamed answer, which outlives the wait for its head, ends there itself.
  std::optional<async::TimePoint> deadline;
  uint64_t time_limit_secs = 0;
};

using RouteHandler = std::function<HttpResponse(AppState, RouteRequest&)>;

}  // namespace tessel::server
