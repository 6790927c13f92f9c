#pragma once
// quarry's blocking outbound calls to OpenAI-compatible servers, over common's HTTP client,
// with quarry's error texts. Redirects are not followed: a redirect could carry document text to a host that the
// loopback check never saw.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quarry/core/error.h"

namespace quarry::http {

struct Response {
  long status = 0;
  std::string body;
};

struct Header {
  std::string name;
  std::string value;
};

struct RequestOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{300'000};  // the whole exchange, answer included
  // Straight to the host, never through a proxy that the environment names: for loopback
  // endpoints, whose traffic must not leave the machine.
  bool direct = false;
  // A longer answer body ends the exchange with an error instead of filling memory.
  size_t max_body_bytes = size_t{64} << 20;
  // Asked at every progress report of the exchange (at least once a second); true ends it with the
  // error kInterrupted, so that a caller with more urgent work never waits for a slow server.
  std::function<bool()> interrupted;
};

inline constexpr const char* kInterrupted = "interrupted";

// POSTs a JSON body. A transport failure (a timeout included) is an error; any HTTP status is
// returned as is.
Result<Response> post_json(const std::string& url, const std::string& body, const std::vector<Header>& headers = {},
                           const RequestOptions& options = {});

// GETs a URL. A transport failure is an error; any HTTP status is returned as is.
Result<Response> get(const std::string& url, const std::vector<Header>& headers = {},
                     const RequestOptions& options = {});

// Opens a connection to the URL's host and port (with TLS for https) and closes it, sending no
// request: whether anything answers there at all. Bounded by the connect timeout.
Result<void> connect_only(const std::string& url, const RequestOptions& options = {});

}  // namespace quarry::http
