#include "common/http/server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/log.h"
#include "common/worker_pool.h"
#include "framing.h"

namespace common::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kRequestTimeout =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

enum class Phase {
  Idle,       // waiting for the first byte of a request
  Head,       // reading the head, under the request deadline
  Body,       // reading a small body ahead, under the request deadline
  Parked,     // waiting for a worker allowed to read a large body; not read meanwhile
  Active,     // owned by a worker
  Lingering,  // reply sent, write side shut: reading what the client still sends, then closing
};

struct Connection {
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::string buffer;  // received bytes not yet consumed; the current request starts at 0
  size_t scan_from = 0;
  Phase phase = Phase::Idle;
  bool watched = false;
  Clock::time_point deadline;          // end of the current phase (Idle, Head, Body, Lingering)
  Clock::time_point request_deadline;  // head and body of the current request
  Clock::time_point parked_at;
  Framing framing;
  size_t served = 0;
  bool holds_reader_slot = false;
};

std::string errno_text() { return std::strerror(errno); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

struct HttpServer::Impl : httplib::Server {
  Impl(ServerOptions opts, http::Handler h);
  void start_listening();

  // --- intake thread ---
  void run_intake();
  void begin_stop();
  void force_stop();
  void take_returned();
  void expire(Clock::time_point now);
  int next_timeout();
  void accept_all();
  void on_readable(int fd);
  void progress(Connection& c);
  void dispatch(Connection& c);
  void park(Connection& c);
  void dispatch_parked();
  bool take_reader_slot();
  void reject(Connection& c, std::string_view canned);
  void start_linger(Connection& c);
  void close_connection(int fd);
  void watch(Connection& c, bool on);
  void watch_listener(bool on);
  void maybe_resume_accept();
  void adopt_returned(std::unique_ptr<Connection> c, bool keep);

  // --- workers ---
  void serve(std::unique_ptr<Connection> c);
  void give_back(std::unique_ptr<Connection> c, bool keep);
  void release_reader_slot(Connection& c);
  http::Request make_request(const httplib::Request& req) const;
  void read_body(const httplib::ContentReader& reader, http::Request& request);
  void respond(const httplib::Request& req, httplib::Response& res, http::Request& request);
  void wake();

  ServerOptions options;
  http::Handler handler;
  Listener listener;
  SocketAddress local;
  WorkerPool workers;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping_flag{false};
  std::atomic<bool> forced_flag{false};
  std::atomic<size_t> open_count{0};

  mutable std::mutex mutex;  // guards the members below
  std::condition_variable finished;
  bool stop_requested = false;
  Clock::time_point stop_deadline;
  bool running = false;
  bool ran = false;
  size_t free_reader_slots = 1;
  std::unordered_set<int> active_fds;
  std::vector<std::pair<std::unique_ptr<Connection>, bool>> returned;

  // Intake thread only.
  std::unordered_map<int, std::unique_ptr<Connection>> conns;
  std::deque<int> parked;
  bool listener_watched = false;
  bool stop_begun = false;
  Clock::time_point accept_paused_until{};
};

// The library reads requests and writes replies through this stream: first the bytes the
// intake already read, then the socket, never past the end of the current request.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& conn, const std::atomic<bool>& cut, std::chrono::milliseconds write_timeout)
      : conn_(conn), cut_(cut), write_timeout_(write_timeout) {
    const auto& f = conn.framing;
    switch (f.body) {
      case Framing::Body::None: end_ = f.head_size; break;
      case Framing::Body::Length: end_ = f.head_size + f.content_length; break;
      case Framing::Body::Chunked: end_ = SIZE_MAX; break;
    }
  }

  Connection& connection() { return conn_; }
  size_t consumed() const { return pos_; }
  // True when the request was read exactly to its end, so the next one starts cleanly.
  bool at_message_end() const { return end_ != SIZE_MAX && pos_ == end_; }

  bool is_readable() const override {
    if (pos_ < conn_.buffer.size()) return true;
    pollfd p{conn_.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  bool is_writable() const override {
    if (!peer_open()) return false;
    pollfd p{conn_.fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(write_timeout_.count()));
    return r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ >= end_) return 0;
    size = std::min(size, end_ - pos_);
    if (pos_ < conn_.buffer.size()) {
      size_t n = std::min(size, conn_.buffer.size() - pos_);
      std::memcpy(ptr, conn_.buffer.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    while (!cut_.load()) {
      pollfd p{conn_.fd, POLLIN, 0};
      int r = ::poll(&p, 1, millis_until(conn_.request_deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return -1;  // the request's deadline passed
      ssize_t n = ::recv(conn_.fd, ptr, size, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n > 0) pos_ += static_cast<size_t>(n);
      return n;
    }
    return -1;
  }

  ssize_t write(const char* ptr, size_t size) override {
    while (!cut_.load()) {
      pollfd p{conn_.fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(write_timeout_.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
      ssize_t n = ::send(conn_.fd, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return n;
    }
    return -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return conn_.fd; }

  // False once the client closed or reset its side, or the server cut the connection.
  bool peer_open() const {
    if (cut_.load()) return false;
    pollfd p{conn_.fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return false;
    char byte;
    ssize_t n = ::recv(conn_.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
  }

 private:
  template <class Fn>
  void address(Fn fn, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (fn(conn_.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    SocketAddress a(reinterpret_cast<const sockaddr*>(&addr), len);
    auto text = a.to_string();
    auto colon = text.rfind(':');
    ip = text.substr(0, colon);
    if (ip.starts_with("[")) ip = ip.substr(1, ip.size() - 2);
    port = a.port();
  }

  Connection& conn_;
  const std::atomic<bool>& cut_;  // set when a stop's time limit has passed
  std::chrono::milliseconds write_timeout_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

namespace {

// What the request handlers of the library need of the connection being served; set by the
// worker around each request.
struct RequestScope {
  ConnectionStream* stream = nullptr;
  bool must_close = false;
};
thread_local RequestScope* t_scope = nullptr;

class SinkWriter final : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, ConnectionStream& stream) : sink_(sink), stream_(stream) {}
  bool write(std::string_view data) override {
    if (failed_) return false;
    if (data.empty()) return client_connected();
    if (!stream_.peer_open() || !sink_.write(data.data(), data.size())) failed_ = true;
    return !failed_;
  }
  bool client_connected() override {
    if (!failed_ && !stream_.peer_open()) failed_ = true;
    return !failed_;
  }
  bool failed() const { return failed_; }

 private:
  httplib::DataSink& sink_;
  ConnectionStream& stream_;
  bool failed_ = false;
};

}  // namespace

HttpServer::Impl::Impl(ServerOptions opts, http::Handler h)
    : options(std::move(opts)), handler(std::move(h)), workers(std::max<size_t>(1, options.workers)) {
  free_reader_slots = std::max<size_t>(1, options.workers / 4);
  auto idle_seconds = std::max<time_t>(1, static_cast<time_t>((options.idle_timeout.count() + 999) / 1000));
  set_keep_alive_timeout(idle_seconds);
  set_keep_alive_max_count(options.max_requests_per_connection == 0 ? 1000 : options.max_requests_per_connection);

  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Replies stay plain and whole: the library would otherwise compress them or cut them to
    // a requested range on its own.
    auto& mutable_req = const_cast<httplib::Request&>(req);
    mutable_req.headers.erase("Accept-Encoding");
    mutable_req.ranges.clear();
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") return HandlerResponse::Unhandled;
    http::Request request = make_request(req);
    respond(req, res, request);
    return HandlerResponse::Handled;
  });
  auto with_body = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    http::Request request = make_request(req);
    read_body(reader, request);
    respond(req, res, request);
  };
  // Every path, newlines included.
  const std::string any = "[\\s\\S]*";
  Post(any, with_body);
  Put(any, with_body);
  Patch(any, with_body);
  set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.body.clear();
  });
}

http::Request HttpServer::Impl::make_request(const httplib::Request& req) const {
  http::Request r;
  r.method = req.method;
  r.target = req.target;
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  // From the head as it came (the library drops empty values and sorts by name).
  const auto& conn = t_scope->stream->connection();
  for (auto& [name, value] : header_lines(std::string_view(conn.buffer).substr(0, conn.framing.head_size))) {
    r.headers.push_back({std::move(name), std::move(value)});
  }
  r.remote_address = req.remote_addr;
  return r;
}

void HttpServer::Impl::read_body(const httplib::ContentReader& reader, http::Request& request) {
  auto& conn = t_scope->stream->connection();
  const auto& f = conn.framing;
  size_t limit = options.body_limit;
  size_t drain = options.body_drain_limit;
  if (f.body == Framing::Body::Length && f.content_length > limit && f.content_length - limit > drain) {
    request.body_status = BodyStatus::TooLarge;  // refused unread
    release_reader_slot(conn);
    return;
  }
  if (f.body == Framing::Body::Length) request.body.reserve(std::min(f.content_length, limit));
  size_t dropped = 0;
  bool over = false;
  bool ok = reader([&](const char* data, size_t length) {
    size_t take = std::min(limit - request.body.size(), length);
    request.body.append(data, take);
    dropped += length - take;
    if (dropped > drain) {
      over = true;
      return false;
    }
    return true;
  });
  release_reader_slot(conn);
  if (!ok) {
    request.body_status = over ? BodyStatus::TooLarge : BodyStatus::Failed;
  } else {
    request.body_status = dropped > 0 ? BodyStatus::Truncated : BodyStatus::Complete;
  }
}

void HttpServer::Impl::respond(const httplib::Request& req, httplib::Response& res, http::Request& request) {
  // Looked at before the handler runs: it may move the request away.
  bool body_unread = request.body_status == BodyStatus::TooLarge || request.body_status == BodyStatus::Failed;
  http::Response out;
  try {
    out = handler(request);
  } catch (const std::exception& e) {
    common::log(LogLevel::Error, options.log_target, "request handler failed", {{"error", e.what()}});
    out = http::Response{};
    out.status = 500;
  } catch (...) {
    common::log(LogLevel::Error, options.log_target, "request handler failed", {{"error", "(unknown exception)"}});
    out = http::Response{};
    out.status = 500;
  }
  // A body left unread (or read only in part) would be taken for the next request: the
  // connection ends with this reply, and the client is told so.
  if (!t_scope->stream->at_message_end() || body_unread) t_scope->must_close = true;
  if (t_scope->must_close) {
    auto& mutable_req = const_cast<httplib::Request&>(req);
    mutable_req.headers.erase("Connection");
    mutable_req.headers.emplace("Connection", "close");
  }
  res.status = out.status;
  for (auto& h : out.headers) res.set_header(h.name, h.value);
  if (out.stream) {
    std::string type = out.content_type.empty() ? "application/octet-stream" : out.content_type;
    res.set_chunked_content_provider(type, [body = std::move(out.stream), target = options.log_target](
                                               size_t, httplib::DataSink& sink) {
      SinkWriter writer(sink, *t_scope->stream);
      try {
        body(writer);
      } catch (const std::exception& e) {
        common::log(LogLevel::Error, target, "response stream failed", {{"error", e.what()}});
        return false;
      } catch (...) {
        common::log(LogLevel::Error, target, "response stream failed", {{"error", "(unknown exception)"}});
        return false;
      }
      if (writer.failed()) return false;
      sink.done();
      return true;
    });
  } else {
    res.body = std::move(out.body);
    if (!out.content_type.empty()) res.set_header("Content-Type", out.content_type);
  }
}

// ---------------------------------------------------------------------------------------------
// Workers

void HttpServer::Impl::serve(std::unique_ptr<Connection> c) {
  ConnectionStream stream(*c, forced_flag, options.write_timeout);
  RequestScope scope{&stream};
  t_scope = &scope;
  bool close = stopping_flag.load() ||
               (options.max_requests_per_connection != 0 && c->served + 1 >= options.max_requests_per_connection);
  bool client_closes = false;
  bool ok = process_request(stream, close, client_closes, nullptr);
  t_scope = nullptr;
  ++c->served;
  release_reader_slot(*c);
  bool keep = ok && !close && !client_closes && !scope.must_close && stream.at_message_end();
  c->buffer.erase(0, std::min(stream.consumed(), c->buffer.size()));
  give_back(std::move(c), keep);
}

void HttpServer::Impl::release_reader_slot(Connection& c) {
  if (!c.holds_reader_slot) return;
  c.holds_reader_slot = false;
  {
    std::lock_guard lock(mutex);
    ++free_reader_slots;
  }
  wake();
}

void HttpServer::Impl::give_back(std::unique_ptr<Connection> c, bool keep) {
  {
    std::lock_guard lock(mutex);
    active_fds.erase(c->fd);
    returned.emplace_back(std::move(c), keep);
  }
  wake();
}

void HttpServer::Impl::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
}

// ---------------------------------------------------------------------------------------------
// Intake

void HttpServer::Impl::run_intake() {
  std::vector<epoll_event> events(256);
  while (true) {
    bool stop_now;
    Clock::time_point stop_at;
    {
      std::lock_guard lock(mutex);
      stop_now = stop_requested;
      stop_at = stop_deadline;
    }
    if (stop_now) begin_stop();
    if (stop_now && !forced_flag.load() && Clock::now() >= stop_at) force_stop();
    take_returned();
    expire(Clock::now());
    dispatch_parked();
    maybe_resume_accept();
    if (stop_now) {
      std::lock_guard lock(mutex);
      if (conns.empty() && active_fds.empty() && returned.empty()) break;
    }
    int timeout = next_timeout();
    if (stop_now && !forced_flag.load()) {
      int until_force = millis_until(stop_at);
      timeout = timeout < 0 ? until_force : std::min(timeout, until_force);
    }
    int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < n; ++i) {
      int fd = events[static_cast<size_t>(i)].data.fd;
      if (fd == wake_fd) {
        uint64_t count;
        [[maybe_unused]] auto r = ::read(wake_fd, &count, sizeof count);
      } else if (listener.valid() && fd == listener.fd()) {
        accept_all();
      } else {
        on_readable(fd);
      }
    }
  }
}

void HttpServer::Impl::begin_stop() {
  if (stop_begun) return;
  stop_begun = true;
  stopping_flag = true;
  watch_listener(false);
  listener = Listener();  // no new connections; the backlog is refused
  std::vector<int> idle;
  for (auto& [fd, c] : conns)
    if (c->phase == Phase::Idle) idle.push_back(fd);
  for (int fd : idle) close_connection(fd);
}

void HttpServer::Impl::force_stop() {
  forced_flag = true;
  svr_sock_ = INVALID_SOCKET;  // the library's own stream loops end too
  {
    std::lock_guard lock(mutex);
    for (int fd : active_fds) ::shutdown(fd, SHUT_RDWR);
  }
  std::vector<int> all;
  for (auto& [fd, c] : conns) all.push_back(fd);
  for (int fd : all) close_connection(fd);
  parked.clear();
}

void HttpServer::Impl::take_returned() {
  std::vector<std::pair<std::unique_ptr<Connection>, bool>> batch;
  {
    std::lock_guard lock(mutex);
    batch.swap(returned);
  }
  for (auto& [c, keep] : batch) adopt_returned(std::move(c), keep);
}

void HttpServer::Impl::adopt_returned(std::unique_ptr<Connection> c, bool keep) {
  if (forced_flag.load()) {
    --open_count;
    return;  // closed as it goes
  }
  int fd = c->fd;
  Connection& conn = *c;
  conns[fd] = std::move(c);
  if (!keep || stopping_flag.load()) {
    start_linger(conn);
    return;
  }
  conn.phase = Phase::Idle;
  conn.deadline = Clock::now() + options.idle_timeout;
  conn.scan_from = 0;
  conn.framing = Framing{};
  watch(conn, true);
  if (!conn.buffer.empty()) progress(conn);
}

void HttpServer::Impl::expire(Clock::time_point now) {
  std::vector<int> due;
  for (auto& [fd, c] : conns)
    if (c->phase != Phase::Parked && c->deadline <= now) due.push_back(fd);
  for (int fd : due) {
    auto& c = *conns.at(fd);
    if (c.phase == Phase::Head || c.phase == Phase::Body) {
      reject(c, kRequestTimeout);
    } else {
      close_connection(fd);
    }
  }
}

int HttpServer::Impl::next_timeout() {
  std::optional<Clock::time_point> next;
  for (auto& [fd, c] : conns) {
    if (c->phase == Phase::Parked) continue;
    if (!next || c->deadline < *next) next = c->deadline;
  }
  if (!listener_watched && listener.valid() && accept_paused_until > Clock::now()) {
    if (!next || accept_paused_until < *next) next = accept_paused_until;
  }
  return next ? millis_until(*next) : -1;
}

void HttpServer::Impl::accept_all() {
  while (true) {
    if (open_count.load() >= options.max_connections) {
      watch_listener(false);
      return;
    }
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: try again shortly instead of spinning on the listener.
        common::log(LogLevel::Warn, options.log_target, "accept failed", {{"error", errno_text()}});
        watch_listener(false);
        accept_paused_until = Clock::now() + kAcceptPause;
      }
      return;
    }
    int yes = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) != 0) {
      if (common::min_log_level() <= LogLevel::Trace) {
        common::log(LogLevel::Trace, options.log_target,
                    "failed to set TCP_NODELAY on incoming connection: " + errno_text());
      }
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->deadline = Clock::now() + options.idle_timeout;
    Connection& conn = *c;
    conns[fd] = std::move(c);
    ++open_count;
    watch(conn, true);
  }
}

void HttpServer::Impl::on_readable(int fd) {
  auto it = conns.find(fd);
  if (it == conns.end()) return;
  Connection& c = *it->second;
  char chunk[kReadChunk];
  if (c.phase == Phase::Lingering) {
    while (true) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      close_connection(fd);
      return;
    }
  }
  size_t cap = c.phase == Phase::Body ? c.framing.head_size + c.framing.content_length + kMaxHeadBytes
                                      : kMaxHeadBytes + kReadChunk;
  bool ended = false;
  while (c.buffer.size() < cap) {
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, cap - c.buffer.size()), 0);
    if (n > 0) {
      c.buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    ended = true;  // end of stream or a reset
    break;
  }
  progress(c);
  // A client that sent its whole request and then shut its side is still answered.
  if (ended && conns.count(fd) && conns.at(fd)->phase != Phase::Parked) close_connection(fd);
}

