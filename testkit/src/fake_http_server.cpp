#include "testkit/fake_http_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <strings.h>

namespace testkit {

struct FakeHttpServer::Impl {
  httplib::Server server;
};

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
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.content_type.c_str());
  };
  impl_->server.Get(".*", handle);
  impl_->server.Post(".*", handle);
  impl_->server.Put(".*", handle);
  impl_->server.Delete(".*", handle);
  if (port == 0) {
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
  } else if (impl_->server.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) throw std::runtime_error("fake HTTP server could not bind 127.0.0.1");
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  for (int i = 0; i < 500 && !impl_->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeHttpServer::~FakeHttpServer() {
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
    requests_.push_back(request);
    auto it = handlers_.find(request.method + " " + request.path);
    if (it == handlers_.end()) return Reply{404, "{\"error\":\"not found\"}"};
    handler = it->second;
  }
  return handler(request);
}

}  // namespace testkit
