/*
 * Opens the listening socket, runs the HTTP server on the calling thread until it stops, and
 * reports a bad address or a failed bind as an error. Requests pass the host check before they
 * reach the router. A second thread waits for the stop signal, closes the GPU queue, stops the
 * server and cuts off answers that outlast the limit. The two threads meet through the finished
 * flag, its mutex and its condition variable.
 */
#include "tessel/server/http/serve.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/http/listener.h"
#include "common/log.h"
#include "tessel/server/http/body.h"
#include "tessel/server/http/request_guard.h"

namespace tessel::server {

common::Result<void, std::string> serve(const Router& router, std::string_view host, uint16_t port,
                                        ShutdownSignal& stop, const ServeOptions& options,
                                        const std::function<void(const common::http::SocketAddress&)>& on_listening) {
  // A bare IPv6 literal ("::1", as --host takes it) is written in brackets before its port.
  const bool bare_ipv6 = host.find(':') != host.rfind(':') && !host.starts_with('[');
  std::string requested = (bare_ipv6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
  auto address = common::http::SocketAddress::parse(requested);
  if (!address) {
    return common::fail("invalid address " + requested + ": " + std::string(common::http::kInvalidSocketAddress));
  }
  auto listener = common::http::Listener::open(*address);
  if (!listener.ok()) return common::fail("bind " + address->to_string() + ": " + listener.error());

  common::http::ServerOptions http_options;
  http_options.workers = options.workers;
  http_options.request_deadline = options.request_deadline;
  http_options.stall_timeout = options.stall_timeout;
  http_options.idle_timeout = options.idle_timeout;
  http_options.write_timeout = options.write_timeout;
  http_options.body_limit = kRequestBodyLimit;
  http_options.body_drain_limit = 0;
  http_options.log_target = "tessel_server";
  // The health check answers however many requests hold the workers.
  http_options.reserved_paths = {"/health"};
  // Read before the listener is moved into the server. It holds the port the system chose when
  // port 0 was asked for, and the host check compares against it.
  auto bound = listener->local_address();
  common::http::Handler routed = router.as_handler();
  common::http::Handler guarded = [routed, bound](common::http::Request& request) {
    if (auto refusal = refuse_foreign_host(request, bound)) return std::move(*refusal);
    return routed(request);
  };
  common::http::HttpServer server(http_options, guarded);
  std::mutex finished_mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  server.adopt(std::move(*listener));

  common::log(common::LogLevel::Info, "tessel_server", "tessel-server listening", {{"address", address->to_string()}});
  if (!address->is_loopback()) {
    common::log(common::LogLevel::Warn, "tessel_server",
                "listening on a non-loopback address: every route, model load and unload included, is "
                "unauthenticated and open to anyone who can reach it",
                {{"address", address->to_string()}});
  }
  if (on_listening) on_listening(bound);

  const AppState& state = router.state();
  std::thread stopper([&] {
    stop.wait();
    state.gpu_queue->close();
    // The server gets the grace on top of the limit, so answers cut at the limit still have time
    // to end. With a limit of 10 s and a grace of 2 s, the cut comes at 10 and the allowance ends
    // at 12.
    server.stop(options.stop_limit + options.stop_grace);
    // Waits out the limit unless the server finished first.
    std::unique_lock lock(finished_mutex);
    // The predicate also covers a server that finished before this wait began, whose notification
    // would otherwise be missed.
    if (finished_cv.wait_for(lock, options.stop_limit, [&] { return finished; })) return;
    common::log(common::LogLevel::Info, "tessel_server", "stop limit reached; ending the answers still in progress",
                {{"limit_ms", std::to_string(options.stop_limit.count())}});
    state.stop_cut.cancel();
  });
  server.run();
  {
    std::lock_guard lock(finished_mutex);
    finished = true;
  }
  finished_cv.notify_all();
  // The thread uses locals of this function by reference, so it must end before they go out of
  // scope.
  stopper.join();
  return {};
}

}  // namespace tessel::server
