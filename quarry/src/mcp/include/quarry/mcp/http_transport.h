#pragma once
// MCP over HTTP: POST /mcp with a bearer token, served by the shared HTTP server (common/http):
// requests run on a pool of threads, a request's head and body must arrive within one overall
// deadline, and each connection carries one request.

#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "quarry/core/error.h"
#include "quarry/mcp/server.h"

namespace quarry::mcp {

// The one path the service answers on.
inline constexpr std::string_view kMcpPath = "/mcp";

inline constexpr size_t kHttpBodyLimit = 4 * 1024 * 1024;

struct HttpOptions {
  std::chrono::milliseconds request_deadline{10'000};  // a request's head and body, from its first byte
  std::chrono::milliseconds write_timeout{10'000};     // each write of a reply
  std::chrono::milliseconds idle_timeout{5'000};       // a connection that has not begun a request
  size_t threads = 16;
  size_t body_limit = kHttpBodyLimit;        // bytes read of a body; the rest is read and dropped
  size_t body_drain_limit = kHttpBodyLimit;  // dropped bytes allowed; a longer body gets 413
};

// True when an Authorization value is exactly "Bearer " followed by the token. The token's
// bytes are compared without an early exit, so timing does not reveal where they differ.
bool bearer_matches(std::string_view header_value, std::string_view token);

// Whether a request may be served by its Origin and Host headers (each may be absent): on a
// loopback address the Host must name a loopback host, and an Origin must be a loopback one or
// that of the Host itself. Opaque origins ("null") are refused.
bool request_origin_allowed(const std::string* origin, const std::string* host, bool bound_to_loopback);

// True when the address text begins with 127.0.0.1, localhost or [::1].
bool is_loopback_address_text(std::string_view address);

class HttpTransport {
 public:
  HttpTransport(McpServer& server, std::string token, HttpOptions options = {});
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Binds "host:port" (IPv6 hosts in brackets; port 0 picks a free one). Gives the bound
  // address as the listener reports it, or "could not bind {address}: {cause}".
  Result<std::string> bind(std::string_view address);
  // The listening line and, for an address not written as loopback, the exposure warning.
  void announce(std::ostream& err, std::string_view address) const;
  // Serves until stop() is called; bind first.
  Result<void> run();
  // Ends run(), cutting requests still in progress. Safe from any thread, also before run().
  void stop();

  const std::string& bound_address() const { return bound_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string bound_;
};

// bind, announce on standard error, run.
Result<void> serve_http(McpServer& server, std::string_view address, std::string_view token);

}  // namespace quarry::mcp
