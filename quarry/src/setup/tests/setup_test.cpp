#include "quarry/setup/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "common/read_file.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_dir.h"

namespace quarry::setup {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

class SetupTest : public ::testing::Test {
 protected:
  SetupTest() {
    tmp_.write("docs/a.txt", "alpha");
    tmp_.write("docs/b.md", "beta");
    const auto ffmpeg = tmp_.write("bin/ffmpeg", "#!/bin/sh\nexit 0\n");
    ::chmod(ffmpeg.c_str(), 0755);
    options_.ffmpeg = ffmpeg;
    options_.memory_bytes = 16 * kGiB;
    options_.first_scan = [this](const Config& config) -> Result<void> {
      scanned_ = config;
      return {};
    };
    loaded_.path = tmp_ / "conf" / "config.toml";
    loaded_.config.index.database_path = (tmp_ / "data" / "index.sqlite").string();
    serve_models({"qwen3-8b", "text-embedding-nomic"});
    answer_chat(R"({"ok": true})");
  }

  // The model's answer to every chat request; `reasoning` goes where thinking models put it.
  void answer_chat(const std::string& content, const std::string& reasoning = "") {
    nlohmann::json message = {{"role", "assistant"}, {"content", content}};
    if (!reasoning.empty()) message["reasoning_content"] = reasoning;
    const std::string body =
        nlohmann::json{{"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "length"}}}}}.dump();
    server_.on("POST", "/v1/chat/completions", [body](const auto&) {
      return testkit::FakeHttpServer::Reply{200, body};
    });
  }

  void serve_models(const std::vector<std::string>& ids) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
    const std::string body = nlohmann::json{{"data", data}}.dump();
    server_.on("GET", "/v1/models", [body](const auto&) {
      return testkit::FakeHttpServer::Reply{200, body};
    });
  }

  // Runs the wizard on these input lines; the written configuration, or the error.
  Result<void> run(const std::string& input) {
    std::istringstream in(input);
    out_.str("");
    return run_setup(loaded_, in, out_, options_);
  }

  Config written() {
    auto text = common::read_whole_file(loaded_.path);
    EXPECT_TRUE(text.ok());
    auto parsed = config::parse(text.ok() ? *text : "");
    EXPECT_TRUE(parsed.ok()) << (text.ok() ? *text : "");
    return parsed.ok() ? *parsed : Config{};
  }

  std::string docs() const { return (tmp_ / "docs").string(); }
  std::string url() const { return server_.base_url() + "/v1"; }

  testkit::TempDir tmp_{"quarry-setup"};
  testkit::FakeHttpServer server_;
  LoadedConfig loaded_;
  SetupOptions options_;
  std::ostringstream out_;
  std::optional<Config> scanned_;
};

TEST_F(SetupTest, HappyPathWritesTheConfiguration) {
  const std::string input = docs() + "\n" + url() + "//\n\n\n Private/** ,, Divorce/** ,\ny\nn\n";
  ASSERT_TRUE(run(input).ok()) << out_.str();
  const std::string out = out_.str();
  const std::string expected_start =
      "quarry setup\n============\n\n"
      "Step 1/4 — What to index\n"
      "Documents/source folder [~/Documents]:   ✓ readable — 2 in-scope file(s) found\n\n"
      "Step 2/4 — LLM backend (used to summarize and extract facts from\n";
  EXPECT_EQ(out.substr(0, expected_start.size()), expected_start);
  const std::string expected_models =
      "LLM base URL [http://127.0.0.1:1234/v1]:   ✓ endpoint answered with 2 model(s)\n"
      "  available models:\n"
      "    - qwen3-8b\n"
      "    - text-embedding-nomic\n"
      "  pick any instruction-tuned model your hardware runs well; a multimodal one lets a single model "
      "cover text "
      "and vision passes, otherwise set a separate vision model.\n"
      "enrichment model [qwen3-8b]: "
      "vision model (for PDF pages/images; same is fine if multimodal) [qwen3-8b]: "
      "  verifying the model answers (first call may load it — up to a minute)… ✓\n\n"
      "Step 3/4 — Privacy boundary\n";
  EXPECT_NE(out.find(expected_models), std::string::npos) << out;
  const std::string expected_end =
      "Step 4/4 — Audio/video transcription (whisper.cpp, fully local)\n"
      "Transcribe audio/video files? (first media file downloads ~1.6 GB model) (Y/n): \n"
      "Semantic search (embeddings, [embeddings] in config.toml)\n"
      "  ! embedded/bge-small-en-v1.5: weights not downloaded yet — until the next scan downloads them (which "
      "needs the network) search is keyword only\n"
      "    run `quarry scan` with network access, or set [embeddings] provider = \"openai-compatible\" with a "
      "local embeddings server\n\n"
      "wrote " +
      loaded_.path.string() +
      "\n\n"
      "Setup complete. Next steps:\n"
      "  quarry scan --dry-run   # preview what will be indexed\n"
      "  quarry scan             # index, enrich, embed (first run downloads models)\n"
      "  quarry service install  # background daemon: index changes continuously\n"
      "  quarry connect          # MCP JSON to paste into any agent framework\n"
      "\nRun the first scan now? (y/N): ";
  EXPECT_TRUE(out.ends_with(expected_end)) << out;
  EXPECT_EQ(out.find("backed up"), std::string::npos);

  const Config config = written();
  EXPECT_EQ(config.source.root, docs());
  EXPECT_EQ(config.llm.base_url, url());
  EXPECT_EQ(config.llm.model, "qwen3-8b");
  EXPECT_EQ(config.llm.vision_model, "qwen3-8b");
  EXPECT_EQ(config.source.exclude_globs, (std::vector<std::string>{"Private/**", "Divorce/**"}));
  EXPECT_TRUE(config.transcription.enabled);
  EXPECT_FALSE(config.privacy.allow_remote_endpoints);
  EXPECT_EQ(config.index.database_path, loaded_.config.index.database_path);  // untouched keys kept
  EXPECT_FALSE(scanned_.has_value());

  struct stat st {};
  ASSERT_EQ(::stat(loaded_.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/v1/chat/completions");
  const auto body = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(body["model"], "qwen3-8b");
  EXPECT_EQ(body["max_tokens"], 1024);  // what enrichment will ask for
  EXPECT_EQ(body["response_format"]["type"], "json_schema");
  // The folder made for the configuration is its owner's alone.
  ASSERT_EQ(::stat(loaded_.path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A model that answers 200 but puts everything in its reasoning would fail every document:
// setup says so instead of a tick.
TEST_F(SetupTest, AModelWithoutUsableContentIsReported) {
  answer_chat("", "Let me think about whether I am there. The user asks...");
  ASSERT_TRUE(run(docs() + "\n" + url() + "\n\n\n\nn\nn\n").ok()) << out_.str();
  const std::string out = out_.str();
  EXPECT_NE(out.find("  verifying the model answers (first call may load it — up to a minute)… failed (chat "
                     "endpoint returned empty content (finish_reason: length) — a reasoning model may have "
                     "exhausted max_tokens while thinking ([llm] max_tokens = 1024))\n  until the model gives a "
                     "usable answer, enrichment fails on every document"),
            std::string::npos)
      << out;
  answer_chat("I am here!");
  ASSERT_TRUE(run(docs() + "\n" + url() + "\n\n\n\nn\nn\n").ok());
  EXPECT_NE(out_.str().find("failed (model did not return valid JSON: I am here!)"), std::string::npos) << out_.str();
}

TEST_F(SetupTest, EndOfInputAtEveryStepFinishesWithDefaults) {
  // A server that is never reachable keeps the wizard's retry question coming back.
  std::string gone;
  {
    testkit::FakeHttpServer stopped;
    gone = stopped.base_url() + "/v1";
  }
  const std::vector<std::string> answers = {docs(), gone, "y", "", "n", "Private/**", "y", "y"};
  for (size_t given = 0; given <= answers.size(); ++given) {
    std::string input;
    for (size_t i = 0; i < given; ++i) input += answers[i] + "\n";
    scanned_.reset();
    auto result = run(input);
    ASSERT_TRUE(result.ok()) << given << ": " << result.error().display();
    EXPECT_NE(out_.str().find("Setup complete."), std::string::npos) << given;
    EXPECT_EQ(scanned_.has_value(), given == answers.size()) << given;
  }
  EXPECT_NE(out_.str().find("  ! could not reach " + gone + ": "), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("  Skipping — indexing still works;"), std::string::npos);
  EXPECT_EQ(written().llm.base_url, gone);
  EXPECT_EQ(scanned_->source.exclude_globs, (std::vector<std::string>{"Private/**"}));
}

TEST_F(SetupTest, RemoteEndpointNeedsConsent) {
  // Declined, then input ends: the wizard leaves the loop and keeps the loaded endpoint.
  ASSERT_TRUE(run(docs() + "\nhttp://localhost.example.org:1234/v1\nmaybe\n").ok());
  EXPECT_NE(
      out_.str().find("  ! http://localhost.example.org:1234/v1 is not on this machine — enrichment sends "
                      "document content there\n  Allow sending document content to this remote endpoint? "
                      "(y/N):   keeping loopback-only; enter a local URL instead\n\n"),
      std::string::npos)
      << out_.str();
  EXPECT_EQ(written().llm.base_url, "http://127.0.0.1:1234/v1");
  EXPECT_FALSE(written().privacy.allow_remote_endpoints);

  // Declined, then a local URL.
  ASSERT_TRUE(run(docs() + "\nhttp://192.168.1.9:1234/v1\nn\n" + url() + "\n").ok());
  EXPECT_EQ(written().llm.base_url, url());
  EXPECT_FALSE(written().privacy.allow_remote_endpoints);
}

TEST_F(SetupTest, RejectedCredentialsAskForAToken) {
  server_.on("GET", "/v1/models", [](const testkit::FakeHttpServer::Request& req) {
    if (req.header("Authorization") != "Bearer tok-123") return testkit::FakeHttpServer::Reply{401, ""};
    return testkit::FakeHttpServer::Reply{200, R"({"data":[{"id":"m1"}]})"};
  });
  ASSERT_TRUE(run(docs() + "\n" + url() + "\ntok-123\n\n").ok());
  EXPECT_NE(out_.str().find("  ! the endpoint rejected our credentials (HTTP 401/403)\n"
                            "API token (LM Studio: Developer tab): LLM base URL [" +
                            url() + "]: "),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(written().llm.api_key, "tok-123");
  EXPECT_EQ(written().llm.model, "m1");

  ASSERT_TRUE(run(docs() + "\n" + url() + "\n\n").ok());
  EXPECT_NE(out_.str().find("  no token given; you can set [llm] api_key later\n\n"), std::string::npos);
}

TEST_F(SetupTest, ModelListingAndChoice) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back("embed-" + std::to_string(i));
  ids[17] = "org/gemma-4-12b-it";
  serve_models(ids);
  options_.memory_bytes = 31 * kGiB + 400 * (kGiB >> 10);  // what a 32 GB machine reports
  loaded_.config.llm.model = "not-listed";
  ASSERT_TRUE(run(docs() + "\n" + url() + "\n").ok());
  const std::string out = out_.str();
  EXPECT_NE(out.find("    - embed-14\n    … and 5 more\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("    - embed-15\n"), std::string::npos);
  EXPECT_NE(out.find("suggestion for this machine (32 GB+): a gemma-4-12b variant"), std::string::npos);
  EXPECT_NE(out.find("enrichment model [org/gemma-4-12b-it]: "), std::string::npos);

  serve_models({});
  ASSERT_TRUE(run(docs() + "\n" + url() + "\n").ok());
  EXPECT_NE(out_.str().find("  ! the server lists no models yet"), std::string::npos);
  EXPECT_NE(out_.str().find("enrichment model [not-listed]: "), std::string::npos);
}

TEST(SetupRulesTest, DefaultModel) {
  const std::vector<std::string> ids = {"nomic-embed", "qwen3-8b", "x/gemma-4-12b-q4"};
  struct Case {
    std::vector<std::string> ids;
    std::string current;
    bool large;
    std::string want;
  } cases[] = {
      {ids, "qwen3-8b", true, "qwen3-8b"},
      {ids, "gone", true, "x/gemma-4-12b-q4"},
      {ids, "gone", false, "qwen3-8b"},
      {{"a-embed", "b-embed"}, "gone", true, "gone"},
      {{}, "", false, ""},
      {ids, "", false, "qwen3-8b"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_model(c.ids, c.current, c.large), c.want) << c.current;
  EXPECT_FALSE(has_32_gb(std::nullopt));
  EXPECT_FALSE(has_32_gb(30 * kGiB));
  EXPECT_TRUE(has_32_gb(uint64_t{32} << 30));
  EXPECT_EQ(parse_exclusions(""), std::vector<std::string>{});
  EXPECT_EQ(parse_exclusions(" , ,"), std::vector<std::string>{});
  EXPECT_EQ(parse_exclusions("a/**,b"), (std::vector<std::string>{"a/**", "b"}));
}

TEST_F(SetupTest, ServerErrorsAndProbeFailuresNeverStopTheWizard) {
  server_.on("POST", "/v1/chat/completions", [](const auto&) {
    return testkit::FakeHttpServer::Reply{404, ""};
  });
  const auto missing = tmp_ / "nowhere";
  options_.ffmpeg = tmp_ / "no-ffmpeg";
  loaded_.config.transcription.enabled = true;
  ASSERT_TRUE(run(missing.string() + "\n" + url() + "\n").ok());
  const std::string out = out_.str();
  EXPECT_NE(out.find("  ! could not scan yet: "), std::string::npos) << out;
  EXPECT_NE(out.find("\n    (fix later; `quarry doctor` will guide you)\n\n"), std::string::npos);
  EXPECT_NE(out.find("… failed (chat request to " + url() + " failed: HTTP 404: )\n  until the model gives a "
                     "usable answer"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  ! ffmpeg not found — needed to decode media (`sudo apt install ffmpeg`)\n"
                     "Transcribe audio/video files? (first media file downloads ~1.6 GB model) (y/N): "),
            std::string::npos);
  EXPECT_FALSE(written().transcription.enabled);
  EXPECT_EQ(written().source.root, missing.string());
}

TEST_F(SetupTest, ExistingFileIsBackedUpPrivately) {
  std::filesystem::create_directories(loaded_.path.parent_path());
  tmp_.write("conf/config.toml", "[llm]\napi_key = \"secret\"\n");
  ::chmod(loaded_.path.c_str(), 0644);
  ASSERT_TRUE(run("").ok());
  const auto backup = tmp_ / "conf" / "config.toml.bak";
  EXPECT_NE(out_.str().find("(previous config backed up to " + backup.string() + ")\nwrote "),
            std::string::npos);
  EXPECT_EQ(testkit::read_file(backup), "[llm]\napi_key = \"secret\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(loaded_.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SetupTest, WriteFailuresEndTheWizard) {
  tmp_.write("blocker", "a file where the folder should be");
  loaded_.path = tmp_ / "blocker" / "config.toml";
  auto result = run("");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().display().starts_with("could not create " + (tmp_ / "blocker").string()))
      << result.error().display();
  EXPECT_EQ(out_.str().find("Setup complete."), std::string::npos);
}

}  // namespace
}  // namespace quarry::setup
