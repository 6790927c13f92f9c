/*
 * Runs a server as a child process for a test and waits until it answers. The child's output goes
 * to a log file, which becomes the failure text when startup goes wrong. Starting a server picks a
 * port that nobody answers on, launches the child and probes until the caller's probe recognizes
 * it; if the child exits or another server answers, it tries again, up to five times.
 */
#include "testkit/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <random>
#include <string_view>
#include <thread>

#include "testkit/raw_http.h"
#include "testkit/temp_dir.h"

extern char** environ;

namespace testkit {

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment, std::filesystem::path log)
    : log_(std::move(log)) {
  std::vector<std::string> env = environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    // The name keeps its '=', so a given "PATH=..." replaces PATH but not a longer name such as
    // PATHS.
    const std::string_view name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const std::string& given : environment) replaced = replaced || given.starts_with(name);
    if (!replaced) env.emplace_back(text);
  }
  std::vector<std::string> args = arguments;
  args.insert(args.begin(), program.string());
  // These pointers refer into the strings of args and env, so neither vector may change before
  // posix_spawn has run.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The order matters: standard error copies descriptor 1 after it has been opened on the log, so
  // both streams share one file and one write position.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  // A child already reaped must not be signalled, because the system may have given its pid to
  // another process. One still running gets about 5 seconds (250 waits of 20 ms) after SIGTERM
  // before SIGKILL.
  if (pid_ <= 0 || exited()) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 250 && !exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (exited()) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::optional<int> ChildProcess::exited() {
  // waitpid hands over an exit status only once, so it is kept for later calls. A child killed by
  // a signal reports 128 plus its number, as shells do: 137 for SIGKILL.
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

std::string ChildProcess::log() const { return read_file(log_); }

int free_port() {
  static std::mt19937 rng(std::random_device{}());
  for (;;) {
    const int port = 20000 + int(rng() % 12000);
    // Nothing reserves the port, so another process can still take it before the child binds;
    // start_server's retries cover that.
    if (!RawConnection(port).connected()) return port;
  }
}

StartedServer start_server(const std::function<std::unique_ptr<ChildProcess>(int port)>& start,
                           const std::function<ServerAnswer(int port)>& probe, std::string_view waited_for,
                           std::chrono::seconds limit) {
  StartedServer out;
  for (int attempt = 0; attempt < 5; ++attempt) {
    out.port = free_port();
    out.process = start(out.port);
    bool taken = false;
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
      if (out.process->exited()) break;
      const ServerAnswer answer = probe(out.port);
      if (answer == ServerAnswer::Ours) return out;
      if (answer == ServerAnswer::Another) {
        taken = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    out.failure = out.process->log();
    // A child that is alive but silent for the whole limit would likely repeat that on another
    // port, so this case returns at once instead of retrying.
    if (!taken && !out.process->exited()) {
      out.failure = "no " + std::string(waited_for) + " on port " + std::to_string(out.port) + " within " +
                    std::to_string(limit.count()) + " s; the server's log: " + out.failure;
      return out;
    }
  }
  out.failure = "five ports in a row were taken by other servers; the last log: " + out.failure;
  return out;
}

}  // namespace testkit
