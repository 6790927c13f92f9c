/*
 * Decides from the Origin, Content-Type and Host headers whether a request is refused before it is
 * handled. Origin and Host share one path: the authority is lowercased and stripped of its port,
 * then compared with the localhost names or parsed as an IP literal. No name is ever resolved, so
 * the decision rests on the text the client sent. The functions keep no state, and an empty result
 * lets the request go on.
 */
#include "tessel/server/http/request_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "common/log.h"
#include "tessel/server/http/errors.h"

namespace tessel::server {
namespace {

constexpr const char* kTarget = "tessel_server::request_guard";

// tolower is undefined for negative values, so each byte passes through unsigned char.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The IP literal a host names ("127.0.0.1", "[::1]", "::1"), with any port ignored.
std::optional<common::http::SocketAddress> ip_literal(std::string_view host) {
  std::string text(host);
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    // Keeps the brackets and drops what follows: "[::1]:8080" becomes "[::1]".
    text = text.substr(0, close + 1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    // A single colon can only introduce a port, as an IPv6 literal has at least two.
    text = text.substr(0, text.find(':'));
  } else if (text.find(':') != std::string::npos) {
    // A bare IPv6 literal gets brackets, so that the port appended below is not read as part of
    // the address.
    text = "[" + text + "]";
  }
  // The port is a filler to complete the "address:port" form; callers look at the address alone.
  return common::http::SocketAddress::parse(text + ":0");
}

// The host of "name", "name:port", "[v6]" or "[v6]:port", lowercased.
std::string host_name(std::string_view authority) {
  std::string text = lower(authority);
  // Without a closing bracket, find gives npos and npos + 1 wraps to 0, so the host comes out
  // empty.
  if (text.starts_with('[')) return text.substr(0, text.find(']') + 1);
  const size_t colon = text.find(':');
  // Cuts only at a lone colon: "localhost:8080" loses its port, while "::1" stays whole. Trailing
  // dots go next, so "localhost." equals "localhost".
  if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) text.resize(colon);
  while (text.ends_with('.')) text.pop_back();
  return text;
}

bool names_this_machine(std::string_view authority) {
  const std::string host = host_name(authority);
  // The dot in the suffix matters: "app.localhost" matches, "mylocalhost" does not.
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = ip_literal(host);
  return ip && ip->is_loopback();
}

bool is_local_origin(std::string_view origin) {
  const std::string text = lower(origin);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!text.starts_with(scheme)) continue;
    std::string_view authority = std::string_view(text).substr(scheme.size());
    // A browser's Origin holds just scheme, host and port. Anything with a path or user part is
    // refused before the host is examined.
    if (authority.empty() || authority.find_first_of("/@") != std::string_view::npos) return false;
    return names_this_machine(authority);
  }
  return false;  // "null" (a file or a sandboxed frame) and every other scheme
}

bool is_wildcard(const common::http::SocketAddress& address) {
  const sockaddr* raw = address.raw();
  // s_addr is in network byte order, hence the htonl on the constant.
  if (raw->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(raw)->sin_addr.s_addr == htonl(INADDR_ANY);
  if (raw->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(raw)->sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&a);
  }
  return false;
}

std::string host_of_address(const common::http::SocketAddress& address) {
  const std::string text = address.to_string();
  // Cuts at the last colon, the one before the port, so the colons inside a bracketed IPv6 address
  // survive.
  return lower(text.substr(0, text.rfind(':')));
}

HttpResponse forbidden(std::string_view message, std::string_view what, std::string_view value) {
  common::log(common::LogLevel::Warn, kTarget, "request refused: it may come from a web page",
              {{std::string(what), echoed(value)}});
  return error_response(403, "forbidden", message);
}

// The media type of a Content-Type value, without parameters, lowercased.
std::string media_type(std::string_view value) {
  // "Application/JSON; charset=utf-8" gives "application/json". Without a semicolon the whole
  // value is taken.
  std::string text = lower(value.substr(0, value.find(';')));
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

bool takes_forms(std::string_view path) {
  return path == "/v1/audio/transcriptions" || path == "/v1/audio/translations";
}

}  // namespace

std::optional<HttpResponse> refuse_foreign_request(const HttpRequest& request) {
  // A request without an Origin header skips this check.
  if (const std::string* origin = request.header("origin"); origin && !is_local_origin(*origin)) {
    return forbidden("cross-origin request refused: origin '" + echoed(*origin) +
                         "' is not a page of this machine; call the server from a program, or from a page served on "
                         "localhost",
                     "origin", *origin);
  }
  // A body that was not read whole is refused by the handler's reader (too large, cut off).
  const bool whole_body = !request.body.empty() && request.body_status == common::http::BodyStatus::Complete;
  const bool with_body_method = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  // A POST with an empty body needs no Content-Type.
  if (!with_body_method || !whole_body) return std::nullopt;
  const std::string* content_type = request.header("content-type");
  const std::string type = content_type ? media_type(*content_type) : std::string();
  if (type == "application/json") return std::nullopt;
  if (takes_forms(request.path) && type == "multipart/form-data") return std::nullopt;
  // A missing Content-Type ends here as well, with the message lacking its "got" part.
  return error_response(415, "unsupported_media_type",
                        "request body must be JSON: send it with Content-Type: application/json" +
                            std::string(content_type ? " (got '" + echoed(*content_type) + "')" : ""));
}

std::optional<HttpResponse> refuse_foreign_host(const HttpRequest& request, const common::http::SocketAddress& bound) {
  const std::string* host = request.header("host");
  if (host == nullptr || names_this_machine(*host)) return std::nullopt;
  // A name that is not an IP literal falls through to the refusal, even if it resolves to this
  // machine.
  if (auto ip = ip_literal(host_name(*host))) {
    if (is_wildcard(bound) || host_of_address(*ip) == host_of_address(bound)) return std::nullopt;
  }
  return forbidden("request refused: Host '" + echoed(*host) +
                       "' names neither this machine nor the address the server listens on",
                   "host", *host);
}

}  // namespace tessel::server
