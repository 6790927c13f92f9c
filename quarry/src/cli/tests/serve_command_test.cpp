// `serve` and `connect` as a user runs them: the built program in a temporary home.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "testkit/fake_openai.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace quarry::cli {
namespace {

namespace fs = std::filesystem;

#ifdef QUARRY_BINARY
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

// Each test has its own home, and the XDG variables are emptied so that the machine's own settings
// cannot lead the program to another folder.
class ServeCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.write(".local/share/quarry/config.toml", "[embeddings]\nprovider = \"debug-hash\"\n");
  }

  // Runs the program to its end. The input goes through a file, so serve meets the end of its
  // input after the last line and exits by itself. The arguments are put in unquoted for the shell
  // to split.
  Outcome quarry(const std::string& args, const std::string& input = "") {
    const fs::path in = home_.write("stdin.txt", input);
    const testkit::CommandRun run = testkit::run_command(
        "HOME='" + home_.path().string() + "' XDG_DATA_HOME= XDG_CONFIG_HOME= QUARRY_LOG= " + QUARRY_BINARY +
        " " + args + " <'" + in.string() + "'");
    return Outcome{run.status, run.out, run.err};
  }

  fs::path data_dir() const { return home_ / ".local/share/quarry"; }

  testkit::TempDir home_{"quarry-serve-home"};
};

// An index is created even when no request arrives, and stdout stays empty because it carries only
// protocol replies.
TEST_F(ServeCommandTest, EmptyInputCreatesTheIndexAndEndsQuietly) {
  auto served = quarry("serve");
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, "");
  EXPECT_TRUE(fs::exists(data_dir() / "index.sqlite"));
}

TEST_F(ServeCommandTest, AnswersLinesAndReindexesThroughTheScanRules) {
  // All three files exist, so the refusals of the last two below come from the scan rules and not
  // from a missing file. The root is Documents, which puts outside.txt one level above it.
  home_.write("Documents/notes/a.md", "# Plan\n\nThe garden plan.");
  home_.write("Documents/.hidden/b.md", "hidden");
  home_.write("outside.txt", "outside the root");
  // Builds one request on one line, as the protocol over stdio needs. The args text is inserted as
  // raw JSON and must already be valid.
  auto call = [](int id, const std::string& name, const std::string& args) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
           name + R"(","arguments":)" + args + "}}\n";
  };
  // The order matters: no scan has run, so the search finds the note only because the reindex
  // before it put it in the index.
  auto served = quarry("serve", R"({"jsonrpc":"2.0","id":0,"method":"ping"})"
                                "\n" +
                                    call(1, "reindex_file", R"({"rel_path":"notes/a.md"})") +
                                    call(2, "search_documents", R"({"query":"garden","mode":"keyword"})") +
                                    call(3, "reindex_file", R"({"rel_path":"../outside.txt"})") +
                                    call(4, "reindex_file", R"({"rel_path":".hidden/b.md"})"));
  ASSERT_EQ(served.status, 0) << served.err;
  std::vector<std::string> lines;
  std::istringstream in(served.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << served.out;
  EXPECT_EQ(lines[0], R"({"id":0,"jsonrpc":"2.0","result":{}})");
  EXPECT_NE(lines[1].find(R"("text":"notes/a.md: status indexed, )"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(R"("isError":false)"), std::string::npos) << lines[1];
  // The result text sits inside a JSON string, so its quotes arrive with backslashes before them.
  EXPECT_NE(lines[2].find("1 result(s) for \\\"garden\\\""), std::string::npos) << lines[2];
  // A refused path is answered as a tool result with isError set; the session goes on to the next
  // line and still ends with status 0.
  EXPECT_NE(lines[3].find(R"("isError":true)"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find(R"("isError":true)"), std::string::npos) << lines[4];
}

TEST_F(ServeCommandTest, AskIsAnsweredByTheModelsResearch) {
  testkit::FakeHttpServer model;
  // The model's two answers are scripted: first it asks for a search, then it gives the final
  // answer.
  testkit::serve_chat_answers(
      model, testkit::chat_script({R"({"action":"search","query":"garden","document_id":null,"answer":null})",
                                   R"({"action":"answer","answer":"The garden plan is in notes/a.md."})"}));
  // The server's address is known only once it runs, so the config from SetUp is written anew with
  // it.
  home_.write(".local/share/quarry/config.toml", "[embeddings]\nprovider = \"debug-hash\"\n[llm]\nbase_url = \"" +
                                                     model.base_url() + "/v1\"\n");
  home_.write("Documents/notes/a.md", "# Plan\n\nThe garden plan.");
  // The scan must leave enrichment out: it would ask the same model, taking scripted answers and
  // adding to the chats counted below.
  ASSERT_EQ(quarry("scan --no-enrich").status, 0);
  auto served = quarry(
      "serve",
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"ask","arguments":{"question":"Where is the plan?"}}})"
      "\n");
  ASSERT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out,
            R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"The garden plan is in notes/a.md.","type":"text"}],"isError":false}})"
            "\n");
  std::vector<testkit::FakeHttpServer::Request> chats;
  // Only POST requests are chats; any other request to the model is left out of the count.
  for (const auto& r : model.requests())
    if (r.method == "POST") chats.push_back(r);
  ASSERT_EQ(chats.size(), 2u);
  // The second chat must carry the note's path, which shows that the search result was passed back
  // to the model.
  EXPECT_NE(chats[1].body.find("(notes/a.md): "), std::string::npos);
}

