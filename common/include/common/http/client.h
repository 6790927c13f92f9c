#pragma once
// The one way the three programs make an HTTP request (Halyard's services and model hub,
// quarry's model servers and downloads, tessel's image fetches): libcurl underneath, one
// blocking call per exchange, made on a worker thread.
//
// - The answer's body is collected, or handed over piece by piece to `on_body` as it arrives.
// - Two time limits: `total_timeout` for the whole exchange, `idle_timeout` for a stretch in
//   which no byte moves either way. Connecting counts against both.
// - `cancel` (or `interrupted`) stops the exchange at the next progress report of the transfer
//   (well under a second), ending it with Error::Kind::cancelled.
// - Requests to a loopback host (127.0.0.0/8, ::1, localhost) never go through a proxy that
//   the environment names: such traffic must not leave the machine.
// - Redirects are followed by this code, not by libcurl, so that `on_redirect` sees every hop
//   and may refuse it; none are followed unless `max_redirects` allows it.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel_flag.h"
#include "common/result.h"

namespace common::http_client {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ResponseHead {
  long status = 0;
  Headers headers;  // in the order received, names as sent
  std::string url;  // the address that answered (after redirects)

  // The first header of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty, or always for POST and PUT

  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::chrono::milliseconds connect_timeout{10'000};

  // A collected body longer than this ends the exchange (bodyTooLarge), at once when the answer
  // announces such a length.
  size_t max_body_bytes = size_t{64} << 20;
  // The most libcurl reads from the connection at a time, and so the largest piece `on_body`
  // gets; 0 keeps libcurl's default (16 KiB). Larger reads cost fewer calls on long bodies.
  size_t receive_buffer_bytes = 0;

  // Redirects (301, 302, 303, 307, 308 with a Location) followed at most; 0 returns the
  // redirect answer itself. 303, and 301/302 after a POST, continue as a GET without a body.
  int max_redirects = 0;
  // Asked before each hop with the redirect answer (its `url` is the address it leaves) and the
  // address it goes to; false stops there with redirectRefused.
  std::function<bool(const ResponseHead& redirect, const std::string& to)> on_redirect;

  // Where the exchange may connect. `pinned_addresses` are the numeric addresses the host is
  // taken to have (curl does not look the name up itself), so the addresses a caller vetted are
  // the ones used; `allow_connect` sees every address just before a connection to it is opened
  // and may refuse it. With either set, no proxy is used: the check must see the real peer.
  std::vector<std::string> pinned_addresses;
  std::function<bool(const sockaddr* address, unsigned length)> allow_connect;
  // The proxy to use ("" for none) and the hosts that bypass it (libcurl's comma-separated
  // form), for a caller that reads the environment by its own rules; absent, libcurl reads it.
  std::optional<std::string> proxy;
  std::optional<std::string> no_proxy;

  // Called once the final answer's status and headers are in, before its body.
  std::function<void(const ResponseHead&)> on_head;
  // Takes the final answer's body piece by piece instead of collecting it; false stops the
  // exchange (cancelled).
  std::function<bool(std::string_view)> on_body;
  // Asked at every progress report; true stops the exchange (cancelled), for a caller whose
  // reason to give way is a condition rather than a flag.
  std::function<bool()> interrupted;
};

struct Response {
  ResponseHead head;
  std::string body;  // empty when on_body took it

  long status() const { return head.status; }
};

struct Error {
  enum class Kind {
    invalidURL,        // the address does not parse, or its scheme is not http or https
    cannotFindHost,    // the host name does not resolve
    cannotConnect,     // nothing accepted the connection (refused, unreachable)
    timedOut,          // a time limit passed
    cancelled,         // the cancel flag, `interrupted` or on_body stopped it
    tooManyRedirects,
    redirectRefused,
    bodyTooLarge,
    other,             // TLS, a broken connection, a malformed answer, ...
  };

  Kind kind = Kind::other;
  std::string message;
  bool connected = false;  // a connection to the server was open when it failed

  bool operator==(const Error&) const = default;
};

using Result = common::Result<Response, Error>;

// Runs one exchange (and the redirects it is allowed to follow). Every HTTP status is an
// answer; only a failure to get one is an error.
Result send(const Request& request, const CancelFlag* cancel = nullptr);

// Opens a connection to the address's host and port (with TLS for https) and closes it,
// sending nothing: whether anything answers there at all. Bounded by the connect timeout; the
// request's proxy rules apply, its method, body and callbacks do not.
common::Result<void, Error> connect_only(const Request& request);

// `location` (absolute or relative) read against `base`, as a redirect would follow it; nothing
// when the result is not an http or https address.
std::optional<std::string> resolve_url(std::string_view base, std::string_view location);

// True when the text is an address `send` can use: an http or https scheme and a host.
bool is_http_url(std::string_view text);

}  // namespace common::http_client
