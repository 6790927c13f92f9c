#include "quarry/mcp/http_transport.h"

#include <iostream>

#include "common/http/listener.h"
#include "common/http/server.h"
#include "common/utf8.h"
#include "quarry/mcp/rpc.h"

namespace quarry::mcp {
namespace {

namespace http = common::http;

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kExposureWarning =
    "warning: binding a non-loopback address exposes your documents to anyone on that network who has the "
    "token. "
    "Prefer 127.0.0.1 or a tailnet address.\n";

http::Response status_only(int status) {
  http::Response res;
  res.status = status;
  return res;
}

http::Response json_reply(int status, const nlohmann::json& body) {
  http::Response res;
  res.status = status;
  res.content_type = "application/json";
  res.body = to_text(body);
  return res;
}

// The host of a Host value or of an origin's authority, without port and brackets, lower case.
std::string host_of(std::string_view authority) {
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string(authority) : std::string(authority.substr(1, close - 1));
  }
  const size_t colon = authority.find(':');
  std::string host(authority.substr(0, colon));
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return host;
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

bool request_origin_allowed(const std::string* origin, const std::string* host, bool bound_to_loopback) {
  // A page in a browser may post to a loopback port: a page of another site is refused by its
  // Origin, and a name of another site pointed at this machine by its Host.
  if (bound_to_loopback && host != nullptr && !is_loopback_host(host_of(*host))) return false;
  if (origin == nullptr) return true;
  std::string_view value = *origin;
  const size_t scheme = value.find("://");
  if (scheme == std::string_view::npos) return false;  // "null" and other opaque origins
  std::string_view authority = value.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  const std::string origin_host = host_of(authority);
  if (is_loopback_host(origin_host)) return true;
  return host != nullptr && origin_host == host_of(*host);
}

bool bearer_matches(std::string_view header_value, std::string_view token) {
  if (header_value.size() != kBearerPrefix.size() + token.size()) return false;
  if (!header_value.starts_with(kBearerPrefix)) return false;
  unsigned char diff = 0;
  std::string_view given = header_value.substr(kBearerPrefix.size());
  for (size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i]);
  }
  // The compiler may not turn the loop into an early exit through a volatile read.
  volatile unsigned char result = diff;
  return result == 0;
}

bool is_loopback_address_text(std::string_view address) {
  return address.starts_with("127.0.0.1") || address.starts_with("localhost") || address.starts_with("[::1]");
}

struct HttpTransport::Impl {
  Impl(McpServer& mcp, std::string bearer_token, const HttpOptions& options)
      : server(mcp), token(std::move(bearer_token)), http(server_options(options), [this](http::Request& req) {
          return handle(req);
        }) {}

  static http::ServerOptions server_options(const HttpOptions& options) {
    http::ServerOptions o;
    o.workers = options.threads == 0 ? 1 : options.threads;
    o.request_deadline = options.request_deadline;
    o.idle_timeout = options.idle_timeout;
    o.write_timeout = options.write_timeout;
    o.body_limit = options.body_limit;
    o.body_drain_limit = options.body_drain_limit;
    // One request per connection: a reply sent before its body was read whole (a refusal)
    // then never leaves the rest of that body to be read as a new request.
    o.max_requests_per_connection = 1;
    o.log_target = "quarry::mcp::http";
    return o;
  }

  http::Response handle(http::Request& req);

  McpServer& server;
  std::string token;
  bool bound_to_loopback = true;
  http::HttpServer http;
};

http::Response HttpTransport::Impl::handle(http::Request& req) {
  if (req.target != kMcpPath) return status_only(404);
  if (req.method != "POST") return status_only(405);
  if (!request_origin_allowed(req.header("Origin"), req.header("Host"), bound_to_loopback)) return status_only(403);
  const std::string* authorization = req.header("Authorization");
  if (!bearer_matches(authorization ? *authorization : std::string_view(), token)) {
    // With a body, a client's error says why (an empty one leaves the message blank).
    auto res = json_reply(401, rpc_error(nullptr, kUnauthorized, std::string(kUnauthorizedMessage)));
    res.set_header("WWW-Authenticate", "Bearer");
    return res;
  }
  // A body up to the drain allowance past the limit is read as if it ended at the limit; a
  // longer one is refused as too large rather than cut and then failing to parse.
  if (req.body_status == http::BodyStatus::TooLarge) return status_only(413);
  if (req.body_status == http::BodyStatus::Failed || !common::is_valid_utf8(req.body)) return status_only(400);
  auto message = parse_message(req.body);
  if (!message.ok()) return json_reply(400, parse_error_reply(message.error()));
  CallContext call;
  if (req.client_connected) call.client_gone = [connected = req.client_connected] { return !connected(); };
  auto reply = server.handle(*message, call);
  if (!reply) return status_only(202);
  return json_reply(200, *reply);
}

HttpTransport::HttpTransport(McpServer& server, std::string token, HttpOptions options)
    : impl_(std::make_unique<Impl>(server, std::move(token), options)) {}

HttpTransport::~HttpTransport() { stop(); }

Result<std::string> HttpTransport::bind(std::string_view address) {
  auto fail = [&](std::string cause) {
    return common::fail(Error("could not bind " + std::string(address) + ": " + cause));
  };
  auto parts = http::split_host_port(address);
  if (!parts) return fail("expected host:port");
  auto candidates = http::SocketAddress::resolve(parts->first, parts->second);
  if (!candidates.ok()) return fail(candidates.error());
  std::string cause;
  for (const auto& candidate : *candidates) {
    auto listener = http::Listener::open(candidate);
    if (!listener.ok()) {
      if (cause.empty()) cause = listener.error();
      continue;
    }
    bound_ = listener->local_address().to_string();
    impl_->bound_to_loopback = is_loopback_address_text(bound_);
    impl_->http.adopt(std::move(*listener));
    return bound_;
  }
  return fail(cause);
}

void HttpTransport::announce(std::ostream& err, std::string_view address) const {
  err << "MCP listening on http://" << bound_ << kMcpPath << "\n";
  if (!is_loopback_address_text(address)) err << kExposureWarning;
  err.flush();
}

Result<void> HttpTransport::run() {
  impl_->http.run();
  return {};
}

void HttpTransport::stop() { impl_->http.stop(std::chrono::milliseconds(0)); }

Result<void> serve_http(McpServer& server, std::string_view address, std::string_view token) {
  HttpTransport transport(server, std::string(token));
  TRY(transport.bind(address));
  transport.announce(std::cerr, address);
  return transport.run();
}

}  // namespace quarry::mcp
