#pragma once
// The app's one way to make an HTTP request (the helpers' MCP services, the inference server,
// the model hub, web pages): libcurl underneath, one blocking call per exchange, made on a
// worker thread.
//
// - The answer's body is collected, or handed over piece by piece to `onBody` as it arrives.
// - Two time limits: `totalTimeout` for the whole exchange, `idleTimeout` for a stretch in which
//   no byte moves either way. Connecting counts against both.
// - `cancel` stops the exchange at the next progress report of the transfer (well under a
//   second), ending it with HttpError::Kind::cancelled.
// - Requests to a loopback host (127.0.0.0/8, ::1, localhost) never go through a proxy that
//   the environment names: such traffic must not leave the machine.
// - Redirects are followed by this code, not by libcurl, so that `onRedirect` sees every hop
//   and may refuse it; none are followed unless `maxRedirects` allows it.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "halyard/foundation/cancel_flag.h"

namespace halyard {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponseHead {
  long status = 0;
  HttpHeaders headers;  // in the order received, names as sent
  std::string url;      // the address that answered (after redirects)

  // The first header of that name (compared without case).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent when not empty, or always for POST and PUT

  std::optional<std::chrono::milliseconds> totalTimeout;
  std::optional<std::chrono::milliseconds> idleTimeout;
  std::chrono::milliseconds connectTimeout{10'000};

  // A collected body longer than this ends the exchange (bodyTooLarge).
  size_t maxBodyBytes = size_t{64} << 20;
  // The most libcurl reads from the connection at a time, and so the largest piece `onBody`
  // gets; 0 keeps libcurl's default (16 KiB). Larger reads cost fewer calls on long bodies.
  size_t receiveBufferBytes = 0;

  // Redirects (301, 302, 303, 307, 308 with a Location) followed at most; 0 returns the
  // redirect answer itself. 303, and 301/302 after a POST, continue as a GET without a body.
  int maxRedirects = 0;
  // Asked before each hop with the address it leaves and the one it goes to; false stops
  // there with redirectRefused.
  std::function<bool(const std::string& from, const std::string& to)> onRedirect;

  // Where the exchange may connect. `pinnedAddresses` are the numeric addresses the host is
  // taken to have (curl does not look the name up itself), so the addresses a caller vetted are
  // the ones used; `allowConnect` sees every address just before a connection to it is opened
  // and may refuse it. With either set, no proxy is used: the check must see the real peer.
  std::vector<std::string> pinnedAddresses;
  std::function<bool(const sockaddr* address, unsigned length)> allowConnect;

  // Called once the final answer's status and headers are in, before its body.
  std::function<void(const HttpResponseHead&)> onHead;
  // Takes the final answer's body piece by piece instead of collecting it; false stops the
  // exchange (cancelled).
  std::function<bool(std::string_view)> onBody;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;  // empty when onBody took it

  long status() const { return head.status; }
};

struct HttpError {
  enum class Kind {
    invalidURL,        // the address does not parse, or its scheme is not http or https
    cannotFindHost,    // the host name does not resolve
    cannotConnect,     // nothing accepted the connection (refused, unreachable)
    timedOut,          // a time limit passed
    cancelled,         // the cancel flag or onBody stopped it
    tooManyRedirects,
    redirectRefused,
    bodyTooLarge,
    other,             // TLS, a broken connection, a malformed answer, ...
  };

  Kind kind = Kind::other;
  std::string message;

  bool operator==(const HttpError&) const = default;
};

using HttpResult = common::Result<HttpResponse, HttpError>;

// Runs one exchange (and the redirects it is allowed to follow). Every HTTP status is an
// answer; only a failure to get one is an error.
HttpResult httpSend(const HttpRequest& request, const CancelFlag* cancel = nullptr);

// `location` (absolute or relative) read against `base`, as a redirect would follow it; nothing
// when the result is not an http or https address.
std::optional<std::string> resolveURL(std::string_view base, std::string_view location);

// True when the text is an address httpSend can use: an http or https scheme and a host.
bool isHttpURL(std::string_view text);

// True for hosts that name this machine: 127.0.0.0/8, ::1 (with or without brackets) and
// "localhost" (any case).
bool isLoopbackHost(std::string_view host);

}  // namespace halyard
