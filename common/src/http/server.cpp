/*
 * Serves requests on worker threads through httplib and controls the server's start and stop. run
 * sets up epoll and the wake descriptor and stays in the intake loop until a stop has completed.
 * For each dispatched connection serve has the library process one request, which calls back into
 * make_request, read_body and respond; give_back then returns the connection to the intake thread.
 * t_scope ties those callbacks to the connection being served, and the mutex guards what the
 * workers, the intake thread and stop share.
 */
#include "common/http/server.h"

#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.h"
#include "server_impl.h"

namespace common::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The first match wins when a header is repeated. The pointer leads into headers and is valid only
// while that list is unchanged.
const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

namespace {

// What the request handlers of the library need of the connection being served; set by the
// worker around each request.
struct RequestScope {
  ConnectionStream* stream = nullptr;
  bool must_close = false;
};
// Set only while serve is inside process_request. Being per thread, it keeps requests on different
// workers apart.
thread_local RequestScope* t_scope = nullptr;

// Failure is sticky: after one failed write or a departed client each later call returns false, so
// a response body can stop at the first false.
class SinkWriter final : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, ConnectionStream& stream) : sink_(sink), stream_(stream) {}
  bool write(std::string_view data) override {
    if (failed_) return false;
    // Nothing is sent for empty data, as a zero-length chunk would mark the end of a chunked body;
    // the call only checks the connection.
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

// Lets a request's handler ask, from any thread, whether its client is still there. The probe
// is detached when the handler returns, before the worker writes the reply.
class PeerProbe {
 public:
  explicit PeerProbe(const ConnectionStream& stream) : stream_(&stream) {}
  bool connected() {
    std::lock_guard lock(mutex_);
    // The lock is held during the check, so detach cannot return while another thread is still
    // using the stream. After detach the answer is false.
    return stream_ != nullptr && stream_->peer_open();
  }
  void detach() {
    std::lock_guard lock(mutex_);
    stream_ = nullptr;
  }

 private:
  std::mutex mutex_;
  const ConnectionStream* stream_;
};

}  // namespace

HttpServer::Impl::Impl(ServerOptions opts, http::Handler h)
    : options(std::move(opts)), handler(std::move(h)), workers(std::max<size_t>(1, options.workers)) {
  // At most a quarter of the workers read bodies at once, but at least one: 16 workers give 4
  // slots, 3 give 1.
  free_reader_slots = std::max<size_t>(1, options.workers / 4);
  // Rounded up to whole seconds: 1500 ms becomes 2, and 0 becomes 1.
  auto idle_seconds = std::max<time_t>(1, static_cast<time_t>((options.idle_timeout.count() + 999) / 1000));
  set_keep_alive_timeout(idle_seconds);
  set_keep_alive_max_count(options.max_requests_per_connection == 0 ? 1000 : options.max_requests_per_connection);

  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Replies stay plain and whole: the library would otherwise compress them or cut them to
    // a requested range on its own.
    auto& mutable_req = const_cast<httplib::Request&>(req);
    mutable_req.headers.erase("Accept-Encoding");
    mutable_req.ranges.clear();
    // Bodies reach the handler as sent: a form's Content-Type would make the library split
    // the parts itself (and fail, given no part callbacks). The handler's headers come from
    // the head as it came, so it still sees the type.
    if (req.is_multipart_form_data()) mutable_req.headers.erase("Content-Type");
    // These three go on to the routes below, which receive a content reader. Other methods are
    // answered here with their body unread; if one was sent, respond ends the connection.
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
  // "/a?b=1" gives path "/a" and query "b=1"; without a question mark the query stays empty.
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  // From the head as it came (the library drops empty values and sorts by name).
  const auto& conn = t_scope->stream->connection();
  // The buffer still begins with this request's head, because serve erases the consumed bytes only
  // after processing.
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
  // The same test as in progress, which sends such requests here without a reader slot.
  if (f.body == Framing::Body::Length && f.content_length > limit && f.content_length - limit > drain) {
    request.body_status = BodyStatus::TooLarge;  // refused unread
    release_reader_slot(conn);
    return;
  }
  // A large announced length reserves no more than the limit.
  if (f.body == Framing::Body::Length) request.body.reserve(std::min(f.content_length, limit));
  size_t dropped = 0;
  bool over = false;
  bool ok = reader([&](const char* data, size_t length) {
    // With a limit of 10 and 8 bytes held, a piece of 5 adds 2 and drops 3. Reading goes on past
    // the limit, up to the drain limit, so that a slightly oversized body ends cleanly and the
    // connection can be kept.
    size_t take = std::min(limit - request.body.size(), length);
    request.body.append(data, take);
    dropped += length - take;
    if (dropped > drain) {
      over = true;
      return false;
    }
    return true;
  });
  // Given back before the handler runs, so a slow handler does not keep parked bodies waiting.
  release_reader_slot(conn);
  if (!ok) {
    // The reader also reports failure when the callback stops it; over tells that case from a
    // broken transfer.
    request.body_status = over ? BodyStatus::TooLarge : BodyStatus::Failed;
  } else {
    request.body_status = dropped > 0 ? BodyStatus::Truncated : BodyStatus::Complete;
  }
}