void HttpServer::Impl::progress(Connection& c) {
  if (c.phase == Phase::Idle) {
    if (c.buffer.empty()) return;
    c.phase = Phase::Head;
    c.request_deadline = Clock::now() + options.request_deadline;
    c.deadline = c.request_deadline;
    c.scan_from = 0;
  }
  if (c.phase == Phase::Head) {
    auto end = find_head_end(c.buffer, c.scan_from);
    if (!end) {
      if (c.buffer.size() > kMaxHeadBytes) {
        reject(c, kHeadTooLarge);
      } else {
        c.scan_from = c.buffer.size();
      }
      return;
    }
    auto framing = parse_framing(std::string_view(c.buffer).substr(0, *end));
    if (!framing) {
      reject(c, kBadRequest);
      return;
    }
    c.framing = *framing;
    const auto& f = c.framing;
    bool no_body = f.body == Framing::Body::None || (f.body == Framing::Body::Length && f.content_length == 0);
    bool refused_unread = f.body == Framing::Body::Length && f.content_length > options.body_limit &&
                          f.content_length - options.body_limit > options.body_drain_limit;
    if (no_body || refused_unread) {
      dispatch(c);
      return;
    }
    if (f.body == Framing::Body::Length && f.content_length <= options.read_ahead_limit && !f.expect_continue) {
      c.phase = Phase::Body;
    } else if (take_reader_slot()) {
      c.holds_reader_slot = true;
      dispatch(c);
      return;
    } else {
      park(c);
      return;
    }
  }
  if (c.phase == Phase::Body && c.buffer.size() >= c.framing.head_size + c.framing.content_length) dispatch(c);
}

