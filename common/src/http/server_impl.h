#pragma once
// The inside of HttpServer: the HTTP library's server (for its request parsing and reply
// writing), the intake thread's state and the workers'. intake.cpp holds the intake thread,
// server.cpp the workers and the glue to the library.

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/http/server.h"
#include "common/worker_pool.h"
#include "connection.h"

namespace common::http {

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
  // At the connection cap: the connection a newcomer replaces, or none while all are served.
  Connection* longest_waiting();
  void on_readable(int fd);
  void progress(Connection& c);
  void dispatch(Connection& c);
  void park(Connection& c);
  void dispatch_parked();
  bool take_reader_slot();
  // When the current request fails unless another byte of it comes.
  Clock::time_point next_byte_deadline(const Connection& c) const;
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
  WorkerPool reserved_workers{1};  // for options.reserved_paths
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

}  // namespace common::http
