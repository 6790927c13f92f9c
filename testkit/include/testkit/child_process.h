#pragma once
// A program started by a test as a child of its own (a server under test), its standard output
// and error in one log file. The environment is the test's own with the given entries put in
// place of the same-named ones. Asked to stop with SIGTERM when the value goes, and killed when
// it has not stopped within a few seconds.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

class ChildProcess {
 public:
  // `environment` holds "NAME=value" entries; `log` receives everything the program prints.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, std::filesystem::path log);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // -1 when the program could not be started.
  pid_t pid() const { return pid_; }
  // The exit status (128 + signal for a signal) once the program has ended; nothing while it runs.
  std::optional<int> exited();
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_;
};

// A port of 127.0.0.1 that nothing answers on at the moment, picked at random.
int free_port();

// A server started on a port picked at random, which another test's server may take in the
// moment before it binds: it then exits on its bind while the other one answers. So a server
// counts as started only once `probe` finds it answering as itself; one that exits first, or
// finds its port answered by another, is started again on another port.
struct StartedServer {
  int port = 0;
  std::unique_ptr<ChildProcess> process;
  std::string failure;  // empty when started: what was waited for, for how long, and the log
};

enum class ServerAnswer : uint8_t { NotYet, Ours, Another };

// `waited_for` names the answer in the failure ("GET /v1/models naming the model").
StartedServer start_server(const std::function<std::unique_ptr<ChildProcess>(int port)>& start,
                           const std::function<ServerAnswer(int port)>& probe, std::string_view waited_for,
                           std::chrono::seconds limit);

}  // namespace testkit
