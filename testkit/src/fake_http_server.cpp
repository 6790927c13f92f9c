/*
 * Serves scripted replies over HTTP on the loopback address from a background thread. Each request
 * is recorded and matched by method and path in dispatch; its reply then goes out whole or as
 * timed chunks. Shutdown has its own mutex and condition variable in Impl, apart from the mutex
 * that guards handlers and recorded requests, so a pausing reply does not block them.
 */
#include "testkit/fake_http_server.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <strings.h>

namespace testkit {

struct FakeHttpServer::Impl {
  httplib::Server server;
  std::mutex mutex;
  std::condition_variable stopped;
  bool stopping = false;

  // Waits out a scripted pause; false when the server is stopping (pauses end at once then).
  bool pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    if (delay.count() <= 0) return !stopping;
    return !stopped.wait_for(lock, delay, [&] { return stopping; });
  }
  void holdUntilStopped(const httplib::DataSink& sink) {
    // A client that hangs up does not signal the condition variable, so the sink is polled every
    // 20 ms.
    std::unique_lock lock(mutex);
    while (!stopping && sink.is_writable()) stopped.wait_for(lock, std::chrono::milliseconds(20));
  }
};

// Names match without regard to case. A missing header and an empty one both give an empty string.
std::string FakeHttpServer::Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

FakeHttpServer::FakeHttpServer() : FakeHttpServer(0) {}

FakeHttpServer::FakeHttpServer(int port) : impl_(std::make_unique<Impl>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Request request{req.method, req.path, req.body, {}};
    for (const auto& [k, v] : req.headers) request.headers[k] = v;
    Reply reply = dispatch(request);
    if (!impl_->pause(reply.headDelay)) return;
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // The body is used only when there are no chunks.
    if (reply.chunks.empty()) {
      res.set_content(reply.body, reply.content_type.c_str());
      return;
    }
    // The provider runs after this handler has returned, so it owns the chunks and reaches Impl
    // through a plain pointer instead of the local reply.
    Impl* impl = impl_.get();
    res.set_chunked_content_provider(
        reply.content_type,
        [impl, chunks = std::move(reply.chunks), hold = reply.holdOpen, breakOff = reply.breakOff](
            size_t, httplib::DataSink& sink) {
          for (const Chunk& chunk : chunks) {
            if (!impl->pause(chunk.delay)) return false;
            if (!chunk.bytes.empty() && !sink.write(chunk.bytes.data(), chunk.bytes.size())) return false;
          }
          // Returning false without done() drops the connection mid-stream, so the client sees a
          // cut-off body. Tested first, it wins over holdOpen.
          if (breakOff) return false;
          if (hold) impl->holdUntilStopped(sink);
          sink.done();
          return true;
        });
  };
  impl_->server.Get(".*", handle);
  impl_->server.Post(".*", handle);
  impl_->server.Put(".*", handle);
  impl_->server.Delete(".*", handle);
  // Port 0 takes any free port. Binding happens here and not in the thread, so base_url() is valid
  // once construction ends and a failed bind can throw.
  if (port == 0) {
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
  } else if (impl_->server.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) throw std::runtime_error("fake HTTP server could not bind 127.0.0.1");
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  // Gives the listener up to 500 * 2 ms, about one second, to come up.
  for (int i = 0; i < 500 && !impl_->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set and announced before the server stops, so that paused and held replies end at once
    // instead of delaying the join.
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

void FakeHttpServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[method + " " + path] = std::move(handler);
}

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<FakeHttpServer::Request> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

FakeHttpServer::Reply FakeHttpServer::dispatch(const Request& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so requests answered with 404 also show up in requests().
    requests_.push_back(request);
    auto it = handlers_.find(request.method + " " + request.path);
    if (it == handlers_.end()) return Reply{404, "{\"error\":\"not found\"}"};
    // Copied so that it can run without the lock; a handler may then call on() or requests()
    // itself.
    handler = it->second;
  }
  return handler(request);
}

}  // namespace testkit
