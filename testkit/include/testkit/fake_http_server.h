#pragma once
// A small HTTP server on 127.0.0.1 with a free port, for tests of HTTP clients. Handlers are
// registered per method and exact path; every request is recorded. Unknown routes get 404.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

class FakeHttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string body;
    std::map<std::string, std::string> headers;  // names as sent

    // The value of a header (names compared without case), or an empty string.
    std::string header(const std::string& name) const;
  };
  struct Reply {
    Reply() = default;
    Reply(int status_code, std::string reply_body) : status(status_code), body(std::move(reply_body)) {}

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::map<std::string, std::string> headers;  // extra response headers
  };
  using Handler = std::function<Reply(const Request&)>;

  FakeHttpServer();
  // On that port of 127.0.0.1 (0: a free one); throws when it cannot be bound.
  explicit FakeHttpServer(int port);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  void on(const std::string& method, const std::string& path, Handler handler);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::vector<Request> requests() const;

 private:
  Reply dispatch(const Request& request);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;  // key: method + " " + path
  std::vector<Request> requests_;
};

}  // namespace testkit
