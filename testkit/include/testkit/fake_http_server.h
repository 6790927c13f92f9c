#pragma once
// A small HTTP server on 127.0.0.1 with a free port, for tests of HTTP clients. Handlers are
// registered per method and exact path; every request is recorded. Unknown routes get 404.
// A reply can also be streamed: written in chunks, each after a pause, the way a server sends
// events as they happen.

#include <chrono>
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
  // One piece of a streamed body: written after `delay`.
  struct Chunk {
    std::string bytes;
    std::chrono::milliseconds delay{0};
  };
  struct Reply {
    Reply() = default;
    Reply(int status_code, std::string reply_body) : status(status_code), body(std::move(reply_body)) {}

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::map<std::string, std::string> headers;  // extra response headers

    std::chrono::milliseconds headDelay{0};  // a pause before the status line
    // When not empty, the body is sent with chunked transfer encoding from these pieces instead
    // of `body` (empty pieces only pause).
    std::vector<Chunk> chunks;
    // After the last chunk, keep the connection open without another byte until the client
    // goes away or the server stops.
    bool holdOpen = false;
    // After the last chunk, drop the connection without ending the body: a broken stream.
    bool breakOff = false;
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
