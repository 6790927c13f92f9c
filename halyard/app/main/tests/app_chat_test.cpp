// A question asked through the built app's chat self-test, answered through quarry's search: one
// document indexed beforehand with debug-hash embeddings, quarry's service on a port its serve
// unit names (the app uses it as it would a service the user runs), and a scripted model that
// asks for a search and then answers naming the document. quarry's own model requests (it
// enriches what it indexes) get a plain answer from the same server.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testkit/child_process.h"
#include "testkit/fake_http_server.h"
#include "testkit/halyard/quarry_service.h"
#include "testkit/ports.h"
#include "testkit/real_tokenizers.h"
#include "testkit/required_check.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr const char* kApp = HALYARD_APP;
constexpr const char* kQuarry = HALYARD_HELPERS_DIR "/quarry";
constexpr const char* kTessel = HALYARD_HELPERS_DIR "/tessel";
// Looked up under the real home, before a test points $HOME at its own.
const std::optional<fs::path> kQwen3Tokenizer = testkit::real_tokenizer_dir("qwen3");

std::string sse(const std::vector<json>& chunks) {
  std::string body;
  for (const json& chunk : chunks) body += "data: " + chunk.dump() + "\n\n";
  return body + "data: [DONE]\n\n";
}

json delta(json d, std::optional<std::string> finish = std::nullopt) {
  return {{"choices", json::array({{{"index", 0}, {"delta", std::move(d)},
                                     {"finish_reason", finish ? json(*finish) : json(nullptr)}}})}};
}

// The model: a streamed turn with tools first asks for a document search, then, once the
// search result is in the conversation, answers; anything else gets a short plain answer.
testkit::FakeHttpServer::Reply answer(const testkit::FakeHttpServer::Request& request) {
  const json body = json::parse(request.body, nullptr, false);
  const bool streamed = body.is_object() && body.value("stream", false);
  const bool turn = streamed && body.contains("tools");
  bool searched = false;
  if (body.is_object() && body.contains("messages")) {
    for (const json& message : body["messages"]) searched |= message.value("role", "") == "tool";
  }
  testkit::FakeHttpServer::Reply reply;
  if (turn && !searched) {
    reply.content_type = "text/event-stream";
    reply.body = sse({delta({{"tool_calls", json::array({{{"index", 0}, {"id", "call-1"}, {"type", "function"},
                                                          {"function", {{"name", "icloud_search_documents"},
                                                                        {"arguments", R"({"query":"lease ends June"})"}}}}})}}),
                      delta(json::object(), "tool_calls")});
  } else if (streamed) {
    reply.content_type = "text/event-stream";
    reply.body = sse({delta({{"content", turn ? "Your lease ends in June (lease.txt)." : "Lease"}}),
                      delta(json::object(), "stop")});
  } else {
    reply.body = json{{"choices", json::array({{{"index", 0},
                                                {"message", {{"role", "assistant"}, {"content", "Lease"}}},
                                                {"finish_reason", "stop"}}})}}
                     .dump();
  }
  return reply;
}

class AppChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write(".local/share/quarry/config.toml",
               "[source]\nroot = \"~/Documents\"\n\n[embeddings]\nprovider = \"debug-hash\"\n");
    document = home.write("Documents/lease.txt", "The lease on the flat ends in June, with two months' notice.\n");
    const auto scanned = testkit::run_command(std::string(kQuarry) + " scan");
    ASSERT_EQ(scanned.status, 0) << scanned.out << scanned.err;
    quarry.emplace(kQuarry, home.path());
    ASSERT_EQ(quarry->failure(), std::nullopt);
    const std::string address = quarry->url().substr(std::string("http://").size(),
                                                     quarry->url().size() - std::string("http://").size() - 4);
    home.write(".config/systemd/user/com.quarry.serve.service",
               "[Service]\nExecStart=" + std::string(kQuarry) + " serve --http " + address + "\n");

    model.on("GET", "/v1/models", [](const auto&) {
      return testkit::FakeHttpServer::Reply(200, R"({"object":"list","data":[{"id":"test-model","object":"model"}]})");
    });
    model.on("POST", "/v1/chat/completions", answer);
    home.write(".local/share/vellmar/config.json",
               json{{"inferenceURL", model.base_url() + "/v1"}, {"model", "test-model"}, {"documentRoot", "~/Documents"}}
                   .dump());
  }

  Lines selftestLines() const {
    Lines lines;
    std::istringstream log(testkit::read_file(home.path() / ".local/share/vellmar/logs/halyard.log"));
    for (std::string line; std::getline(log, line);) {
      const auto at = line.find(" halyard.selftest: ");
      if (at != std::string::npos) lines.push_back(line.substr(at + 19));
    }
    return lines;
  }

  testkit::TempDir home{"bramble-chat"};
  testkit::ScopedEnv homeVar{"HOME", home.path().c_str()};
  testkit::ScopedEnv dataVar{"XDG_DATA_HOME", nullptr};
  testkit::ScopedEnv configVar{"XDG_CONFIG_HOME", nullptr};
  testkit::ScopedEnv noSystemctl{"QUARRY_NO_SYSTEMCTL", "1"};
  fs::path document;
  std::optional<testkit::QuarryService> quarry;
  testkit::FakeHttpServer model;

  // Runs the app with `args` until a self-test line starting with one of `ends` is there.
  Lines runUntil(const std::vector<std::string>& args, const std::vector<std::string>& ends, std::chrono::seconds limit) {
    testkit::ChildProcess app(kApp, args,
                              {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS=disabled:"},
                              home.path() / "app-output.log");
    Lines lines;
    const auto end = std::chrono::steady_clock::now() + limit;
    auto finished = [&] {
      for (const auto& line : lines) {
        for (const auto& end : ends) {
          if (line.starts_with(end)) return true;
        }
      }
      return false;
    };
    while (std::chrono::steady_clock::now() < end && !app.exited()) {
      lines = selftestLines();
      if (finished()) break;
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(300ms);  // the citation lines follow the result line at once
    lines = selftestLines();
    EXPECT_TRUE(finished()) << ::testing::PrintToString(lines) << app.log();
    return lines;
  }

  // The chat self-test's lines once the turn is reported.
  Lines ask(const std::string& question, std::chrono::seconds limit) {
    return runUntil({"--selftest", question}, {"SELFTEST result:", "SELFTEST blocked:"}, limit);
  }

};

TEST_F(AppChatTest, TheAnswerCitesTheDocumentWithAPathThatOpens) {
  const Lines lines = ask("When does my lease end?", 120s);
  ASSERT_GE(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "SELFTEST sent: When does my lease end?");
  // One search: the app's own, before the first round; its result is in the conversation, so the model answers.
  EXPECT_EQ(lines[2], "SELFTEST result: messages=2 tools=1 chars=36 failure=none");
  EXPECT_EQ(lines[3], "SELFTEST text: Your lease ends in June (lease.txt).");
  const std::string path = fs::canonical(document).string();
  EXPECT_EQ(lines[4], "SELFTEST citation: lease.txt detail=- openable=true path=" + path) << ::testing::PrintToString(lines);
}

// The same question against the real tessel serving a tiny random-weight Qwen3 folder: the
// answer is noise, but the turn runs through to its end without a failure.
TEST_F(AppChatTest, ARealModelServerEndsTheTurnWithoutAFailure) {
  const auto& tokenizer = kQwen3Tokenizer;
  if (!tokenizer) TESTKIT_SKIP_OR_FAIL(testkit::kRealTokenizerMissing);
  const fs::path folder = home.path() / "models" / "qwen3-tiny";
  testkit::write_qwen3_chat_model(folder, *tokenizer);
  const int port = testkit::closed_port();
  testkit::ChildProcess tessel(kTessel, {"serve", "--model", folder.string(), "--host", "127.0.0.1", "--port", std::to_string(port)},
                               {}, home.path() / "tessel.log");
  bool answering = false;
  for (int i = 0; i < 600 && !answering && !tessel.exited(); ++i) {
    answering = testkit::run_command("curl -fsS -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/v1/models").status == 0;
    if (!answering) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(answering) << tessel.log();
  home.write(".local/share/vellmar/config.json",
             json{{"inferenceURL", "http://127.0.0.1:" + std::to_string(port) + "/v1"}, {"model", "qwen3-tiny"},
                  {"documentRoot", "~/Documents"}}
                 .dump());
  const Lines lines = ask("When does my lease end?", 240s);
  std::string result;
  for (const auto& line : lines) {
    if (line.starts_with("SELFTEST result:")) result = line;
  }
  EXPECT_TRUE(result.ends_with(" failure=none")) << ::testing::PrintToString(lines) << tessel.log();
}

}  // namespace

namespace {

TEST_F(AppChatTest, TheIndexTestReportsWhatQuarryHolds) {
  const Lines lines = runUntil({"--selftest-index"}, {"INDEXTEST suggestions="}, 60s);
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[1].starts_with("INDEXTEST docs=1 chunks=1 embedded=1 lastScan=20")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("INDEXTEST chats=0 totalMsgs=0 fresh=false recentDocs=1 recentChats=0")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("INDEXTEST topDoc name=lease.txt kind=")) << lines[3];
  EXPECT_TRUE(lines[4] == "INDEXTEST summary=1 document" || lines[4].starts_with("INDEXTEST summary=Indexing"))
      << lines[4];
  EXPECT_TRUE(lines[5].ends_with(" derived=true")) << lines[5];
}

TEST_F(AppChatTest, TheMemoryTestPutsTheInstructionsBackByteForByte) {
  const std::string before = "- Always answer briefly.\n";
  const fs::path instructions = home.write("Documents/Agent Instructions.md", before);
  const Lines lines = runUntil({"--selftest-memory"}, {"MEMTEST "}, 60s);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1],
            "MEMTEST note=Bramble Notes/Selftest- Note-With-Bad Chars.md exists=true twinHidden=true remembered=true "
            "excluded=true");
  EXPECT_EQ(testkit::read_file(instructions), before);
  EXPECT_FALSE(fs::exists(home.path() / "Documents/Bramble Notes/Selftest- Note-With-Bad Chars.rtf"));
}

}  // namespace