bool HttpServer::Impl::take_reader_slot() {
  std::lock_guard lock(mutex);
  if (free_reader_slots == 0) return false;
  --free_reader_slots;
  return true;
}

void HttpServer::Impl::park(Connection& c) {
  watch(c, false);
  c.phase = Phase::Parked;
  c.parked_at = Clock::now();
  parked.push_back(c.fd);
}

void HttpServer::Impl::dispatch_parked() {
  while (!parked.empty()) {
    auto it = conns.find(parked.front());
    if (it == conns.end() || it->second->phase != Phase::Parked) {
      parked.pop_front();
      continue;
    }
    if (!take_reader_slot()) return;
    parked.pop_front();
    Connection& c = *it->second;
    // Time spent waiting for a reader is the server's, not the client's.
    c.request_deadline += Clock::now() - c.parked_at;
    c.holds_reader_slot = true;
    dispatch(c);
  }
}

void HttpServer::Impl::dispatch(Connection& c) {
  watch(c, false);
  c.phase = Phase::Active;
  int fd = c.fd;
  auto owned = std::move(conns.at(fd));
  conns.erase(fd);
  {
    std::lock_guard lock(mutex);
    active_fds.insert(fd);
  }
  Connection* raw = owned.release();
  bool queued = workers.submit([this, raw] { serve(std::unique_ptr<Connection>(raw)); });
  if (!queued) {
    std::lock_guard lock(mutex);
    active_fds.erase(fd);
    delete raw;
    --open_count;
  }
}

