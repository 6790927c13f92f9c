#pragma once
// Refusals of requests that a web page may have made without its user's say. The server has no
// login: any page open in a browser on this machine could otherwise load or unload models and
// spend the machine on generations, by a cross-origin "simple" request (a form post, a
// text/plain fetch) or by DNS rebinding (a name of the attacker's that resolves to 127.0.0.1).
// Command-line clients and the OpenAI libraries send no Origin and the address they dialled as
// Host, so they pass.

#include <optional>

#include "common/http/socket_address.h"
#include "tessel/server/http/route.h"

namespace tessel::server {

// 403 for an "Origin" that is not a page of this machine (http or https on localhost,
// 127.0.0.0/8 or [::1]); 415 for a POST body that is not JSON (multipart forms too on the
// audio routes, which take files). Nothing for a request that may go on.
std::optional<HttpResponse> refuse_foreign_request(const HttpRequest& request);

// 403 for a "Host" that names neither this machine (localhost, a loopback address) nor the
// address the server listens on (any IP literal when it listens on all interfaces). A
// request without Host (HTTP/1.0) passes.
std::optional<HttpResponse> refuse_foreign_host(const HttpRequest& request, const common::http::SocketAddress& bound);

}  // namespace tessel::server
