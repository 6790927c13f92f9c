/*
 * Answers with a constant JSON body, using neither the state nor the request.
 */
#include "tessel/server/http/health.h"

namespace tessel::server {

HttpResponse health(AppState, RouteRequest&) {
  HttpResponse res;
  res.content_type = "application/json";
  res.body = R"({"ok":true})";
  return res;
}

}  // namespace tessel::server