void HttpServer::Impl::respond(const httplib::Request& req, httplib::Response& res, http::Request& request) {
  // Looked at before the handler runs: it may move the request away.
  bool body_unread = request.body_status == BodyStatus::TooLarge || request.body_status == BodyStatus::Failed;
  http::Response out;
  // Shared, because the handler may keep client_connected beyond this call; the copy then finds a
  // detached probe instead of a dead stream.
  auto probe = std::make_shared<PeerProbe>(*t_scope->stream);
  request.client_connected = [probe] { return probe->connected(); };
  // Detaches on each way out of respond. A streamed body runs later and has to ask its writer
  // whether the client is there.
  struct Detach {
    PeerProbe& probe;
    ~Detach() { probe.detach(); }
  } detach_after{*probe};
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
    // The library replies with "Connection: close" when the request carries it. The old value is
    // erased first because the headers are a multimap and emplace would only add a second entry.
    mutable_req.headers.erase("Connection");
    mutable_req.headers.emplace("Connection", "close");
  }
  res.status = out.status;
  for (auto& h : out.headers) res.set_header(h.name, h.value);
  if (out.stream) {
    std::string type = out.content_type.empty() ? "application/octet-stream" : out.content_type;
    // Called after respond has returned but still inside process_request on the same thread, so
    // t_scope is set. The body and the log target are captured because out is gone by then.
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
      // Returning false leaves out the final chunk that done writes, so the client can tell the
      // body is incomplete.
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
  ConnectionStream stream(*c, forced_flag, options.write_timeout, options.stall_timeout);
  RequestScope scope{&stream};
  t_scope = &scope;
  // served does not yet count this request: with a maximum of 100, the one that finds 99 is the
  // last.
  bool close = stopping_flag.load() ||
               (options.max_requests_per_connection != 0 && c->served + 1 >= options.max_requests_per_connection);
  bool client_closes = false;
  bool ok = process_request(stream, close, client_closes, nullptr);
  t_scope = nullptr;
  ++c->served;
  release_reader_slot(*c);
  bool keep = ok && !close && !client_closes && !scope.must_close && stream.at_message_end();
  // Removes this request's bytes only; what follows stays for adopt_returned to process.
  c->buffer.erase(0, std::min(stream.consumed(), c->buffer.size()));
  give_back(std::move(c), keep);
}

void HttpServer::Impl::release_reader_slot(Connection& c) {
  // serve calls this again after read_body; the flag keeps a slot from being returned twice.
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
    // Both changes are made under one lock, so run_intake cannot see the connection in neither
    // list and finish too early.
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

HttpServer::HttpServer(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() {
  // A limit of zero forces the stop at once; the wait below then lasts until run has let go of the
  // shared state.
  stop(std::chrono::milliseconds(0));
  std::unique_lock lock(impl_->mutex);
  impl_->finished.wait(lock, [&] { return !impl_->running; });
}

void HttpServer::adopt(Listener listener) {
  // Read before the move empties listener. The copy also outlives begin_stop, which drops the
  // listener.
  impl_->local = listener.local_address();
  impl_->listener = std::move(listener);
}

SocketAddress HttpServer::local_address() const { return impl_->local; }

void HttpServer::run() {
  {
    std::lock_guard lock(impl_->mutex);
    // A server runs once; later calls return immediately.
    if (impl_->ran) return;
    impl_->ran = impl_->running = true;
  }
  impl_->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd;
  ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);
  {
    // stop() may come from another thread at any time and writes to the wake descriptor.
    std::lock_guard lock(impl_->mutex);
    impl_->wake_fd = wake_fd;
  }
  impl_->start_listening();

  impl_->run_intake();

  // A worker may still be in wake after its last give_back, so the pools are shut down before the
  // descriptors are closed.
  impl_->workers.shutdown();
  impl_->reserved_workers.shutdown();
  ::close(impl_->epoll_fd);
  {
    std::lock_guard lock(impl_->mutex);
    ::close(impl_->wake_fd);
    // Keeps a later stop from writing to a closed descriptor, whose number may have been reused.
    impl_->wake_fd = -1;
    impl_->running = false;
  }
  impl_->finished.notify_all();
}

void HttpServer::stop(std::chrono::milliseconds limit) {
  std::lock_guard lock(impl_->mutex);
  auto deadline = Clock::now() + limit;
  // A further call can only bring the deadline forward: 5 s after 30 s shortens the stop, 30 s
  // after 5 s changes nothing.
  if (!impl_->stop_requested || deadline < impl_->stop_deadline) impl_->stop_deadline = deadline;
  impl_->stop_requested = true;
  // Before run has published the descriptor there is nothing to wake; the first turn of run_intake
  // reads stop_requested anyway.
  if (impl_->wake_fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake_fd, &one, sizeof one);
  }
}

size_t HttpServer::open_connections() const { return impl_->open_count.load(); }

}  // namespace common::http
