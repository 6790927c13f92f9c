#pragma once
// The listener and the graceful stop of the server stage: parse the --host/--port address
// (IP literals only, no name resolution), bind with a backlog of 128, serve the router until
// the shutdown signal, then let open requests and streams finish within a time limit. At the
// signal the GPU queue closes, so requests still waiting for their turn are refused (503) at
// once; at the limit, answers still being generated end cleanly before their sockets close.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "tessel/server/http/router.h"
#include "tessel/server/http/shutdown_signal.h"

namespace tessel::server {

struct ServeOptions {
  // Streams hold a worker for their whole length, so there are many.
  size_t workers = 128;
  // After the stop signal, open requests and streams get this long to finish; then answers
  // still being generated end (a stream with a final event), and connections still open are
  // cut `stop_grace` later.
  std::chrono::milliseconds stop_limit{30'000};
  std::chrono::milliseconds stop_grace{2'000};
  std::chrono::milliseconds request_deadline{30'000};  // head and body of one request
  std::chrono::milliseconds stall_timeout{5'000};      // the longest pause between its bytes
  std::chrono::milliseconds idle_timeout{120'000};     // a keep-alive connection between requests
  std::chrono::milliseconds write_timeout{30'000};
};

// Serves until `stop` fires and the stop has finished. Errors: "invalid address {host}:{port}:
// {reason}", "bind {address}: {reason}". `on_listening` (may be empty) is called with the bound
// address once the listener exists.
common::Result<void, std::string> serve(const Router& router, std::string_view host, uint16_t port,
                                        ShutdownSignal& stop, const ServeOptions& options = {},
                                        const std::function<void(const common::http::SocketAddress&)>& on_listening = {});

}  // namespace tessel::server
