#pragma once
// The request router: a fixed table of routes (one method and path each; a "{id}" segment
// matches one path segment), behind the layers every request passes (the refusal of requests
// a web page may have made, the panic guard, then the time limit). A path outside the table
// gets 404, a known path with another method 405, both with empty bodies; a GET route answers
// HEAD too (the library leaves the body out). The time limit also covers the not-found and
// wrong-method answers.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/server/http/route.h"

namespace tessel::server {

struct Route {
  std::string method;  // "GET", "POST"
  std::string path;    // "/v1/models/{id}/load"
  RouteHandler handler;
  // Answered on the connection's own thread, without the time limit's hop to the blocking pool:
  // for a cheap answer that must come however busy that pool is (the health check).
  bool at_once = false;
};

class Router {
 public:
  Router(AppState state, std::vector<Route> routes);

  // The whole stack for one request. Thread-safe; the router never changes.
  HttpResponse handle(HttpRequest request) const;
  // The same, as the HTTP server's handler.
  common::http::Handler as_handler() const;

  const AppState& state() const { return state_; }

 private:
  struct Table;
  AppState state_;
  std::shared_ptr<const Table> table_;
};

// Decodes %XX escapes of a path segment; malformed escapes stay as they are.
std::string percent_decode(std::string_view segment);

}  // namespace tessel::server