TEST_F(ServeCommandTest, HttpBindFailureIsTheCommandsFailure) {
  auto served = quarry("serve --http nonsense");
  EXPECT_EQ(served.status, 1);
  EXPECT_EQ(served.err, "error: could not bind nonsense: expected host:port\n");
  // The token file is there although binding failed, so it is made before the address is tried.
  EXPECT_TRUE(fs::exists(data_dir() / "http-token"));
}

TEST_F(ServeCommandTest, ConnectWithoutAServeUnitShowsStdioOnly) {
  auto shown = quarry("connect");
  ASSERT_EQ(shown.status, 0) << shown.err;
  // connect prints the full resolved path of the program, so the expected text needs the canonical
  // form too.
  const std::string exe = fs::canonical(QUARRY_BINARY).string();
  EXPECT_EQ(
      shown.out,
      "MCP over stdio — Claude Desktop, Claude Code, LM Studio, Codex, …:\n\n"
      "{\n  \"mcpServers\": {\n    \"quarry\": {\n      \"args\": [\n        \"serve\"\n      ],\n"
      "      \"command\": \"" +
          exe +
          "\"\n    }\n  }\n}\n\n"
          "Claude Code one-liner:\n  claude mcp add --scope user quarry -- " +
          exe +
          " serve\n\n"
          "MCP over HTTP: not enabled. Opt in with\n  quarry service install --http\nthen re-run `quarry "
          "connect` for the URL, token, and JSON.\n");
  // Showing the settings must not create a token while HTTP is not enabled.
  EXPECT_FALSE(fs::exists(data_dir() / "http-token"));
}

TEST_F(ServeCommandTest, ConnectFindsTheRunningHttpServiceUntilItStops) {
  // Started in the background; it records where it listens once bound.
  const std::string command =
      "HOME='" + home_.path().string() + "' XDG_DATA_HOME= QUARRY_LOG= " + QUARRY_BINARY +
      " serve --http 127.0.0.1:0 </dev/null >/dev/null 2>'" + (home_ / "serve.err").string() + "' &";
  // Status 0 says only that the shell put the service in the background, not that it listens. Port
  // 0 lets the system choose a free port.
  ASSERT_EQ(std::system(command.c_str()), 0);
  const fs::path record = data_dir() / "serve-http";
  // Waits at most about 5 s (500 times 10 ms) for the record, the sign that the service is bound.
  for (int i = 0; i < 500 && !fs::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(record)) << testkit::read_file(home_ / "serve.err");
  // The record holds the address on its first line and the process id on its second. The address
  // is the only way to learn the chosen port.
  std::istringstream lines(testkit::read_file(record));
  std::string address, pid;
  std::getline(lines, address);
  std::getline(lines, pid);

  auto shown = quarry("connect");
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::string token = testkit::read_file(data_dir() / "http-token");
  EXPECT_NE(shown.out.find("MCP over HTTP — running now at http://" + address + "/mcp:\n"), std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("\"Authorization\": \"Bearer " + token + "\""), std::string::npos) << shown.out;
  EXPECT_TRUE(shown.out.ends_with("bearer token: " + token + "\n")) << shown.out;

  // Asked to stop, it removes the record; a record left by a killed service is not believed.
  ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
  for (int i = 0; i < 500 && fs::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(record));
  // Puts back the same address and process id, as a service killed before it could clean up would
  // leave them.
  home_.write(".local/share/quarry/serve-http", address + "\n" + pid + "\n");
  bool believed = true;  // until the process has finished exiting
  for (int i = 0; i < 100 && believed; ++i) {
    // The service removes its record before its process is gone, so connect may still believe the
    // restored one for a moment; the loop asks again up to 100 times.
    believed = quarry("connect").out.find("MCP over HTTP: not enabled.") == std::string::npos;
    if (believed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(believed);
}
#endif

}  // namespace
}  // namespace quarry::cli
