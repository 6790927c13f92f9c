/*
 * Turns SIGINT, SIGTERM or a call to trigger into one wake-up of the thread blocked in wait.
 * Signals and trigger both write to the same eventfd, and the handler finds it through a
 * process-wide variable. The constructor installs the handlers and the destructor restores the
 * previous ones, so one instance should exist at a time.
 */
#include "tessel/server/http/shutdown_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/log.h"

namespace tessel::server {
namespace {

// What the signal handler may touch: an eventfd and a number, both async-signal-safe.
std::atomic<int> g_signal_fd{-1};
std::atomic<int> g_last_signal{0};
struct sigaction g_previous_int {};
struct sigaction g_previous_term {};

constexpr uint64_t kTriggered = 1;

void on_signal(int signo) {
  // The write may change errno, which the interrupted code could be about to read.
  int saved = errno;
  g_last_signal.store(signo);
  uint64_t one = 1;
  int fd = g_signal_fd.load();
  if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  errno = saved;
}

}  // namespace

ShutdownSignal::ShutdownSignal() {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  g_last_signal = 0;
  g_signal_fd = fd_;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &g_previous_int);
  if (::sigaction(SIGTERM, &action, &g_previous_term) == 0) {
    term_installed_ = true;
  } else {
    common::log(common::LogLevel::Warn, "tessel_server",
                "failed to install SIGTERM handler; graceful shutdown limited to SIGINT",
                {{"error", std::strerror(errno)}});
  }
}

ShutdownSignal::~ShutdownSignal() {
  ::sigaction(SIGINT, &g_previous_int, nullptr);
  if (term_installed_) ::sigaction(SIGTERM, &g_previous_term, nullptr);
  // Cleared before the close, so a handler that loads it later skips the write instead of using a
  // closed descriptor.
  g_signal_fd = -1;
  ::close(fd_);
}

void ShutdownSignal::trigger() {
  uint64_t one = kTriggered;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void ShutdownSignal::wait() {
  // SA_RESTART does not cover poll: a signal makes it return -1, and the next round finds the
  // eventfd readable.
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, -1) > 0) break;
  }
  uint64_t count;
  [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
  int signo = g_last_signal.load();
  if (signo == SIGINT) {
    common::log(common::LogLevel::Info, "tessel_server", "received SIGINT — shutting down gracefully");
  } else if (signo == SIGTERM) {
    common::log(common::LogLevel::Info, "tessel_server", "received SIGTERM — shutting down gracefully");
  }
}

}  // namespace tessel::server
