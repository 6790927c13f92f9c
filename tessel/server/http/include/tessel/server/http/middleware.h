#pragma once
// The layers every request passes on its way to its route (outermost first): the panic guard,
// then the request time limit.

#include <memory>

#include "tessel/server/http/route.h"

namespace tessel::server {

// The rest of the stack below a layer.
using Next = std::function<HttpResponse(AppState, std::shared_ptr<RouteRequest>)>;

// The request time limit: the server's maximum (AppState::max_timeout_secs; 0 turns the limit
// off, header unread), lowered by a valid "x-request-timeout-seconds" header. A header that is
// not a positive whole number is answered 400 without running the rest. The rest runs on the
// blocking pool; when the limit passes first, its cancel token is cancelled, its unfinished work
// is left to end on its own and the answer is 408. A streamed answer whose head came in time
// gets the deadline (RouteRequest::deadline) and ends itself there.
HttpResponse timeout_mw(AppState state, std::shared_ptr<RouteRequest> request, const Next& next);

// The panic guard: a failure thrown by the rest (the time limit included) is logged with the
// request's method and target and answered 500 with a fixed body; other requests go on.
HttpResponse catch_unwind(AppState state, std::shared_ptr<RouteRequest> request, const Next& next);

}  // namespace tessel::server
