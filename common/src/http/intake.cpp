// The intake thread: accepts connections and reads each request's head, and a small body,
// before a worker is used; parks large bodies until a body reader is free; closes idle,
// late and finished connections; runs the graceful stop.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "server_impl.h"

namespace common::http {
namespace {

// A head still unfinished beyond this size gets the 431 reply.
constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kRequestTimeout =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

std::string errno_text() { return std::strerror(errno); }

// Whether the request line at the start of `head` is a GET or HEAD of one of `paths`.
bool names_reserved_path(std::string_view head, const std::vector<std::string>& paths) {
  if (paths.empty()) return false;
  const size_t method_end = head.find(' ');
  if (method_end == std::string_view::npos) return false;
  const std::string_view method = head.substr(0, method_end);
  if (method != "GET" && method != "HEAD") return false;
  const size_t target_end = head.find(' ', method_end + 1);
  if (target_end == std::string_view::npos) return false;
  std::string_view path = head.substr(method_end + 1, target_end - method_end - 1);
  // Without a query find gives npos and substr keeps the whole target, so "/a" and "/a?x=1" both
  // compare as "/a".
  path = path.substr(0, path.find('?'));
  for (const auto& reserved : paths)
    if (path == reserved) return true;
  return false;
}

}  // namespace

// Each turn does its bookkeeping first and waits last: returned connections are adopted before
// deadlines and parked bodies are looked at, and the timeout is computed after all of that has
// settled. conns, parked and the phases are used here without the mutex; workers hand connections
// back through returned, under the mutex.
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
      // The stop is complete when no connection is held here, none is with a worker and none is
      // waiting to be adopted.
      if (conns.empty() && active_fds.empty() && returned.empty()) break;
    }
    int timeout = next_timeout();
    // Caps the wait so that the forced stop comes on time, even when no connection deadline would
    // wake the loop (-1 means wait without limit).
    if (stop_now && !forced_flag.load()) {
      int until_force = millis_until(stop_at);
      timeout = timeout < 0 ? until_force : std::min(timeout, until_force);
    }
    int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
    // An interrupted wait gives -1, so no event is handled and the next turn simply starts.
    for (int i = 0; i < n; ++i) {
      int fd = events[static_cast<size_t>(i)].data.fd;
      if (fd == wake_fd) {
        uint64_t count;
        // Reading resets the eventfd counter: several wakes collapse into one, and epoll stops
        // reporting the descriptor.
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
  // run_intake calls this on every turn while stopping; the work is done once.
  if (stop_begun) return;
  stop_begun = true;
  stopping_flag = true;
  watch_listener(false);
  listener = Listener();  // no new connections; the backlog is refused
  // The descriptors are collected first because close_connection erases from conns, which would
  // invalidate the loop's iterator. Connections in the middle of a request are left to finish.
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
    // Workers still own these connections, so the sockets are shut down but not closed. The lock
    // keeps entries from being erased meanwhile, so each number still belongs to its connection.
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
    // The swap lets the mutex go before adopting, which may lock it again through progress and
    // take_reader_slot.
    batch.swap(returned);
  }
  for (auto& [c, keep] : batch) adopt_returned(std::move(c), keep);
}

void HttpServer::Impl::adopt_returned(std::unique_ptr<Connection> c, bool keep) {
  if (forced_flag.load()) {
    // The connection is not put back into conns, so close_connection will not count it down.
    --open_count;
    return;  // closed as it goes
  }
  int fd = c->fd;
  // Refers to the heap object, so it stays valid after the pointer has moved into the map.
  Connection& conn = *c;
  conns[fd] = std::move(c);
  if (!keep || stopping_flag.load()) {
    start_linger(conn);
    return;
  }
  conn.phase = Phase::Idle;
  conn.waiting_since = Clock::now();
  conn.deadline = conn.waiting_since + options.idle_timeout;
  conn.scan_from = 0;
  conn.framing = Framing{};
  watch(conn, true);
  // The start of a following request may already be in the buffer. epoll reports only what is
  // still in the socket, so without this call those bytes would sit until the client sent more.
  if (!conn.buffer.empty()) progress(conn);
}