void HttpServer::Impl::reject(Connection& c, std::string_view canned) {
  [[maybe_unused]] auto n = ::send(c.fd, canned.data(), canned.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  start_linger(c);
}

void HttpServer::Impl::start_linger(Connection& c) {
  // Closing with unread bytes pending would reset the connection and could destroy the reply
  // before the client reads it; the client's remaining bytes are read and dropped first.
  ::shutdown(c.fd, SHUT_WR);
  if (c.holds_reader_slot) release_reader_slot(c);
  c.phase = Phase::Lingering;
  c.deadline = Clock::now() + kLingerTime;
  c.buffer.clear();
  c.buffer.shrink_to_fit();
  watch(c, true);
}

void HttpServer::Impl::close_connection(int fd) {
  auto it = conns.find(fd);
  if (it == conns.end()) return;
  watch(*it->second, false);
  if (it->second->holds_reader_slot) release_reader_slot(*it->second);
  conns.erase(it);
  --open_count;
}

void HttpServer::Impl::watch(Connection& c, bool on) {
  if (c.watched == on) return;
  if (on) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c.fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.fd, &ev);
  } else {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
  }
  c.watched = on;
}

void HttpServer::Impl::start_listening() {
  // The library's streamed replies run only while its listening socket is set.
  if (listener.valid()) svr_sock_ = listener.fd();
  watch_listener(true);
}

