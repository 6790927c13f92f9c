/*
 * Starts, watches and reaps helper processes on one thread, which sleeps in poll on an eventfd and
 * one pidfd per child. A launch from another thread queues a request, wakes that thread and blocks
 * on a future until the exec has worked or failed. When a child ends, its pidfd becomes readable;
 * the thread reaps it, takes it out of the watched map and then calls its exit handler. The mutex
 * guards the queue, the map and the stop flag, and is not held while forking or while a handler
 * runs. Destruction joins the thread first and then ends the children that are left.
 */
#include "halyard/helpers/processes/process_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace halyard {
namespace {

// One period for all children together, not one for each.
constexpr auto kGraceOnClose = std::chrono::seconds(2);

// Reads errno, so it has to run before another call can change it.
std::error_code lastError() { return {errno, std::generic_category()}; }

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void execHelper(const char* file, char* const* argv, char* const* envp, pid_t parent, int in, int out,
                             int report) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl took effect, no death signal would ever come. The parent's id
  // was taken before the fork, so a different one here means it is gone.
  if (::getppid() != parent) ::_exit(127);
  // Exec resets caught signals but keeps ignored ones ignored, so a SIGPIPE the app ignores would
  // stay ignored in the helper. The signal mask survives exec as well and is cleared below.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The copies made by dup2 lack the close-on-exec flag, so 0 to 2 survive the exec. The sources
  // are all 3 or above, so no copy overwrites one still needed. With the report pipe at 7, the
  // calls below close 3 to 6 and then 8 upward.
  if (::dup2(in, 0) >= 0 && ::dup2(out, 1) >= 0 && ::dup2(out, 2) >= 0) {
    // Everything else the app holds stays behind; the report pipe closes on exec.
    if (report > 3) ::syscall(SYS_close_range, 3, report - 1, 0);
    ::syscall(SYS_close_range, report + 1, ~0U, 0);
    ::execve(file, argv, envp);
  }
  // Reached only when a dup2 or the exec failed. The error is saved before write can change errno,
  // then sent to the parent, which is waiting in start.
  const int e = errno;
  [[maybe_unused]] auto n = ::write(report, &e, sizeof e);
  ::_exit(127);
}

