/*
 * Splits a request path into segments, finds the route whose template fits, and runs its handler
 * behind the guards. Router::handle first refuses foreign requests, then calls catch_unwind around
 * the timed step, which goes through timeout_mw unless the route is marked at_once, and ends in
 * dispatch. Dispatch fills the captures and answers 404 or 405 itself when no route fits. The
 * table is built once in the constructor and then shared as read-only data by copies of the router
 * and by work still running.
 */
#include "tessel/server/http/router.h"

#include "tessel/server/http/client_watch.h"
#include "tessel/server/http/middleware.h"
#include "tessel/server/http/request_guard.h"

namespace tessel::server {
namespace {

// Empty segments are kept, so "/health/" gives "health" and "" and does not fit the one-segment
// template "/health". The views point into the path, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.starts_with('/')) return segments;
  size_t pos = 1;
  while (true) {
    size_t slash = path.find('/', pos);
    segments.push_back(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return segments;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

HttpResponse empty(int status) {
  HttpResponse res;
  res.status = status;
  return res;
}

}  // namespace

std::string percent_decode(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    // An escape that is cut short or has a non-hex digit is copied as it stands. "a%2Fb" becomes
    // "a/b", while "a%2" and "a%zz" stay unchanged.
    if (segment[i] == '%' && i + 2 < segment.size()) {
      int hi = hex_value(segment[i + 1]);
      int lo = hex_value(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(segment[i]);
  }
  return out;
}

struct Router::Table {
  struct Entry {
    Route route;
    std::vector<std::string> segments;  // "{id}" marks a capture
  };
  std::vector<Entry> entries;

  // The route for the request, with its captures; nullptr with `path_known` when the path
  // exists under other methods only (their names in `allowed`).
  const Entry* match(std::string_view method, std::string_view path, std::vector<std::string>& params,
                     bool& path_known, std::string& allowed) const {
    auto segments = split_path(path);
    path_known = false;
    // Entries are tried in the order they were registered, and the first one that fits both path
    // and method wins.
    for (const auto& entry : entries) {
      if (entry.segments.size() != segments.size()) continue;
      std::vector<std::string> captured;
      bool same = true;
      for (size_t i = 0; i < segments.size() && same; ++i) {
        if (entry.segments[i] == "{id}") {
          same = !segments[i].empty();
          // Decoding comes after the split, so an escaped slash stays inside one capture and
          // cannot add a segment.
          captured.push_back(percent_decode(segments[i]));
        } else {
          same = entry.segments[i] == segments[i];
        }
      }
      if (!same) continue;
      // The search goes on after a path that fits under another method, because a later entry may
      // have the right one. Until then the methods passed over pile up, for example
      // "GET,HEAD,POST".
      path_known = true;
      bool head_on_get = method == "HEAD" && entry.route.method == "GET";
      if (entry.route.method == method || head_on_get) {
        params = std::move(captured);
        return &entry;
      }
      if (!allowed.empty()) allowed += ",";
      allowed += entry.route.method;
      if (entry.route.method == "GET") allowed += ",HEAD";
    }
    return nullptr;
  }

  // Whether the request goes to a route marked at_once (matched as `match` would).
  bool answers_at_once(std::string_view method, std::string_view path) const {
    std::vector<std::string> params;
    bool path_known = false;
    std::string allowed;
    const Entry* entry = match(method, path, params, path_known, allowed);
    return entry != nullptr && entry->route.at_once;
  }
};

Router::Router(AppState state, std::vector<Route> routes) : state_(std::move(state)) {
  auto table = std::make_shared<Table>();
  for (auto& route : routes) {
    std::vector<std::string> segments;
    // The segments are copied to strings because the views point into route.path, and the route is
    // moved away on the next line.
    for (auto s : split_path(route.path)) segments.emplace_back(s);
    table->entries.push_back({std::move(route), std::move(segments)});
  }
  table_ = std::move(table);
}

HttpResponse Router::handle(HttpRequest http) const {
  if (auto refusal = refuse_foreign_request(http)) return std::move(*refusal);
  auto request = std::make_shared<RouteRequest>();
  request->http = std::move(http);
  // The innermost step holds the table itself, not the router: work cut off by the time limit
  // may finish after the server has stopped.
  Next dispatch = [table = table_](AppState state, std::shared_ptr<RouteRequest> req) {
    bool path_known = false;
    std::string allowed;
    const auto* entry = table->match(req->http.method, req->http.path, req->params, path_known, allowed);
    if (entry) return entry->route.handler(std::move(state), *req);
    if (!path_known) return empty(404);
    auto res = empty(405);
    res.set_header("Allow", allowed);
    return res;
  };
  Next timed = [dispatch, table = table_](AppState state, std::shared_ptr<RouteRequest> req) {
    // Unknown paths are not at_once, so they pass through timeout_mw too before dispatch answers
    // them.
    if (table->answers_at_once(req->http.method, req->http.path)) return dispatch(std::move(state), std::move(req));
    return timeout_mw(std::move(state), std::move(req), dispatch);
  };
  // A client that leaves before its answer cancels the work for it, as its time limit would.
  ClientWatch watch(state_.timers.get(), request->http.client_connected, request->cancel);
  // The watch is built before the request is moved from, and as a local it lasts until the answer
  // is returned.
  return catch_unwind(state_, std::move(request), timed);
}

common::http::Handler Router::as_handler() const {
  // The handler owns a copy of the router, so it does not depend on the lifetime of the original.
  return [router = *this](HttpRequest& request) { return router.handle(std::move(request)); };
}

}  // namespace tessel::server