namespace {

TEST_F(AppChatTest, TheBrowserTestListsTheRootAndItsFolder) {
  home.write("Documents/Home/boiler.txt", "Serviced in March.\n");
  const Lines lines = runUntil({"--selftest-browser"}, {"BROWSERTEST folder="}, 60s);
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "BROWSERTEST root entries=2 folders=1 indexed=1 error=none");
  EXPECT_TRUE(lines[2].starts_with("BROWSERTEST indexedSample=lease.txt kind=")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("BROWSERTEST folder=Home entries=1 indexed=")) << lines[3];
}

}  // namespace

namespace {

// A model server already answers on the inference address: the model manager adopts it, and the
// model diagnostic sees it ready.
TEST_F(AppChatTest, TheModelTestFollowsTheStartUntilTheModelIsReady) {
  const Lines lines = runUntil({"--selftest-model"}, {"MODELTEST done=", "MODELTEST timeout"}, 120s);
  Lines model;
  for (const auto& line : lines) {
    if (line.starts_with("MODELTEST ")) model.push_back(line);
  }
  ASSERT_FALSE(model.empty()) << ::testing::PrintToString(lines);
  EXPECT_TRUE(model.back().starts_with("MODELTEST done=ready")) << ::testing::PrintToString(model);
}

}  // namespace