// A descriptor numbered 3 or above (the child's standard streams go to 0 to 2).
common::UniqueFd aboveStdio(int fd) { return common::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

void reapBlocking(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// The thread works on this object through a plain pointer, so it must stay alive until the thread
// has been joined.
struct ProcessHost::State {
  struct Request {
    HelperLaunch launch;
    ExitHandler onExit;
    std::promise<common::Result<pid_t, std::error_code>> done;
  };
  struct Watched {
    common::UniqueFd pidfd;
    ExitHandler onExit;
  };

  mutable std::mutex mutex;
  std::deque<Request> requests;
  std::map<pid_t, Watched> watched;
  bool stopping = false;
  // Several writes before a read add up to one wake-up, so run takes the whole queue each time.
  // Non-blocking, so the read cannot stall the thread.
  common::UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::thread::id threadId;
  std::thread thread;

  void signal() const {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }

  // Must run on the host's thread, without the mutex, which it takes itself at the end. All
  // strings and pointer arrays are built before the fork, because allocating memory in the child
  // of a threaded process could deadlock. The handler is kept only on success, so a failed launch
  // never calls it.
  common::Result<pid_t, std::error_code> start(const HelperLaunch& launch, ExitHandler onExit) {
    std::vector<std::string> argvText{launch.binary.string()};
    argvText.insert(argvText.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    // These pointers refer into argvText, which must not change from here on.
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      // An inherited NO_COLOR is left out, as with two entries it would be up to the helper which
      // one counts.
      if (std::strncmp(*e, "NO_COLOR=", 9) != 0) envText.emplace_back(*e);
    }
    envText.emplace_back("NO_COLOR=1");
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    common::UniqueFd nullIn(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!nullIn) return common::fail(lastError());
    // When the app itself runs with a standard stream closed, open can return 0, 1 or 2, which the
    // child's dup2 calls would overwrite.
    nullIn = aboveStdio(nullIn.get());
    common::UniqueFd out = aboveStdio(launch.output);
    if (!nullIn || !out) return common::fail(lastError());
    int fds[2];
    // Close-on-exec makes the pipe the success signal: a working exec closes the child's write end
    // and the parent reads end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return common::fail(lastError());
    common::UniqueFd reportRead(fds[0]), reportWrite(fds[1]);
    reportRead = aboveStdio(reportRead.get());
    reportWrite = aboveStdio(reportWrite.get());
    if (!reportRead || !reportWrite) return common::fail(lastError());

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return common::fail(lastError());
    if (pid == 0)
      execHelper(argvText[0].c_str(), argv.data(), envp.data(), parent, nullIn.get(), out.get(), reportWrite.get());
    ::setpgid(pid, pid);
    // While the parent still held a write end, the read below would never see end of file after a
    // successful exec.
    reportWrite.reset();
    int execErrno = 0;
    ssize_t got;
    while ((got = ::read(reportRead.get(), &execErrno, sizeof execErrno)) < 0 && errno == EINTR) {
    }
    // A whole int means the exec failed and the child is exiting, so it is reaped here; it was
    // never in the map. Zero bytes mean the program runs.
    if (got == static_cast<ssize_t>(sizeof execErrno)) {
      reapBlocking(pid);
      return common::fail(std::error_code(execErrno, std::generic_category()));
    }
    // The child has not been reaped, so its pid cannot have been reused yet. Even if it has
    // already ended, its pidfd is readable at once and the next poll reports it.
    common::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
      const auto e = lastError();
      ::kill(-pid, SIGKILL);
      reapBlocking(pid);
      return common::fail(e);
    }
    std::lock_guard lock(mutex);
    watched.emplace(pid, Watched{std::move(pidfd), std::move(onExit)});
    return pid;
  }

  void run() {
    while (true) {
      std::vector<pollfd> fds{{wake.get(), POLLIN, 0}};
      std::vector<pid_t> pids;
      {
        std::lock_guard lock(mutex);
        for (const auto& [pid, w] : watched) {
          // Entry 0 is the eventfd, so the child at fds[i] is pids[i - 1].
          fds.push_back({w.pidfd.get(), POLLIN, 0});
          pids.push_back(pid);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) continue;
      if (fds[0].revents != 0) {
        uint64_t count;
        [[maybe_unused]] auto n = ::read(wake.get(), &count, sizeof count);
      }
      std::deque<Request> pending;
      {
        std::lock_guard lock(mutex);
        // The queue is emptied under the lock but worked through after it, since start locks the
        // same mutex.
        pending.swap(requests);
        if (stopping) {
          // Callers blocked in launch get an answer even when the host is closing.
          for (auto& r : pending) r.done.set_value(common::fail(std::make_error_code(std::errc::operation_canceled)));
          return;
        }
      }
      for (auto& r : pending) r.done.set_value(start(r.launch, std::move(r.onExit)));
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        int status = 0;
        pid_t got;
        while ((got = ::waitpid(pids[i - 1], &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (got == 0) continue;  // woken without an end (should not happen); poll again
        ExitHandler handler;
        {
          std::lock_guard lock(mutex);
          auto it = watched.find(pids[i - 1]);
          if (it == watched.end()) continue;
          // The entry goes before the handler is called, so inside the handler running() no longer
          // counts this child, and both running() and signal() can take the mutex.
          handler = std::move(it->second.onExit);
          watched.erase(it);
        }
        if (handler) handler(pids[i - 1], status);
      }
    }
  }
};

ProcessHost::ProcessHost() : state_(std::make_unique<State>()) {
  state_->thread = std::thread([state = state_.get()] { state->run(); });
  state_->threadId = state_->thread.get_id();
}

ProcessHost::~ProcessHost() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->signal();
  // The children's parent-death signal is tied to this thread, so its exit already sends them
  // SIGTERM. After the join no exit handler is called any more.
  state_->thread.join();
  // What still runs is asked to end, given a moment to do so cleanly, then killed.
  std::vector<pid_t> left;
  for (auto& [pid, w] : state_->watched) {
    ::syscall(SYS_pidfd_send_signal, w.pidfd.get(), SIGTERM, nullptr, 0);
    left.push_back(pid);
  }
  const auto until = std::chrono::steady_clock::now() + kGraceOnClose;
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::erase_if(left, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The group is killed first, so processes the helper started in it go too.
  for (pid_t pid : left) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reapBlocking(pid);
  }
}

common::Result<pid_t, std::error_code> ProcessHost::launch(const HelperLaunch& launch, ExitHandler onExit) {
  // An exit handler may launch a replacement. Queuing it would block the very thread that has to
  // serve the queue.
  if (std::this_thread::get_id() == state_->threadId) return state_->start(launch, std::move(onExit));
  std::future<common::Result<pid_t, std::error_code>> result;
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the mutex run uses to stop, so a request is either refused here or still
    // answered by run's last pass.
    if (state_->stopping) return common::fail(std::make_error_code(std::errc::operation_canceled));
    state_->requests.push_back(State::Request{launch, std::move(onExit), {}});
    // Taken before unlocking: after that the thread may already have moved the request out of the
    // queue.
    result = state_->requests.back().done.get_future();
  }
  state_->signal();
  return result.get();
}

bool ProcessHost::signal(pid_t pid, int signalNumber) const {
  // Holding the mutex keeps the pidfd from being closed while it is in use.
  std::lock_guard lock(state_->mutex);
  auto it = state_->watched.find(pid);
  if (it == state_->watched.end()) return false;
  return ::syscall(SYS_pidfd_send_signal, it->second.pidfd.get(), signalNumber, nullptr, 0) == 0;
}

size_t ProcessHost::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->watched.size();
}

common::UniqueFd openHelperLog(const std::filesystem::path& logsDir, std::string_view name) {
  std::error_code ec;
  // An error is ignored here because the open below then fails as well and leads to the null
  // device.
  std::filesystem::create_directories(logsDir, ec);
  const auto file = logsDir / (std::string(name) + ".log");
  common::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) fd.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return fd;
}

}  // namespace halyard
