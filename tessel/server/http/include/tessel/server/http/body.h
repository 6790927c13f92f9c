#pragma once
// The request-body limit of every route. Bodies are read by the HTTP server up to the limit;
// a handler that needs its body answers the outcome of that read with these texts.

#include <cstddef>
#include <optional>

#include "tessel/server/http/route.h"

namespace tessel::server {

inline constexpr size_t kRequestBodyLimit = 27'262'976;  // 26 MiB

// The plain-text refusal of a body that could not be read: 413 "Failed to buffer the request
// body: length limit exceeded" over the limit, 400 "Failed to buffer the request body: …" when
// the client broke off or missed the deadline. nullopt for a body read whole.
std::optional<HttpResponse> body_rejection(const HttpRequest& request);

}  // namespace tessel::server
