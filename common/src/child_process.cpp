/*
 * Runs a program to its end and collects what it writes. The program is located and the pipes are
 * made before the fork; the child then rewires its standard streams and execs, while the parent
 * polls stdout and stderr until both close or a limit ends the run, and finally reaps the child. A
 * third pipe brings back the errno of a failed exec, so that a failed start is told apart from a
 * program that ran and exited with 127. The child leads its own process group, which lets one
 * signal reach the processes it started there too.
 */
#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/fd.h"

extern char** environ;

namespace common {
namespace {

using Clock = std::chrono::steady_clock;

std::error_code last_error() { return {errno, std::generic_category()}; }

// The file PATH names for a bare program name, as the shell would find it.
Result<std::filesystem::path, std::error_code> locate(const std::filesystem::path& program) {
  // A name with a slash is taken as a path and PATH is not consulted.
  if (program.string().find('/') != std::string::npos) return program;
  const char* path_var = std::getenv("PATH");
  std::string_view dirs = path_var != nullptr ? path_var : "/usr/local/bin:/usr/bin:/bin";
  std::error_code last = std::make_error_code(std::errc::no_such_file_or_directory);
  while (true) {
    const size_t colon = dirs.find(':');
    // An empty entry stands for the current folder: "/bin::/usr/bin" tries /bin, then ".", then
    // /usr/bin.
    std::string_view dir = dirs.substr(0, colon);
    const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The search goes on past a file that may not be executed, but if nothing later matches,
    // "permission denied" is reported rather than "no such file".
    if (errno == EACCES) last = last_error();
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(last);
}

struct Pipe {
  UniqueFd read, write;
};

// A descriptor numbered 3 or above, so that placing the child's standard streams never
// overwrites another of them (it could sit at 0 to 2 when the parent closed its own).
Result<UniqueFd, std::error_code> above_stdio(UniqueFd fd) {
  if (!fd) return fail(last_error());
  if (fd.get() > 2) return fd;
  // Picks the lowest free number from 3 up and keeps close-on-exec, which a plain dup would lose.
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) return fail(last_error());
  return moved;
}

Result<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_error());
  UniqueFd read(fds[0]), write(fds[1]);
  UniqueFd read_end = TRY(above_stdio(std::move(read)));
  UniqueFd write_end = TRY(above_stdio(std::move(write)));
  return Pipe{std::move(read_end), std::move(write_end)};
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const char* file, char* const* argv, pid_t parent, int in, int out, int err,
                             int report, int max_fd) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after the prctl call. An earlier death shows
  // as a parent pid different from the one taken before the fork.
  if (::getppid() != parent) ::_exit(127);  // the parent is already gone
  // Ignored signals and the signal mask survive exec, so both are reset here; otherwise the
  // program would inherit the parent's choices.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The copies made by dup2 do not carry close-on-exec, so 0 to 2 stay open in the new program
  // while the originals close. This relies on the sources being numbered 3 or above.
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    const int e = errno;
    [[maybe_unused]] auto n = ::write(report, &e, sizeof e);
    ::_exit(127);
  }
  // Descriptors the parent left inheritable stay behind; the report pipe closes on exec.
  const bool closed = (report == 3 || ::syscall(SYS_close_range, 3, report - 1, 0) == 0) &&
                      ::syscall(SYS_close_range, report + 1, ~0U, 0) == 0;
  // Fallback for a kernel that refuses close_range. The report pipe is spared in both ways, since
  // a failed exec still has to write to it.
  if (!closed)
    for (int fd = 3; fd < max_fd; ++fd)
      if (fd != report) ::close(fd);
  ::execve(file, argv, environ);
  // Reached only when execve failed, as it does not return on success.
  const int e = errno;
  [[maybe_unused]] auto n = ::write(report, &e, sizeof e);
  ::_exit(127);
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it has not made its group yet
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int remaining_ms(const std::optional<Clock::time_point>& deadline) {
  // The result is a poll timeout: -1 waits without limit and 0 means the deadline has passed.
  // Rounding up keeps 0.3 ms left from reading as 0, and the cap keeps the value within an int.
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

}  // namespace

