#pragma once
// The HTTP/1.1 server both programs serve from: cpp-httplib parses requests and writes
// responses, and this layer owns everything around it.
//
// - The listening socket (backlog 128) and the accept loop.
// - An intake thread that reads every request head, and every small body, without holding a
//   worker: a connection reaches a worker only once its request is complete, so clients that
//   send slowly, or not at all, cost a descriptor and never a thread.
// - One overall deadline for a request's head and body, counted from its first byte (not per
//   read, so trickling bytes does not extend it), and a shorter one for a pause between bytes.
//   Bodies too large to read ahead are read by at most a quarter of the workers at a time.
// - Message framing checked before the library sees it (conflicting or malformed lengths are
//   refused), and the connection closed after any reply whose body was not read to its end, so
//   leftover body bytes are never taken for a next request.
// - Request bodies read up to a limit, with the outcome left to the handler (413, truncation).
// - Replies sent plain and whole (no compression, no range handling by the library).
// - Streamed replies whose writer notices a client that went away.
// - A graceful stop with a time limit, after which open streams are cut.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/listener.h"
#include "common/http/socket_address.h"

namespace common::http {

struct Header {
  std::string name;
  std::string value;
};

// How reading a request's body ended.
enum class BodyStatus {
  Complete,   // the whole body, within the limit
  Truncated,  // longer than the limit; the first `limit` bytes kept, the rest read and dropped
  TooLarge,   // longer than the limit and the allowance for dropped bytes; reading stopped
  Failed,     // the client stopped sending, missed the deadline or broke the framing
};

struct Request {
  std::string method;  // as sent: "GET", "HEAD", "POST", ...
  std::string target;  // as sent, query included, not decoded
  std::string path;    // the target up to "?", not decoded
  std::string query;   // after "?", without it
  std::vector<Header> headers;
  std::string remote_address;

  std::string body;
  BodyStatus body_status = BodyStatus::Complete;

  // Whether the client is still connected, for a handler that works a long time before it
  // answers (a client that left needs no answer, so its work can stop). Safe from any thread
  // and after the handler returned (then false). Empty for a request built by hand: treat it
  // as connected.
  std::function<bool()> client_connected;

  // The first header of that name (ASCII case ignored), or nullptr.
  const std::string* header(std::string_view name) const;
};

// Writes a streamed reply's body as it is produced.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends the bytes at once. False when the client is gone, a write timed out or the server
  // cut the stream at the end of a graceful stop; the stream should then end.
  virtual bool write(std::string_view data) = 0;
  // False once the client has closed or reset the connection (or the server cut the stream),
  // also while nothing is being written.
  virtual bool client_connected() = 0;
};

// Produces a streamed body; runs on the connection's worker until it returns.
using StreamBody = std::function<void(StreamWriter&)>;

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string content_type;  // sent when not empty
  std::string body;
  StreamBody stream;  // when set, the body is this stream, sent with chunked framing

  void set_header(std::string name, std::string value) { headers.push_back({std::move(name), std::move(value)}); }
};

// Called on many workers at once. The handler may move the request's parts away.
using Handler = std::function<Response(Request&)>;

struct ServerOptions {
  size_t workers = 16;
  // Head and body of one request must arrive within this time of its first byte.
  std::chrono::milliseconds request_deadline{10'000};
  // ... and with no pause longer than this between bytes: a client that stopped sending halfway
  // is answered 408 soon, while one that sends slowly but steadily goes on to the deadline.
  std::chrono::milliseconds stall_timeout{5'000};
  // A connection waiting for its first or next request is closed after this long.
  std::chrono::milliseconds idle_timeout{5'000};
  // Each write of a reply; a client that stops reading fails it.
  std::chrono::milliseconds write_timeout{10'000};
  size_t body_limit = 4 * 1024 * 1024;  // body bytes kept
  size_t body_drain_limit = 0;          // bytes beyond the limit read and dropped (Truncated)
  size_t max_requests_per_connection = 0;  // 0: no limit
  // Beyond this, a newcomer takes the place of the connection that has waited longest without a
  // request to serve; accepting pauses only while every connection is being served.
  size_t max_connections = 1024;
  size_t read_ahead_limit = 256 * 1024;    // bodies up to this size are read before a worker is used
  // GET and HEAD requests for these paths (the query aside) go to one worker kept for them
  // alone, so a cheap answer such as a health check comes however busy the others are.
  std::vector<std::string> reserved_paths;
  std::string log_target = "common::http";
};

class HttpServer {
 public:
  HttpServer(ServerOptions options, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Takes the listening socket; call before run().
  void adopt(Listener listener);
  // The address of the adopted listener.
  SocketAddress local_address() const;

  // Serves until a stop has finished: every connection closed, every worker idle.
  void run();

  // Starts a graceful stop from any thread, also before or during run(): no new connections,
  // idle connections closed, requests and streams in progress run to their end. After
  // `limit`, whatever is still open is cut. Returns at once.
  void stop(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Connections open now (for tests and diagnostics).
  size_t open_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace common::http