void HttpServer::Impl::expire(Clock::time_point now) {
  std::vector<int> due;
  // Parked connections are waiting for the server and do not expire. The due ones are collected
  // first because closing changes the map.
  for (auto& [fd, c] : conns)
    if (c->phase != Phase::Parked && c->deadline <= now) due.push_back(fd);
  for (int fd : due) {
    auto& c = *conns.at(fd);
    // A client that has begun a request is told why it ends; idle and lingering connections are
    // closed without a reply.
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
  // A paused listener is not in epoll, so the end of the pause has to bound the wait. A pause that
  // is already over is left out, since it would make the timeout zero again and again while the
  // connection cap keeps the listener off.
  if (!listener_watched && listener.valid() && accept_paused_until > Clock::now()) {
    if (!next || accept_paused_until < *next) next = accept_paused_until;
  }
  return next ? millis_until(*next) : -1;
}

void HttpServer::Impl::accept_all() {
  while (true) {
    Connection* make_room = nullptr;
    // The connection to give up is chosen here but closed only after accept has succeeded, so a
    // failed accept costs no client its place. With no candidate the listener is unwatched until
    // maybe_resume_accept finds room.
    if (open_count.load() >= options.max_connections && !(make_room = longest_waiting())) {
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
    if (make_room) {
      if (common::log_enabled(LogLevel::Debug)) {
        common::log(LogLevel::Debug, options.log_target,
                    "connection cap reached; closing the connection that has waited longest",
                    {common::LogField::number("max_connections", options.max_connections)});
      }
      close_connection(make_room->fd);
    }
    int yes = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) != 0) {
      if (common::log_enabled(LogLevel::Trace)) {
        common::log(LogLevel::Trace, options.log_target,
                    "failed to set TCP_NODELAY on incoming connection: " + errno_text());
      }
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->waiting_since = Clock::now();
    c->deadline = c->waiting_since + options.idle_timeout;
    Connection& conn = *c;
    conns[fd] = std::move(c);
    ++open_count;
    watch(conn, true);
  }
}

// At the connection cap, clients that hold a place without a request to serve (idle, or still
// sending a head or body, however slowly) would keep every newcomer, a health check included,
// waiting in the backlog until their deadlines: the one that has waited longest goes instead,
// and a connection that is only lingering after its reply goes first.
Connection* HttpServer::Impl::longest_waiting() {
  Connection* oldest = nullptr;
  for (auto& [fd, c] : conns) {
    if (c->phase == Phase::Lingering) return c.get();
    const bool unserved = c->phase == Phase::Idle || c->phase == Phase::Head || c->phase == Phase::Body;
    if (unserved && (!oldest || c->waiting_since < oldest->waiting_since)) oldest = c.get();
  }
  return oldest;
}

void HttpServer::Impl::on_readable(int fd) {
  auto it = conns.find(fd);
  // An earlier event of the same batch may have closed this connection, for instance to make room
  // at the cap.
  if (it == conns.end()) return;
  Connection& c = *it->second;
  char chunk[kReadChunk];
  // Dropped bytes do not move the deadline that start_linger has set.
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
  // Bounds what one client can make the server buffer. A full buffer always lets progress leave
  // the phase: during Body it holds the whole body plus 64 KiB of spare room for what follows, and
  // otherwise it is above kMaxHeadBytes, so the head is either found or refused.
  size_t cap = c.phase == Phase::Body ? c.framing.head_size + c.framing.content_length + kMaxHeadBytes
                                      : kMaxHeadBytes + kReadChunk;
  bool ended = false;
  while (c.buffer.size() < cap) {
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, cap - c.buffer.size()), 0);
    if (n > 0) {
      c.buffer.append(chunk, static_cast<size_t>(n));
      if (c.phase == Phase::Head || c.phase == Phase::Body) c.deadline = next_byte_deadline(c);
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

// Moves a connection as far as its buffered bytes allow, passing from Idle through Head to Body in
// one call if everything has arrived. After dispatch the object belongs to another thread or is
// gone, so c must not be touched again.
void HttpServer::Impl::progress(Connection& c) {
  if (c.phase == Phase::Idle) {
    if (c.buffer.empty()) return;
    c.phase = Phase::Head;
    // Fixed when the first bytes of the request are seen; later bytes can only postpone the stall
    // limit within it.
    c.request_deadline = Clock::now() + options.request_deadline;
    c.deadline = next_byte_deadline(c);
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
    // The size test comes first so that the subtraction cannot wrap. With a limit of 100 and a
    // drain limit of 50, a length of 150 is still read, while 151 goes to a worker without a
    // reader slot and read_body marks it TooLarge.
    bool refused_unread = f.body == Framing::Body::Length && f.content_length > options.body_limit &&
                          f.content_length - options.body_limit > options.body_drain_limit;
    if (no_body || refused_unread) {
      dispatch(c);
      return;
    }
    // Only small bodies of known length are read on this thread. A client that expects
    // 100-continue may hold its body back until an interim reply, which is not sent from here, so
    // it goes to a worker like chunked and large bodies.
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
  // Also reached straight from Head, because the body may have arrived together with the head.
  if (c.phase == Phase::Body && c.buffer.size() >= c.framing.head_size + c.framing.content_length) dispatch(c);
}

Clock::time_point HttpServer::Impl::next_byte_deadline(const Connection& c) const {
  // With the request deadline at 30 s and a stall limit of 10 s, a byte at 12 s gives 22 s, but a
  // byte at 25 s gives 30 s, so a trickling client cannot go on for ever.
  return std::min(c.request_deadline, Clock::now() + options.stall_timeout);
}

bool HttpServer::Impl::take_reader_slot() {
  std::lock_guard lock(mutex);
  if (free_reader_slots == 0) return false;
  --free_reader_slots;
  return true;
}

void HttpServer::Impl::park(Connection& c) {
  // While unwatched, the rest of the body stays in the socket, and TCP flow control holds the
  // client back.
  watch(c, false);
  c.phase = Phase::Parked;
  c.parked_at = Clock::now();
  parked.push_back(c.fd);
}

void HttpServer::Impl::dispatch_parked() {
  while (!parked.empty()) {
    auto it = conns.find(parked.front());
    // Stale entries are dropped before a slot is taken, so no slot is spent on them.
    if (it == conns.end() || it->second->phase != Phase::Parked) {
      parked.pop_front();
      continue;
    }
    // The front entry keeps its place in line; release_reader_slot wakes the loop to try again.
    if (!take_reader_slot()) return;
    parked.pop_front();
    Connection& c = *it->second;
    // Time spent waiting for a reader is the server's, not the client's.
    c.request_deadline += Clock::now() - c.parked_at;
    c.holds_reader_slot = true;
    dispatch(c);
  }
}

// Until give_back returns it, the connection is listed in active_fds instead of conns, so
// deadlines and the connection cap do not close it under the worker.
void HttpServer::Impl::dispatch(Connection& c) {
  watch(c, false);
  c.phase = Phase::Active;
  int fd = c.fd;
  auto owned = std::move(conns.at(fd));
  conns.erase(fd);
  {
    std::lock_guard lock(mutex);
    // Must come before submit: the worker may finish and erase the entry at once.
    active_fds.insert(fd);
  }
  // The lambda carries a plain pointer and takes ownership again when it runs. The path is
  // examined before submit because afterwards the object may already be gone.
  Connection* raw = owned.release();
  WorkerPool& pool = names_reserved_path(raw->buffer, options.reserved_paths) ? reserved_workers : workers;
  bool queued = pool.submit([this, raw] { serve(std::unique_ptr<Connection>(raw)); });
  if (!queued) {
    std::lock_guard lock(mutex);
    active_fds.erase(fd);
    delete raw;
    --open_count;
  }
}

void HttpServer::Impl::reject(Connection& c, std::string_view canned) {
  // Best effort: MSG_DONTWAIT keeps a full send buffer from blocking the intake thread, and
  // MSG_NOSIGNAL turns a broken connection into an error instead of SIGPIPE.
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
  // clear alone would keep the memory for as long as the connection lingers.
  c.buffer.shrink_to_fit();
  watch(c, true);
}

void HttpServer::Impl::close_connection(int fd) {
  auto it = conns.find(fd);
  if (it == conns.end()) return;
  // Unwatched while the descriptor is still open; erasing the entry then destroys the connection.
  watch(*it->second, false);
  if (it->second->holds_reader_slot) release_reader_slot(*it->second);
  conns.erase(it);
  --open_count;
}

void HttpServer::Impl::watch(Connection& c, bool on) {
  // Makes repeated calls harmless, since epoll refuses to add a descriptor twice or remove one it
  // does not hold.
  if (c.watched == on) return;
  if (on) {
    epoll_event ev{};
    // Level-triggered, so data left in the socket is reported again on the next wait.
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
  // Both reasons for pausing must have passed: there is room under the cap, or a connection that
  // can give way, and the pause after a shortage of descriptors is over.
  if (open_count.load() >= options.max_connections && !longest_waiting()) return;
  if (Clock::now() < accept_paused_until) return;
  watch_listener(true);
}


}  // namespace common::http
