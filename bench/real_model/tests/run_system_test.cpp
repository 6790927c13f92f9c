// `./x run` without a display, as a newcomer's first run goes: a fresh home with a document of
// theirs in ~/Documents, setup/run-system (what `./x run` starts once it has built) fetching its
// default chat model and serving it beside quarry's MCP service and watcher. The test types what
// the run prints: the curl line, then a question about the document, answered from what quarry's
// MCP search finds; then Ctrl-C, as a terminal sends it to the whole process group, must end
// every process the run started.
//
// The model is the tier's SmolLM2-135M-Instruct (BRAMBLE_RUN_MODEL) from the tier's model cache
// (BRAMBLE_MODEL_CACHE), so CI downloads nothing the other real-model checks do not already; the
// default 1.7B model takes a download and a 4-bit write of minutes on a first run.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/child_process.h"
#include "testkit/ports.h"
#include "testkit/real_model.h"
#include "testkit/required_check.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kModelRepo = "HuggingFaceTB/SmolLM2-135M-Instruct";

// Waits, polling, for `done`; false once `limit` has passed.
bool waitFor(std::chrono::seconds limit, const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return done();
}

// The line of the log that starts with `prefix` (leading spaces ignored), or "".
std::string lineStarting(const std::string& log, const std::string& prefix) {
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    line.erase(0, line.find_first_not_of(' '));
    if (line.starts_with(prefix)) return line;
    start = end + 1;
  }
  return "";
}

// The processes whose session is `session` (the run and everything it started).
std::vector<pid_t> sessionMembers(pid_t session) {
  std::vector<pid_t> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, ppid, pgrp, session.
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0, group = 0, sid = 0;
    rest >> state >> ppid >> group >> sid;
    if (sid == session && state != "Z") members.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return members;
}

// Whatever the test's outcome, nothing of the run outlives it.
struct SessionReaper {
  pid_t session;
  ~SessionReaper() {
    if (session > 0)
      for (const pid_t pid : sessionMembers(session)) ::kill(pid, SIGKILL);
  }
};

TEST(RunSystem, AFreshHomeAnswersAboutItsDocumentThroughTheModelAndQuarryThenCtrlCEndsEverything) {
  if (!testkit::hub_serves(kModelRepo, "config.json"))
    TESTKIT_SKIP_OR_FAIL("the model hub at " + testkit::hub_endpoint() + " does not serve " + kModelRepo);
  if (testkit::run_command("command -v curl").status != 0) TESTKIT_SKIP_OR_FAIL("curl is not installed (./x setup)");

  testkit::TempDir home("run-system-home");
  home.write("Documents/garage.md",
             "# Garage door\n\nThe keypad code for the garage door is 4817. Change the keypad's battery every "
             "spring.\n");
  const int tesselPort = testkit::closed_port();
  int quarryPort = testkit::closed_port();
  while (quarryPort == tesselPort) quarryPort = testkit::closed_port();
  const fs::path log = home / "run.log";
  // setsid: the run leads a session and process group of its own, as a terminal's job does.
  testkit::ChildProcess run("/usr/bin/setsid", {RUN_SYSTEM, BUILD_DIR},
                            {"HOME=" + home.path().string(), "DISPLAY=", "WAYLAND_DISPLAY=",
                             "BRAMBLE_MODEL_CACHE=" + testkit::model_cache_dir().string(),
                             "BRAMBLE_RUN_MODEL=" + std::string(kModelRepo),
                             "TESSEL_HOME=" + (home / ".tessel").string(), "TESSEL_MODEL=",
                             "TESSEL_SERVE_PORT=" + std::to_string(tesselPort),
                             "QUARRY_ADDR=127.0.0.1:" + std::to_string(quarryPort)},
                            log);
  ASSERT_GT(run.pid(), 0);
  const SessionReaper reaper{run.pid()};

  // The first run in a fresh cache downloads the model and writes its 4-bit form.
  ASSERT_TRUE(waitFor(480s, [&] { return run.log().find("run: ready") != std::string::npos || run.exited(); }))
      << "waited 480 s for \"run: ready\":\n" << run.log();
  ASSERT_FALSE(run.exited()) << run.log();
  const std::string printed = run.log();

  // What it prints is what a person types: the curl line answers.
  const std::string curl = lineStarting(printed, "curl -s http://127.0.0.1:" + std::to_string(tesselPort));
  ASSERT_FALSE(curl.empty()) << printed;
  const auto hello = testkit::run_command(curl);
  ASSERT_EQ(hello.status, 0) << curl << "\n" << hello.err;
  const Json helloAnswer = Json::parse(hello.out, nullptr, false);
  ASSERT_TRUE(helloAnswer.is_object() && helloAnswer.contains("choices")) << hello.out;
  EXPECT_FALSE(helloAnswer["choices"][0]["message"]["content"].get<std::string>().empty()) << hello.out;
  const std::string model = helloAnswer["model"].get<std::string>();

  // quarry's MCP search finds the document once the watcher has indexed it.
  const std::string tokenLine = lineStarting(printed, "run: search the documents over MCP at ");
  const size_t in = tokenLine.rfind(" in ");
  ASSERT_NE(in, std::string::npos) << printed;
  const std::string token = testkit::read_file(tokenLine.substr(in + 4));
  ASSERT_FALSE(token.empty());
  const fs::path search = home.write(
      "search.json",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_documents","arguments":{"query":"garage door keypad code"}}})");
  std::string found;
  const bool indexed = waitFor(180s, [&] {
    const auto answer = testkit::run_command("curl -s http://127.0.0.1:" + std::to_string(quarryPort) +
                                             "/mcp -H 'Content-Type: application/json' -H 'Authorization: Bearer " +
                                             std::string(token.substr(0, token.find('\n'))) + "' -d @" + search.string());
    const Json reply = Json::parse(answer.out, nullptr, false);
    if (!reply.is_object() || !reply.contains("result")) return false;
    found = reply["result"]["content"][0].value("text", "");
    return found.find("garage.md") != std::string::npos && found.find("4817") != std::string::npos;
  });
  ASSERT_TRUE(indexed) << "waited 180 s for quarry's search to find garage.md; last answer: " << found << "\n"
                       << run.log();

  // The model answers the question from what the search found.
  const Json question = {{"model", model},
                         {"max_tokens", 40},
                         {"temperature", 0},
                         {"messages",
                          {{{"role", "user"},
                            {"content", "From my documents:\n" + found +
                                            "\nWhat is the keypad code for the garage door? Answer with the code."}}}}};
  const fs::path body = home.write("question.json", question.dump());
  const auto asked = testkit::run_command("curl -s http://127.0.0.1:" + std::to_string(tesselPort) +
                                          "/v1/chat/completions -H 'Content-Type: application/json' -d @" +
                                          body.string());
  const Json answer = Json::parse(asked.out, nullptr, false);
  ASSERT_TRUE(answer.is_object() && answer.contains("choices")) << asked.out;
  EXPECT_NE(answer["choices"][0]["message"]["content"].get<std::string>().find("4817"), std::string::npos) << asked.out;

  // Ctrl-C: SIGINT to the whole foreground group.
  ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
  ASSERT_TRUE(waitFor(45s, [&] { return run.exited().has_value(); })) << "waited 45 s for the run to end:\n"
                                                                       << run.log();
  EXPECT_EQ(*run.exited(), 130) << run.log();
  std::vector<pid_t> left;
  EXPECT_TRUE(waitFor(10s, [&] { return (left = sessionMembers(run.pid())).empty(); }))
      << left.size() << " process(es) of the run still there 10 s after it ended, the first " << left.front();
}

}  // namespace
