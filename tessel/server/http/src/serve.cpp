#include "tessel/server/http/serve.h"

#include <thread>

#include "common/http/listener.h"
#include "common/log.h"
#include "tessel/server/http/body.h"

namespace tessel::server {

common::Result<void, std::string> serve(const Router& router, std::string_view host, uint16_t port,
                                        ShutdownSignal& stop, const ServeOptions& options,
                                        const std::function<void(const common::http::SocketAddress&)>& on_listening) {
  std::string requested = std::string(host) + ":" + std::to_string(port);
  auto address = common::http::SocketAddress::parse(requested);
  if (!address) {
    return common::fail("invalid address " + requested + ": " + std::string(common::http::kInvalidSocketAddress));
  }
  auto listener = common::http::Listener::open(*address);
  if (!listener.ok()) return common::fail("bind " + address->to_string() + ": " + listener.error());

  common::http::ServerOptions http_options;
  http_options.workers = options.workers;
  http_options.request_deadline = options.request_deadline;
  http_options.idle_timeout = options.idle_timeout;
  http_options.write_timeout = options.write_timeout;
  http_options.body_limit = kRequestBodyLimit;
  http_options.body_drain_limit = 0;
  http_options.log_target = "tessel_server";
  common::http::HttpServer server(http_options, router.as_handler());
  auto bound = listener->local_address();
  server.adopt(std::move(*listener));

  common::log(common::LogLevel::Info, "tessel_server", "tessel-server listening", {{"address", address->to_string()}});
  if (!address->is_loopback()) {
    common::log(common::LogLevel::Warn, "tessel_server",
                "listening on a non-loopback address: every route, model load and unload included, is "
                "unauthenticated and open to anyone who can reach it",
                {{"address", address->to_string()}});
  }
  if (on_listening) on_listening(bound);

  std::thread stopper([&] {
    stop.wait();
    server.stop(options.stop_limit);
  });
  server.run();
  stopper.join();
  return {};
}

}  // namespace tessel::server