void HttpServer::Impl::watch_listener(bool on) {
  if (listener_watched == on || !listener.valid()) return;
  if (on) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener.fd();
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener.fd(), &ev);
  } else {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listener.fd(), nullptr);
  }
  listener_watched = on;
}

void HttpServer::Impl::maybe_resume_accept() {
  if (listener_watched || stop_begun || !listener.valid()) return;
  if (open_count.load() >= options.max_connections || Clock::now() < accept_paused_until) return;
  watch_listener(true);
}

// ---------------------------------------------------------------------------------------------

HttpServer::HttpServer(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() {
  stop(std::chrono::milliseconds(0));
  std::unique_lock lock(impl_->mutex);
  impl_->finished.wait(lock, [&] { return !impl_->running; });
}

void HttpServer::adopt(Listener listener) {
  impl_->local = listener.local_address();
  impl_->listener = std::move(listener);
}

SocketAddress HttpServer::local_address() const { return impl_->local; }

void HttpServer::run() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->ran) return;
    impl_->ran = impl_->running = true;
  }
  impl_->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = impl_->wake_fd;
  ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, impl_->wake_fd, &ev);
  impl_->start_listening();

  impl_->run_intake();

  impl_->workers.shutdown();
  ::close(impl_->epoll_fd);
  {
    std::lock_guard lock(impl_->mutex);
    ::close(impl_->wake_fd);
    impl_->wake_fd = -1;
    impl_->running = false;
  }
  impl_->finished.notify_all();
}

void HttpServer::stop(std::chrono::milliseconds limit) {
  std::lock_guard lock(impl_->mutex);
  auto deadline = Clock::now() + limit;
  if (!impl_->stop_requested || deadline < impl_->stop_deadline) impl_->stop_deadline = deadline;
  impl_->stop_requested = true;
  if (impl_->wake_fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake_fd, &one, sizeof one);
  }
}

size_t HttpServer::open_connections() const { return impl_->open_count.load(); }

}  // namespace common::http
