// The fake helper program described in testkit/halyard/fake_helper.h.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testkit/fake_http_server.h"
#include "testkit/fake_mcp_server.h"
#include "testkit/halyard/fake_helper.h"
#include "testkit/temp_dir.h"

namespace {

namespace env = testkit::fake_helper_env;
using namespace std::chrono_literals;

// The fallback applies only when the variable is unset; one set to an empty string gives the empty
// string.
std::string variable(const char* name, std::string fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// Does nothing unless a record file is named. O_APPEND lets several helper processes add to the
// same file.
void appendRecord(const std::string& line) {
  const std::string file = variable(env::record);
  if (file.empty()) return;
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());  // one write: lines never mix
  ::close(fd);
}

// Taken from argv[0], so a copy installed under another name records that name.
std::string programName(const char* argv0) { return std::filesystem::path(argv0).filename().string(); }

// Writes the end line before exiting, so a helper killed by a signal leaves a start line without
// an end.
[[noreturn]] void endWith(int status, const std::string& program) {
  appendRecord("end\t" + std::to_string(::getpid()) + "\t" + program);
  std::exit(status);
}

[[noreturn]] void sleepForever() {
  while (true) std::this_thread::sleep_for(1h);
}

// Runs `behaviour`; `serve` starts the role's server and returns what keeps it alive.
[[noreturn]] void act(const std::string& behaviour, const std::string& program,
                      const std::function<std::shared_ptr<void>()>& serve = {}) {
  // Reads the number after a prefix of the given length: "exit:3" with 5 gives 3. Text that is not
  // a number gives 0.
  auto number = [&](size_t prefix) { return std::atoi(behaviour.c_str() + prefix); };
  if (behaviour.starts_with("exit:")) endWith(number(5), program);
  if (behaviour == "sleep") sleepForever();
  if (behaviour == "sleep-past-term") {
    // Ignored before "ready" is recorded, so a test that waits for that line knows SIGTERM will no
    // longer end the process.
    std::signal(SIGTERM, SIG_IGN);
    appendRecord("ready\t" + std::to_string(::getpid()) + "\t" + program);
    sleepForever();
  }
  if (behaviour.starts_with("sleep:")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(number(6)));
    endWith(0, program);
  }
  // Roles that pass no serve function fall through to the final exit with status 2, as unknown
  // behaviours do.
  if (serve && (behaviour == "serve" || behaviour.starts_with("serve-after:"))) {
    // "serve-after:250" waits 250 ms before the server is created, to imitate a slow start.
    if (behaviour != "serve") std::this_thread::sleep_for(std::chrono::milliseconds(number(12)));
    // Held by this local, the server lives on because sleepForever() does not return.
    auto server = serve();
    sleepForever();
  }
  endWith(2, program);
}

std::string valueAfter(const std::vector<std::string>& args, const std::string& flag) {
  // Stops one short of the end, so a flag in last place, with no value after it, counts as absent.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = programName(argv[0]);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The field order is what readFakeHelperRecord() expects: kind, pid, program, NO_COLOR, then the
  // arguments. It is written before any command runs, so helpers that fail at once are recorded
  // too.
  std::string line = "start\t" + std::to_string(::getpid()) + "\t" + program + "\t" + variable("NO_COLOR");
  for (const auto& a : args) line += "\t" + a;
  appendRecord(line);
  const std::string said = variable(env::stderrText);
  if (!said.empty()) {
    const std::string text = said + "\n";
    [[maybe_unused]] auto n = ::write(2, text.data(), text.size());
  }

  const std::string command = args.empty() ? "" : args[0];
  if (command == "connect") {
    // Read directly rather than through variable(), because an unset token fails with status 1
    // while an empty one is still printed.
    const char* token = std::getenv(env::token);
    if (token == nullptr) endWith(1, program);
    std::printf("  %s\n", token);
    std::fflush(stdout);
    endWith(0, program);
  }
  // Matches "--config FILE config show". The file is printed back with status 0, unless it
  // contains the configured reject text, which gives status 1 and no output.
  if (command == "--config" && args.size() >= 4 && args[2] == "config" && args[3] == "show") {
    const std::string text = testkit::read_file(args[1]);
    const std::string reject = variable(env::configReject);
    if (!reject.empty() && text.find(reject) != std::string::npos) endWith(1, program);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    endWith(0, program);
  }
  // The flag tells the two servers apart: --http selects the MCP server and --model the inference
  // server. With both present, --http wins.
  if (command == "serve" && !valueAfter(args, "--http").empty()) {
    const std::string address = valueAfter(args, "--http");
    const int port = std::atoi(address.substr(address.rfind(':') + 1).c_str());
    act(variable(env::mcp, "serve"), program, [&] {
      auto server = std::make_shared<testkit::FakeMcpServer>(variable(env::token), port);
      testkit::FakeMcpServer::Tool search;
      search.name = "search";
      search.description = "Searches the index";
      server->addTool(search, [](const auto&) {
        testkit::FakeMcpServer::ToolReply reply;
        reply.text = "found";
        return reply;
      });
      return std::shared_ptr<void>(server);
    });
  }
  if (command == "serve" && !valueAfter(args, "--model").empty()) {
    // The model's file name, without its folder, becomes the id listed by /v1/models.
    const std::string model = std::filesystem::path(valueAfter(args, "--model")).filename().string();
    const int port = std::atoi(valueAfter(args, "--port").c_str());
    act(variable(env::inference, "serve"), program, [&] {
      auto server = std::make_shared<testkit::FakeHttpServer>(port);
      server->on("GET", "/v1/models", [model](const auto&) {
        return testkit::FakeHttpServer::Reply(200, R"({"object":"list","data":[{"id":")" + model + R"(","object":"model"}]})");
      });
      return std::shared_ptr<void>(server);
    });
  }
  // act() never returns, so control reaches the next line only for other commands. Sleeping by
  // default keeps a watch process alive, which startLeftover() relies on.
  if (command == "watch") act(variable(env::watch, "sleep"), program);
  if (command == "etl") act(variable(env::etl, "exit:0"), program);
  // A missing or unknown command, or serve without a usable flag, ends with status 2.
  endWith(2, program);
}
