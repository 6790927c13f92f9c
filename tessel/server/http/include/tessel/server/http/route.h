#pragma once
// What a route handler receives: its copy of the server state and the request, which it owns
// (a handler may outlive the wait for it, see timeout.h), with the path's captured segments and
// the token that is cancelled when the request's time limit passes.

#include <functional>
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
  async::CancelToken cancel;
};

using RouteHandler = std::function<HttpResponse(AppState, RouteRequest&)>;

}  // namespace tessel::server
