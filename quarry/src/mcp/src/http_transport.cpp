#include "quarry/mcp/http_transport.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <thread>

#include "common/utf8.h"
#include "quarry/mcp/rpc.h"

namespace quarry::mcp {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kExposureWarning =
    "warning: binding a non-loopback address exposes your documents to anyone on that network who has the "
    "token. "
    "Prefer 127.0.0.1 or a tailnet address.\n";

struct HostPort {
  std::string host;
  int port = 0;
};

std::optional<HostPort> split_address(std::string_view address) {
  std::string_view host, port;
  if (address.starts_with("[")) {
    auto close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") return std::nullopt;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  int value = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0 ||
      value > 65535) {
    return std::nullopt;
  }
  return HostPort{std::string(host), value};
}

std::string sockname_text(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&addr);
  inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(in4->sin_port));
}

std::pair<time_t, time_t> sec_usec(std::chrono::milliseconds ms) {
  return {static_cast<time_t>(ms.count() / 1000), static_cast<time_t>((ms.count() % 1000) * 1000)};
}

}  // namespace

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

// cpp-httplib's server with the listening socket in reach, for reporting the bound address.
struct HttpTransport::Impl : httplib::Server {
  Impl(McpServer& mcp, std::string bearer_token, HttpOptions opts)
      : server(mcp), token(std::move(bearer_token)), options(opts) {}

  void install();
  void serve_post(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read);
  int listening_fd() const { return static_cast<int>(svr_sock_.load()); }

  McpServer& server;
  std::string token;
  HttpOptions options;
  std::atomic<bool> run_entered{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> finished{false};
};

void HttpTransport::Impl::install() {
  size_t threads = options.threads == 0 ? 1 : options.threads;
  new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // One request per connection: a reply sent before its body was read whole (a refusal, an
  // oversize body) can then never leave the rest of that body to be read as a new request.
  set_keep_alive_max_count(1);
  // Address reuse for quick restarts, but no shared ports: the library's default would let a
  // second process bind the same port and take a share of the requests.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  auto idle_seconds = std::max<time_t>(1, static_cast<time_t>((options.idle_timeout.count() + 999) / 1000));
  set_keep_alive_timeout(idle_seconds);
  auto [rs, ru] = sec_usec(options.read_timeout);
  set_read_timeout(rs, ru);
  auto [ws, wu] = sec_usec(options.write_timeout);
  set_write_timeout(ws, wu);

  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Answers must stay plain JSON with the whole body: the library would otherwise compress
    // them or cut them to a requested range on its own.
    auto& mutable_req = const_cast<httplib::Request&>(req);
    mutable_req.headers.erase("Accept-Encoding");
    mutable_req.ranges.clear();
    if (req.target != "/mcp") {
      res.status = 404;
      return Server::HandlerResponse::Handled;
    }
    if (req.method != "POST") {
      res.status = 405;
      return Server::HandlerResponse::Handled;
    }
    if (!bearer_matches(req.get_header_value("Authorization"), token)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer");
      return Server::HandlerResponse::Handled;
    }
    return Server::HandlerResponse::Unhandled;
  });
  Post("/mcp", [this](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& read) { serve_post(req, res, read); });
  set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.body.clear();
  });
}

void HttpTransport::Impl::serve_post(const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& read) {
  std::string body;
  // Without a length or chunked framing the library would wait for the client to close the
  // connection; such a request has no body.
  bool framed = req.has_header("Content-Length") ||
                req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
  if (framed) {
    size_t dropped = 0;
    read([&](const char* data, size_t length) {
      size_t room = options.body_limit - body.size();
      size_t take = std::min(room, length);
      body.append(data, take);
      dropped += length - take;
      return dropped <= options.body_drain_limit;
    });
  }
  if (!common::is_valid_utf8(body)) {
    res.status = 400;
    return;
  }
  auto message = parse_message(body);
  if (!message.ok()) {
    res.status = 400;
    res.set_content(to_text(parse_error_reply(message.error())), "application/json");
    return;
  }
  auto reply = server.handle(*message);
  if (!reply) {
    res.status = 202;
    return;
  }
  res.status = 200;
  res.set_content(to_text(*reply), "application/json");
}

HttpTransport::HttpTransport(McpServer& server, std::string token, HttpOptions options)
    : impl_(std::make_unique<Impl>(server, std::move(token), options)) {
  impl_->install();
}

HttpTransport::~HttpTransport() { stop(); }

Result<std::string> HttpTransport::bind(std::string_view address) {
  auto fail = [&](std::string cause) {
    return common::fail(Error("could not bind " + std::string(address) + ": " + cause));
  };
  auto parts = split_address(address);
  if (!parts) return fail("expected host:port");
  errno = 0;
  bool bound = false;
  if (parts->port == 0) {
    bound = impl_->bind_to_any_port(parts->host) > 0;
  } else {
    bound = impl_->bind_to_port(parts->host, parts->port);
  }
  if (!bound) return fail(errno != 0 ? std::strerror(errno) : "the address could not be used");
  bound_ = sockname_text(impl_->listening_fd());
  return bound_;
}

void HttpTransport::announce(std::ostream& err, std::string_view address) const {
  err << "MCP listening on http://" << bound_ << "/mcp\n";
  if (!is_loopback_address_text(address)) err << kExposureWarning;
  err.flush();
}

Result<void> HttpTransport::run() {
  impl_->run_entered = true;
  if (!impl_->stop_requested) impl_->listen_after_bind();
  impl_->finished = true;
  return {};
}

void HttpTransport::stop() {
  // The library ignores a stop that comes before its accept loop has started, so a stop that
  // races the start of run() waits for that loop.
  impl_->stop_requested = true;
  while (impl_->run_entered) {
    if (impl_->is_running()) {
      impl_->stop();
      return;
    }
    if (impl_->finished) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Result<void> serve_http(McpServer& server, std::string_view address, std::string_view token) {
  HttpTransport transport(server, std::string(token));
  TRY(transport.bind(address));
  transport.announce(std::cerr, address);
  return transport.run();
}

}  // namespace quarry::mcp