Result<ChildRun, std::error_code> run_child(const std::filesystem::path& program, std::span<const std::string> args,
                                            const ChildOptions& options) {
  const std::filesystem::path file = TRY(locate(program));
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once argv_text is complete, because a later reallocation would
  // leave them dangling.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  UniqueFd null_in = TRY(above_stdio(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))));
  const int max_fd = static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 16));
  Pipe out = TRY(make_pipe());
  Pipe err = TRY(make_pipe());
  Pipe report = TRY(make_pipe());

  const pid_t parent = ::getpid();
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(last_error());
  if (pid == 0)
    exec_child(file.c_str(), argv.data(), parent, null_in.get(), out.write.get(), err.write.get(),
               report.write.get(), max_fd);
  ::setpgid(pid, pid);
  // The parent has to drop its write ends: while it held one, the matching read end would never
  // reach end of file and the reads below would hang.
  out.write.reset();
  err.write.reset();
  report.write.reset();
  null_in.reset();

  int exec_errno = 0;
  ssize_t got;
  // Blocks until the child has exec'd or ended. A successful exec closes the pipe and gives 0
  // bytes; a failure delivers a whole int.
  while ((got = ::read(report.read.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    wait_blocking(pid);
    return fail(std::error_code(exec_errno, std::generic_category()));
  }

  std::optional<Clock::time_point> deadline;
  if (options.time_limit) deadline = started + *options.time_limit;

  ChildRun run;
  std::optional<ChildEnding> killed;
  auto end_child = [&](ChildEnding why) {
    kill_group(pid);
    killed = why;
  };

  std::vector<char> buffer(64 << 10);
  UniqueFd* streams[2] = {&out.read, &err.read};
  while (!killed && (*streams[0] || *streams[1])) {
    const int timeout = remaining_ms(deadline);
    if (timeout == 0) {
      end_child(ChildEnding::TimedOut);
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    UniqueFd* polled[2];
    for (UniqueFd* s : streams) {
      if (!*s) continue;
      fds[count] = pollfd{s->get(), POLLIN, 0};
      polled[count++] = s;
    }
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      end_child(ChildEnding::Stopped);
      break;
    }
    for (nfds_t i = 0; i < count && !killed; ++i) {
      // A hang-up or error also sets revents, and the read below then turns it into end of file or
      // an error, which closes that stream.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(polled[i]->get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        polled[i]->reset();
        continue;
      }
      if (n == 0) {
        polled[i]->reset();
        continue;
      }
      const std::string_view piece(buffer.data(), static_cast<size_t>(n));
      if (polled[i] == &err.read) {
        // With max_stderr 100 and 90 bytes held, a piece of 30 has room for 10; the rest is
        // dropped and the truncation noted. Reading goes on, so the child does not block on a full
        // pipe.
        const size_t room = options.max_stderr - std::min(options.max_stderr, run.err.size());
        run.err.append(piece.substr(0, room));
        run.err_truncated = run.err_truncated || piece.size() > room;
      } else if (options.on_stdout) {
        const auto handed = Clock::now();
        if (!options.on_stdout(piece)) end_child(ChildEnding::Stopped);
        // Moves the deadline by the time the callback took, so a slow consumer does not use up the
        // child's time.
        if (deadline && options.limit_excludes_on_stdout) *deadline += Clock::now() - handed;
      } else if (run.out.size() + piece.size() > options.max_stdout) {
        // Unlike stderr, too much stdout ends the run: with max_stdout 100 and 90 held, a piece of
        // 30 adds 10 bytes and the child is killed. Exactly 100 is still accepted.
        run.out.append(piece.substr(0, options.max_stdout - run.out.size()));
        end_child(ChildEnding::OutputTooLarge);
      } else {
        run.out.append(piece);
      }
    }
  }

  int status = 0;
  if (killed) {
    status = wait_blocking(pid);
  } else {
    // Both streams are closed; the child is ending or has closed them and goes on.
    int delay_us = 200;
    while (true) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) break;
      // The time limit still applies to a child that closed its streams and keeps running.
      if (remaining_ms(deadline) == 0) {
        end_child(ChildEnding::TimedOut);
        status = wait_blocking(pid);
        break;
      }
      ::usleep(static_cast<useconds_t>(delay_us));
      // Polling starts at 200 µs and doubles up to 50 ms, so a quick exit is noticed early and a
      // long wait costs little.
      delay_us = std::min(delay_us * 2, 50'000);
    }
  }
  ::kill(-pid, SIGKILL);  // anything the child started and left behind in its group

  // The recorded reason goes first, since the wait status of a killed child would show just the
  // SIGKILL.
  if (killed) {
    run.ending = *killed;
  } else if (WIFEXITED(status)) {
    run.ending = ChildEnding::Exited;
    run.exit_code = WEXITSTATUS(status);
  } else {
    run.ending = ChildEnding::Signalled;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return run;
}

}  // namespace common
