// `tessel serve` end to end, as a child process over a tiny random-weight Qwen3 model with the
// published Qwen3 tokenizer: health, the model list, a blocking and a streamed answer (raw HTTP,
// then the official OpenAI client), and a graceful stop on SIGTERM that lets
// an open stream finish and releases the GPU claim. A tiny Qwen3.5 hybrid answers the same way
// and serves a repeated long prompt from its prompt cache.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite.h"
#include "tessel/audio/test_support/audio_fixture.h"
#include "tessel/audio/test_support/whisper_folder.h"
#include "tessel/audio/tts_test_support/tiny_speech.h"
#include "tessel/server/claim/claim.h"
#include "testkit/drafter_folders.h"
#include "testkit/model_folder.h"
#include "testkit/official_clients.h"
#include "testkit/raw_http.h"
#include "testkit/real_tokenizers.h"
#include "testkit/required_check.h"
#include "testkit/run_command.h"
#include "testkit/png_writer.h"
#include "testkit/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kModelId = "tiny-qwen3";

// tessel serve in a process of its own, its output in files.
class ServeProcess {
 public:
  ServeProcess(const fs::path& home, std::vector<std::string> args)
      : out_(home / "stdout.txt"), err_(home / "stderr.txt") {
    std::vector<std::string> env_text = {"TESSEL_HOME=" + home.string(), "NO_COLOR=1"};
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("TESSEL_") && !entry.starts_with("NO_COLOR=")) env_text.emplace_back(entry);
    }
    args.insert(args.begin(), TESSEL_BINARY);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServeProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return testkit::read_file(out_); }
  std::string err() const { return testkit::read_file(err_); }

  // The exit status once the process has ended within `limit`; none while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

uint16_t free_port() {
  static std::mt19937 rng(std::random_device{}());
  for (;;) {
    // Below the system's ephemeral range (32768 and up), where outgoing connections take their ports.
    const auto port = static_cast<uint16_t>(20000 + rng() % 12000);
    if (!fs::exists(tessel::server::claim::claim_path(port)) && !testkit::RawConnection(port).connected())
      return port;
  }
}

std::string chat_body(bool stream, int max_tokens) {
  nlohmann::json body = {{"model", kModelId},
                         {"messages", {{{"role", "user"}, {"content", "Say something."}}}},
                         {"max_tokens", max_tokens},
                         {"temperature", 0},
                         {"stream", stream}};
  return body.dump();
}

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// The port opens once the server is ready (a model given is preloaded first).
void wait_until_healthy(ServeProcess& serve, uint16_t port, testkit::RawResponse& health) {
  for (auto deadline = std::chrono::steady_clock::now() + 120s; health.status != 200;) {
    ASSERT_FALSE(serve.wait_exit(0ms).has_value()) << serve.err();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << serve.err();
    std::this_thread::sleep_for(50ms);
    health = testkit::exchange(port, get("/health"));
  }
}

// The data payloads of a server-sent event stream, in order.
std::vector<std::string> sse_data(const std::string& body) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    const size_t end = body.find('\n', at);
    out.push_back(body.substr(at + 6, end - at - 6));
    at = end;
  }
  return out;
}

// The official OpenAI client's model list, blocking and streamed answers against `base`. Without
// node or the client library the test skips there (fails in CI), after what ran before.
void check_with_official_client(const std::string& base) {
  const fs::path clients = testkit::client_library_folder("openai-sdk");
  if (auto missing = testkit::missing_for_official_client(clients, "openai")) TESTKIT_SKIP_OR_FAIL(*missing);
  const auto sdk = testkit::run_command(std::string("node ") + TESSEL_SERVE_CLIENT_CHECK + " " + base + " " + kModelId +
                                        " '" + clients.string() + "'");
  if (sdk.status == testkit::kClientCheckMissingPiece) TESTKIT_SKIP_OR_FAIL(sdk.out);
  EXPECT_EQ(sdk.status, 0) << sdk.out << sdk.err;
}

// A folder without its chat template loads, but can answer no chat request: said at start,
// where the person running the server sees it, and in every refusal, with the file named.
TEST(TesselServe, AModelWithoutItsChatTemplateIsReportedAtStart) {
  const auto tokenizer = testkit::real_tokenizer_dir("qwen3");
  if (!tokenizer) TESTKIT_SKIP_OR_FAIL(testkit::kRealTokenizerMissing);
  testkit::TempDir dir("tessel-serve-no-template");
  const fs::path model = dir / kModelId;
  testkit::write_qwen3_chat_model(model, *tokenizer);
  fs::remove(model / "chat_template.jinja");
  fs::create_directories(dir / "home");

  const uint16_t port = free_port();
  ServeProcess serve(dir / "home", {"serve", "--model", model.string(), "--port", std::to_string(port)});
  ASSERT_GT(serve.pid(), 0);
  testkit::RawResponse health;
  ASSERT_NO_FATAL_FAILURE(wait_until_healthy(serve, port, health));
  const std::string err = serve.err();
  const size_t said = err.find("model cannot answer chat requests until its folder is fixed");
  ASSERT_NE(said, std::string::npos) << err;
  EXPECT_NE(err.find("chat_template.jinja", said), std::string::npos) << err;
  EXPECT_NE(err.find("tokenizer_config.json", said), std::string::npos) << "the fix is named\n" << err;

  const auto refused = testkit::exchange(port, post("/v1/chat/completions", chat_body(false, 4)));
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find((model / "chat_template.jinja").string()), std::string::npos) << refused.body;

  ASSERT_EQ(::kill(serve.pid(), SIGTERM), 0);
  const auto status = serve.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << serve.err();
  EXPECT_EQ(*status, 0) << serve.err();
}

TEST(TesselServe, AnswersChatEndToEndAndStopsGracefullyOnSigterm) {
  const auto tokenizer = testkit::real_tokenizer_dir("qwen3");
  if (!tokenizer) TESTKIT_SKIP_OR_FAIL(testkit::kRealTokenizerMissing);
  testkit::TempDir dir("tessel-serve-e2e");
  const fs::path model = dir / kModelId;
  testkit::write_qwen3_chat_model(model, *tokenizer);
  fs::create_directories(dir / "home");

  const uint16_t port = free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ServeProcess serve(dir / "home", {"serve", "--model", model.string(), "--port", std::to_string(port)});
  ASSERT_GT(serve.pid(), 0);

  testkit::RawResponse health;
  ASSERT_NO_FATAL_FAILURE(wait_until_healthy(serve, port, health));
  EXPECT_EQ(nlohmann::json::parse(health.body), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(serve.out(), "tessel serve  127.0.0.1:" + std::to_string(port) + "\n");
  const fs::path claim = tessel::server::claim::claim_path(port);
  EXPECT_EQ(testkit::read_file(claim), std::to_string(serve.pid()));
  EXPECT_NE(serve.err().find("eager preload complete"), std::string::npos) << serve.err();

  const auto models = testkit::exchange(port, get("/v1/models"));
  ASSERT_EQ(models.status, 200) << models.raw;
  const auto list = nlohmann::json::parse(models.body);
  EXPECT_EQ(list["object"], "list");
  ASSERT_EQ(list["data"].size(), 1u) << models.body;
  EXPECT_EQ(list["data"][0]["id"], kModelId);

  const auto blocking = testkit::exchange(port, post("/v1/chat/completions", chat_body(false, 8)));
  ASSERT_EQ(blocking.status, 200) << blocking.raw;
  const auto answer = nlohmann::json::parse(blocking.body);
  EXPECT_EQ(answer["object"], "chat.completion");
  EXPECT_EQ(answer["model"], kModelId);
  EXPECT_EQ(answer["choices"][0]["message"]["role"], "assistant");
  EXPECT_GT(answer["usage"]["completion_tokens"].get<int>(), 0);

  const auto streamed = testkit::exchange(port, post("/v1/chat/completions", chat_body(true, 8)));
  ASSERT_EQ(streamed.status, 200) << streamed.raw;
  EXPECT_EQ(streamed.headers.at("content-type").rfind("text/event-stream", 0), 0u);
  const auto events = sse_data(streamed.body);
  ASSERT_GE(events.size(), 3u) << streamed.body;
  EXPECT_EQ(events.back(), "[DONE]");
  EXPECT_EQ(nlohmann::json::parse(events.front())["object"], "chat.completion.chunk");

  check_with_official_client(base);

  // SIGTERM with a stream open: the stream runs to its end, then the process exits cleanly.
  testkit::RawConnection open_stream(port);
  ASSERT_TRUE(open_stream.send_all(post("/v1/chat/completions", chat_body(true, 64))));
  std::string stream_text;
  ASSERT_TRUE(open_stream.read_until(stream_text, "data: ", 60s)) << stream_text;
  ASSERT_EQ(::kill(serve.pid(), SIGTERM), 0);
  open_stream.read_until_closed(stream_text, 60s);
  EXPECT_NE(stream_text.find("data: [DONE]"), std::string::npos) << stream_text;

  const auto status = serve.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << serve.err();
  EXPECT_EQ(*status, 0) << serve.err();
  EXPECT_NE(serve.err().find("received SIGTERM \xE2\x80\x94 shutting down gracefully"), std::string::npos);
  EXPECT_FALSE(fs::exists(claim)) << "the claim is released";
  EXPECT_TRUE(testkit::refuses_connections(port));

  // The start is on record in the metrics database.
  auto db =
      common::sqlite::Connection::open((dir / "home" / "metrics" / "runs.db").string(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db.ok());
  auto row =
      db.value().prepare("SELECT model_path, stage, notes, value FROM events WHERE op = 'serve_start'");
  ASSERT_TRUE(row.ok());
  ASSERT_TRUE(row.value().step().value_or(false));
  EXPECT_EQ(row.value().text(0), model.string());
  EXPECT_EQ(row.value().text(1), "stage3.5");
  EXPECT_EQ(row.value().text(2), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(row.value().real(3), 1.0);
}

// SIGTERM, and a clean exit within a minute.
void stop_cleanly(ServeProcess& serve) {
  ASSERT_EQ(::kill(serve.pid(), SIGTERM), 0);
  const auto status = serve.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << serve.err();
  EXPECT_EQ(*status, 0) << serve.err();
}

// A blocking chat answer as JSON; an empty object (and a failure) for any status but 200.
nlohmann::json ask_json(ServeProcess& serve, uint16_t port, const std::string& body) {
  const auto response = testkit::exchange(port, post("/v1/chat/completions", body));
  EXPECT_EQ(response.status, 200) << response.raw << serve.err();
  return response.status == 200 ? nlohmann::json::parse(response.body) : nlohmann::json::object();
}

size_t count_of(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The disk under the home folder fills while the server runs (the metrics database then stands
// on /dev/full, whose every write fails with ENOSPC): chat goes on answering, and the failed
// metrics writes are said once, not once per request.
TEST(TesselServe, AFullDiskUnderTheHomeIsSaidOnceAndTheServerKeepsAnswering) {
  testkit::TempDir dir("tessel-serve-full-disk");
  const fs::path model = dir / kModelId;
  testkit::ModelFolderRecipe recipe;
  testkit::write_model_folder(model, recipe);
  testkit::write_tokenizer_files(model, recipe.shape.vocab_size);
  std::ofstream(model / "chat_template.jinja")
      << "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
         "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";
  const fs::path home = dir / "home";
  fs::create_directories(home);

  const uint16_t port = free_port();
  ServeProcess serve(home, {"serve", "--model", model.string(), "--port", std::to_string(port)});
  ASSERT_GT(serve.pid(), 0);
  testkit::RawResponse health;
  ASSERT_NO_FATAL_FAILURE(wait_until_healthy(serve, port, health));
  const fs::path db = home / "metrics" / "runs.db";
  ASSERT_TRUE(fs::exists(db)) << serve.err();
  fs::rename(db, home / "metrics" / "runs.before-full.db");
  fs::create_symlink("/dev/full", db);

  for (int i = 0; i < 6; ++i) {
    const auto answer = testkit::exchange(port, post("/v1/chat/completions", chat_body(false, 4)));
    EXPECT_EQ(answer.status, 200) << answer.raw;
  }
  EXPECT_EQ(testkit::exchange(port, get("/health")).status, 200);
  ASSERT_NO_FATAL_FAILURE(stop_cleanly(serve));

  const std::string err = serve.err();
  std::map<std::string, int> full_warnings;  // by message
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" WARN ") == std::string::npos || line.find("disk is full") == std::string::npos) continue;
    const size_t message = line.find(": ", line.find(" WARN ")) + 2;
    ++full_warnings[line.substr(message, line.find('=', message) - message)];
  }
  ASSERT_FALSE(full_warnings.empty()) << "the full disk is said\n" << err;
  for (const auto& [message, count] : full_warnings) EXPECT_EQ(count, 1) << message << "\n" << err;
}

// A server started with only the speech-recognition model answers the official client's audio
// calls, for a WAV upload and an AAC one in m4a.
TEST(TesselServe, AnswersTheOfficialClientsAudioCalls) {
  const std::string clients = testkit::client_library_folder("openai-sdk").string();
  if (auto missing = testkit::missing_for_official_client(clients, "openai")) TESTKIT_SKIP_OR_FAIL(*missing);

  namespace speech = tessel::audio::test_support;
  testkit::TempDir dir("tessel-serve-audio");
  speech::write_whisper_folder(speech::RandomWhisper::make(speech::WhisperShape{}, 11, false), dir / "whisper");
  speech::write_whisper_tokenizer(dir / "tokenizer");
  const std::vector<float> tone = speech::gliding_tone(2 * 44100, 44100);
  std::vector<fs::path> uploads = {dir / "talk.wav"};
  write_bytes(uploads[0], speech::pcm16_wav(tone, 44100, 1));
  if (auto m4a = speech::encode_audio({"ipod", "aac", 44100, 1, tone})) {
    uploads.push_back(dir / "talk.m4a");
    write_bytes(uploads[1], *m4a);
  } else {
    std::cout << "no AAC encoder in this FFmpeg build: the m4a upload is left out\n";
  }
  fs::create_directories(dir / "home");

  const uint16_t port = free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ServeProcess serve(dir / "home", {"serve", "--port", std::to_string(port), "--whisper-model-path",
                                    (dir / "whisper").string(), "--whisper-tokenizer-path",
                                    (dir / "tokenizer").string()});
  ASSERT_GT(serve.pid(), 0);
  testkit::RawResponse health;
  ASSERT_NO_FATAL_FAILURE(wait_until_healthy(serve, port, health));

  std::string command = std::string("node ") + TESSEL_AUDIO_CLIENT_CHECK + " " + base + " '" + clients + "'";
  for (const fs::path& upload : uploads) command += " '" + upload.string() + "'";
  const auto sdk = testkit::run_command(command);
  EXPECT_EQ(sdk.status, 0) << sdk.out << sdk.err << serve.err();

  ASSERT_NO_FATAL_FAILURE(stop_cleanly(serve));

  // One load for all the requests; one decode event for each answered one.
  auto db = common::sqlite::Connection::open((dir / "home" / "metrics" / "runs.db").string(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db.ok());
  auto counts = db.value().prepare(
      "SELECT SUM(op = 'audio_load_ms'), SUM(op = 'audio_decode_ms') FROM events WHERE stage = 'audio'");
  ASSERT_TRUE(counts.ok());
  ASSERT_TRUE(counts.value().step().value_or(false));
  EXPECT_EQ(counts.value().text(0), "1");
  EXPECT_EQ(counts.value().text(1), std::to_string(6 * uploads.size()));
}

// A server started with only the speech-synthesis model answers the official client's speech
// calls as WAV and as raw samples.
TEST(TesselServe, AnswersTheOfficialClientsSpeechCalls) {
  const std::string clients = testkit::client_library_folder("openai-sdk").string();
  if (auto missing = testkit::missing_for_official_client(clients, "openai")) TESTKIT_SKIP_OR_FAIL(*missing);

  testkit::TempDir dir("tessel-serve-speech");
  tessel::audio::tts_test_support::write_tiny_speech(dir / "tts", dir / "codec");
  fs::create_directories(dir / "home");
  const uint16_t port = free_port();
  ServeProcess serve(dir / "home", {"serve", "--port", std::to_string(port), "--tts-model-path", (dir / "tts").string(),
                                    "--tts-tokenizer-path", (dir / "codec").string()});
  ASSERT_GT(serve.pid(), 0);
  testkit::RawResponse health;
  ASSERT_NO_FATAL_FAILURE(wait_until_healthy(serve, port, health));

  const auto sdk = testkit::run_command(std::string("node ") + TESSEL_SPEECH_CLIENT_CHECK + " http://127.0.0.1:" +
                                        std::to_string(port) + " '" + clients + "' serena");
  EXPECT_EQ(sdk.status, 0) << sdk.out << sdk.err << serve.err();

  ASSERT_EQ(::kill(serve.pid(), SIGTERM), 0);
  const auto status = serve.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << serve.err();
  EXPECT_EQ(*status, 0) << serve.err();
}

// The hybrid family through the server: the official client's blocking and streamed answers, and
// a repeated prompt longer than one cache block answered from the prompt cache with the same text,
// and not from it under a JSON schema.
TEST(TesselServe, AnswersChatWithAHybridModelAndReusesARepeatedPrompt) {
  const auto tokenizer = testkit::real_tokenizer_dir("qwen3");
  if (!tokenizer) TESTKIT_SKIP_OR_FAIL(testkit::kRealTokenizerMissing);
  testkit::TempDir dir("tessel-serve-hybrid");
  const fs::path model = dir / kModelId;
  testkit::write_qwen3_chat_model(model, *tokenizer, testkit::ModelFamily::Qwen3_5Moe);
  fs::create_directories(dir / "home");

  const uint16_t port = free_port();
  ServeProcess serve(dir / "home", {"serve", "--model", model.string(), "--port", std::to_string(port)});
  ASSERT_GT(serve.pid(), 0);
  testkit::RawResponse health;
  ASSERT_NO_FATAL_FAILURE(wait_until_healthy(serve, port, health));

  const auto blocking = testkit::exchange(port, post("/v1/chat/completions", chat_body(false, 8)));
  EXPECT_EQ(blocking.status, 200) << blocking.raw;
  const auto streamed = testkit::exchange(port, post("/v1/chat/completions", chat_body(true, 8)));
  EXPECT_EQ(streamed.status, 200) << streamed.raw;
  EXPECT_EQ(sse_data(streamed.body).back(), "[DONE]");
  check_with_official_client("http://127.0.0.1:" + std::to_string(port));

  std::string text;
  for (int i = 0; i < 80; ++i) text += "The lantern number " + std::to_string(i) + " glows over the harbour. ";
  nlohmann::json body = {{"model", kModelId},
                         {"messages", {{{"role", "user"}, {"content", text}}}},
                         {"max_tokens", 6},
                         {"temperature", 0},
                         {"enable_thinking", false}};
  auto ask = [&](const nlohmann::json& request) {
    const auto response = testkit::exchange(port, post("/v1/chat/completions", request.dump()));
    EXPECT_EQ(response.status, 200) << response.raw;
    return response.status == 200 ? nlohmann::json::parse(response.body) : nlohmann::json();
  };
  const nlohmann::json first = ask(body), repeated = ask(body);
  EXPECT_GE(first["usage"]["prompt_tokens"].get<int>(), 256);
  EXPECT_EQ(repeated["choices"][0]["message"], first["choices"][0]["message"]);
  // The server's log of a request may land just after its answer: wait for it, a little.
  auto log_once = [&](const std::function<bool(const std::string&)>& done) {
    std::string err = serve.err();
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !done(err) && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(50ms);
      err = serve.err();
    }
    return err;
  };
  auto count = [](const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  };
  // The server reports the family's prompt-cache counters after every request: the second long
  // prompt is the only one found.
  const std::string err =
      log_once([](const std::string& e) { return e.find("prompt_cache_hits=1") != std::string::npos; });
  EXPECT_NE(err.find("prompt_cache_hits=1"), std::string::npos) << err;
  EXPECT_EQ(err.find("prompt_cache_hits=2"), std::string::npos) << err;
  const size_t paths_before = count(err, "cache_path=");

  // The same prompt under a JSON schema: the stored first token is not the schema's to give (a
  // replay would let the answer start with a token the schema forbids), so the prompt is
  // prefilled again and the schema chooses from the first token on.
  body["response_format"] = {{"type", "json_schema"}, {"json_schema", {{"name", "s"}, {"schema", {{"type", "object"}}}}}};
  const nlohmann::json shaped = ask(body);
  const std::string json_text = shaped["choices"][0]["message"]["content"].get<std::string>();
  const size_t start = json_text.find_first_not_of(" \t\r\n");
  ASSERT_NE(start, std::string::npos) << shaped.dump();
  EXPECT_EQ(json_text[start], '{') << json_text;
  const std::string shaped_err =
      log_once([&](const std::string& e) { return count(e, "cache_path=") > paths_before; });
  const size_t path = shaped_err.rfind("cache_path=");
  ASSERT_NE(path, std::string::npos) << shaped_err;
  EXPECT_EQ(shaped_err.substr(path, 15), "cache_path=miss") << shaped_err;

  ASSERT_EQ(::kill(serve.pid(), SIGTERM), 0);
  const auto status = serve.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << serve.err();
  EXPECT_EQ(*status, 0) << serve.err();
}

}  // namespace

namespace {

// The recipe's folder with published tokenizer files and the chat template they carry.
void write_chat_model(const fs::path& dir, const fs::path& tokenizer_dir, const testkit::ModelFolderRecipe& recipe) {
  testkit::write_model_folder(dir, recipe);
  for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
    fs::copy_file(tokenizer_dir / name, dir / name, fs::copy_options::overwrite_existing);
  const auto config = nlohmann::json::parse(testkit::read_file(tokenizer_dir / "tokenizer_config.json"));
  std::ofstream(dir / "chat_template.jinja") << config["chat_template"].get<std::string>();
}

testkit::ModelFolderRecipe gemma4_chat_recipe(uint64_t seed) {
  testkit::ModelFolderRecipe recipe;
  recipe.family = testkit::ModelFamily::Gemma4;
  recipe.dtype = testkit::WeightDtype::F32;
  recipe.shape.vocab_size = 262144;
  recipe.seed = seed;
  recipe.keep_values = false;
  recipe.extra_config = {{"eos_token_id", {1, 106}}};
  return recipe;
}

// A tiny f32 Gemma 4 with the published Gemma 3 tokenizer files and their chat template.
void write_gemma4_chat_model(const fs::path& dir, const fs::path& tokenizer_dir, uint64_t seed) {
  write_chat_model(dir, tokenizer_dir, gemma4_chat_recipe(seed));
}

}  // namespace

// A Gemma 4 served with a draft model of the same vocabulary answers exactly what it answers
// alone, blocking and streamed, and the official client reads both.
TEST(TesselServe, AnswersWithADraftModelAsItAnswersAlone) {
  const auto tokenizer = testkit::real_tokenizer_dir("gemma3");
  if (!tokenizer) TESTKIT_SKIP_OR_FAIL(testkit::kRealTokenizerMissing);
  testkit::TempDir dir("tessel-serve-draft");
  const fs::path model = dir / kModelId;
  write_gemma4_chat_model(model, *tokenizer, 3);
  write_gemma4_chat_model(dir / "draft", *tokenizer, 9);

  auto answers = [&](std::vector<std::string> extra) {
    fs::create_directories(dir / "home");
    const uint16_t port = free_port();
    // 16-bit caches for both: the plain run's quantized sliding-window caches would round
    // differently from the full caches the speculative loop keeps.
    std::vector<std::string> args = {"serve", "--model", model.string(), "--port", std::to_string(port),
                                     "--kv-quant", "none"};
    args.insert(args.end(), extra.begin(), extra.end());
    ServeProcess serve(dir / "home", args);
    EXPECT_GT(serve.pid(), 0);
    testkit::RawResponse health;
    wait_until_healthy(serve, port, health);
    const auto blocking = testkit::exchange(port, post("/v1/chat/completions", chat_body(false, 8)));
    EXPECT_EQ(blocking.status, 200) << blocking.raw;
    const auto streamed = testkit::exchange(port, post("/v1/chat/completions", chat_body(true, 8)));
    EXPECT_EQ(streamed.status, 200) << streamed.raw;
    if (!extra.empty()) check_with_official_client("http://127.0.0.1:" + std::to_string(port));
    ::kill(serve.pid(), SIGTERM);
    EXPECT_TRUE(serve.wait_exit(60s).has_value()) << serve.err();
    std::string streamed_text;
    for (const auto& data : sse_data(streamed.body)) {
      if (data == "[DONE]") continue;
      const auto chunk = nlohmann::json::parse(data);
      const auto& delta = chunk["choices"][0]["delta"];
      if (delta.contains("content") && delta["content"].is_string()) streamed_text += delta["content"].get<std::string>();
    }
    const auto content = blocking.status == 200 ? nlohmann::json::parse(blocking.body)["choices"][0]["message"]["content"]
                                                : nlohmann::json();
    return std::pair(content, streamed_text);
  };
  const auto alone = answers({});
  const auto paired = answers({"--draft-model", (dir / "draft").string()});
  EXPECT_EQ(paired.first, alone.first);
  EXPECT_EQ(paired.second, alone.second);
  EXPECT_EQ(alone.first.get<std::string>(), alone.second);
}

// A Qwen3.5 hybrid served with each drafter head answers the official client; the MTP sidecar
// and DFlash answer exactly what the model answers alone (the EAGLE-3 drafter here has a
// reduced vocabulary, whose hot rows may choose otherwise). A plain Gemma 4 is no MTP draft.
TEST(TesselServe, AnswersWithEachDrafterHead) {
  const auto tokenizer = testkit::real_tokenizer_dir("qwen3");
  if (!tokenizer) TESTKIT_SKIP_OR_FAIL(testkit::kRealTokenizerMissing);
  testkit::TempDir dir("tessel-serve-heads");
  const fs::path model = dir / kModelId;
  testkit::write_qwen3_chat_model(model, *tokenizer, testkit::ModelFamily::Qwen3_5Moe);
  testkit::MtpSidecarRecipe sidecar;
  sidecar.verifier.family = testkit::ModelFamily::Qwen3_5Moe;
  testkit::write_mtp_sidecar_folder(dir / "mtp", sidecar);
  testkit::DFlashRecipe dflash;
  dflash.target_layer_ids = {0, 1};
  testkit::write_dflash_folder(dir / "dflash", dflash);
  testkit::Eagle3Recipe eagle;
  eagle.vocab_size = 151936;
  eagle.draft_vocab_size = 2048;
  eagle.d2t.assign(2048, 0);
  eagle.aux_layer_ids = {1, 2};
  testkit::write_eagle3_folder(dir / "eagle3", eagle);
  testkit::ModelFolderRecipe gemma;
  gemma.family = testkit::ModelFamily::Gemma4;
  testkit::write_model_folder(dir / "gemma4", gemma);

  auto answer = [&](std::vector<std::string> extra) {
    fs::create_directories(dir / "home");
    const uint16_t port = free_port();
    std::vector<std::string> args = {"serve", "--model", model.string(), "--port", std::to_string(port),
                                     "--kv-quant", "none"};
    args.insert(args.end(), extra.begin(), extra.end());
    ServeProcess serve(dir / "home", args);
    EXPECT_GT(serve.pid(), 0);
    testkit::RawResponse health;
    wait_until_healthy(serve, port, health);
    const auto blocking = testkit::exchange(port, post("/v1/chat/completions", chat_body(false, 8)));
    EXPECT_EQ(blocking.status, 200) << blocking.raw << serve.err();
    if (!extra.empty()) check_with_official_client("http://127.0.0.1:" + std::to_string(port));
    stop_cleanly(serve);
    return blocking.status == 200 ? nlohmann::json::parse(blocking.body)["choices"][0]["message"]["content"]
                                  : nlohmann::json();
  };
  const auto alone = answer({});
  for (const char* kind : {"mtp", "dflash", "eagle3"}) {
    SCOPED_TRACE(kind);
    const auto drafted = answer({"--draft-model", (dir / kind).string(), "--draft-kind", kind});
    EXPECT_TRUE(drafted.is_string());
    if (std::string(kind) != "eagle3") {
      EXPECT_EQ(drafted, alone);
    }
  }

  fs::create_directories(dir / "home");
  const uint16_t port = free_port();
  ServeProcess serve(dir / "home", {"serve", "--model", model.string(), "--port", std::to_string(port),
                                    "--draft-model", (dir / "gemma4").string(), "--draft-kind", "mtp"});
  ASSERT_GT(serve.pid(), 0);
  std::string said;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    if (serve.wait_exit(0ms).has_value()) break;
    const auto response = testkit::exchange(port, post("/v1/chat/completions", chat_body(false, 4)));
    if (response.status != 0 && response.status != 200) {
      said = response.body;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  const std::string everything = said + serve.err();
  EXPECT_NE(everything.find("is a plain Gemma4 model, which has no MTP sidecar head"), std::string::npos) << everything;
}

namespace {

// The three families that take pictures, each a tiny folder with encoders and real tokenizer
// files: Gemma 4 (vision and audio), Gemma 3 and Qwen3-VL-MoE.
void write_media_models(const fs::path& dir, const fs::path& gemma_tokenizer, const fs::path& qwen_tokenizer) {
  testkit::ModelFolderRecipe gemma4 = gemma4_chat_recipe(5);
  gemma4.dtype = testkit::WeightDtype::BF16;
  gemma4.shape.hidden_size = 32;
  gemma4.gemma4.per_layer_input = 0;
  gemma4.vision = testkit::VisionSettings{};
  gemma4.audio = testkit::AudioSettings{};
  write_chat_model(dir / "tiny-gemma4", gemma_tokenizer, gemma4);

  testkit::ModelFolderRecipe gemma3;
  gemma3.family = testkit::ModelFamily::Gemma3;
  gemma3.shape.vocab_size = 262208;
  gemma3.keep_values = false;
  gemma3.vision = testkit::VisionSettings{};
  gemma3.extra_config = {{"eos_token_id", {1, 106}}};
  write_chat_model(dir / "tiny-gemma3", gemma_tokenizer, gemma3);

  testkit::ModelFolderRecipe qwen;
  qwen.family = testkit::ModelFamily::Qwen3VlMoe;
  qwen.shape.vocab_size = 151936;
  qwen.keep_values = false;
  qwen.qwen3_vl_moe.vision = true;
  qwen.extra_config = {{"eos_token_id", {151645, 151643}}};
  write_chat_model(dir / "tiny-qwen3-vl", qwen_tokenizer, qwen);
  // The tower's own patch size and a small pixel budget.
  std::ofstream(dir / "tiny-qwen3-vl" / "preprocessor_config.json")
      << R"({"patch_size": 4, "temporal_patch_size": 2, "merge_size": 2, "min_pixels": 256, "max_pixels": 4096})";

  nlohmann::json registry = {{"models", nlohmann::json::array()}};
  for (const char* id : {"tiny-gemma4", "tiny-gemma3", "tiny-qwen3-vl"})
    registry["models"].push_back({{"id", id}, {"path", (dir / id).string()}});
  std::ofstream(dir / "registry.json") << registry.dump();
}

}  // namespace

// Pictures and a sound clip answered through the official client, a repeated picture served
// from the encoder-output cache, and pictures named by path or address refused.
TEST(TesselServe, AnswersPicturesAndSoundThroughTheOfficialClient) {
  const std::string clients = testkit::client_library_folder("openai-sdk").string();
  if (auto missing = testkit::missing_for_official_client(clients, "openai")) TESTKIT_SKIP_OR_FAIL(*missing);
  const auto gemma_tokenizer = testkit::real_tokenizer_dir("gemma3");
  const auto qwen_tokenizer = testkit::real_tokenizer_dir("qwen3");
  if (!gemma_tokenizer || !qwen_tokenizer) TESTKIT_SKIP_OR_FAIL(testkit::kRealTokenizerMissing);

  testkit::TempDir dir("tessel-serve-media");
  write_media_models(dir.path(), *gemma_tokenizer, *qwen_tokenizer);
  write_bytes(dir / "picture.png", testkit::pattern_png(40, 32));
  write_bytes(dir / "clip.wav",
              tessel::audio::test_support::pcm16_wav(tessel::audio::test_support::gliding_tone(8000, 16000), 16000, 1));
  fs::create_directories(dir / "home");

  const uint16_t port = free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ServeProcess serve(dir / "home", {"serve", "--registry", (dir / "registry.json").string(), "--port",
                                    std::to_string(port), "--device", "cpu"});
  ASSERT_GT(serve.pid(), 0);
  testkit::RawResponse health;
  ASSERT_NO_FATAL_FAILURE(wait_until_healthy(serve, port, health));

  const auto sdk = testkit::run_command(std::string("node ") + TESSEL_MEDIA_CLIENT_CHECK + " " + base + " '" + clients +
                                        "' '" + (dir / "picture.png").string() + "' '" + (dir / "clip.wav").string() +
                                        "' tiny-gemma4:image+audio tiny-gemma3:image tiny-qwen3-vl:image");
  EXPECT_EQ(sdk.status, 0) << sdk.out << sdk.err << serve.err();

  ASSERT_NO_FATAL_FAILURE(stop_cleanly(serve));

  auto db = common::sqlite::Connection::open((dir / "home" / "metrics" / "runs.db").string(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db.ok());
  auto hits = db.value().prepare("SELECT COUNT(*) FROM events WHERE op = 'mm_cache_hit'");
  ASSERT_TRUE(hits.ok());
  ASSERT_TRUE(hits.value().step().value_or(false));
  EXPECT_GE(std::stoi(hits.value().text(0)), 3) << "one repeated picture per model";
}

// The SSD tier across a restart, for the bf16 cache and k8v4: with one RAM slot, a long prompt A
// is answered, a long prompt B evicts it to disk; after a restart on the same home, A again is a
// RAM miss served from the tier (said in the log and recorded as an event): the run resumes the
// block-aligned prefix read back and prefills only the rest of the prompt, and answers with the
// cold run's greedy tokens and first-token candidates. The prefix comes back from its codes (the
// outer layers keep 8-bit K and V whatever the type), where the cold prefill attended its bf16
// rows, so the log-probabilities agree to within that rounding, not to the bit.
TEST(TesselServe, ASpilledPromptIsHydratedAfterARestartAndAnswersAsBefore) {
  const auto tokenizer = testkit::real_tokenizer_dir("qwen3");
  if (!tokenizer) TESTKIT_SKIP_OR_FAIL(testkit::kRealTokenizerMissing);
  testkit::TempDir dir("tessel-serve-ssd");
  const fs::path model = dir / kModelId;
  testkit::write_qwen3_chat_model(model, *tokenizer);

  auto long_text = [](const std::string& line) {
    std::string text;
    for (int i = 0; i < 80; ++i) text += line + " " + std::to_string(i) + ". ";
    return text;
  };
  auto body_of = [](const std::string& text) {
    return nlohmann::json{{"model", kModelId},
                          {"messages", {{{"role", "user"}, {"content", text}}}},
                          {"max_tokens", 8},
                          {"temperature", 0},
                          {"logprobs", true},
                          {"top_logprobs", 5},
                          {"enable_thinking", false}}
        .dump();
  };
  const std::string a = body_of(long_text("The lantern glows over the harbour, number"));
  const std::string b = body_of(long_text("A heron waits by the mill pond, count"));

  for (const char* kv : {"none", "k8v4"}) {
    SCOPED_TRACE(kv);
    const fs::path home = dir / (std::string("home-") + kv);
    fs::create_directories(home);
    const fs::path kv_root = home / "cache" / "kv";
    auto start = [&](uint16_t port) {
      return std::make_unique<ServeProcess>(
          home, std::vector<std::string>{"serve", "--model", model.string(), "--port", std::to_string(port),
                                         "--kv-quant", kv, "--kv-ssd-cache-gb", "1", "--prompt-cache-slots", "1"});
    };
    auto block_files = [&] {
      size_t n = 0;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(kv_root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        n += it->path().extension() == ".kvb";
      return n;
    };

    const uint16_t first_port = free_port();
    auto first = start(first_port);
    testkit::RawResponse first_health;
    ASSERT_NO_FATAL_FAILURE(wait_until_healthy(*first, first_port, first_health));
    const nlohmann::json cold = ask_json(*first, first_port, a);
    ASSERT_GE(cold.value("/usage/prompt_tokens"_json_pointer, 0), 600) << cold.dump();
    (void)ask_json(*first, first_port, b);  // one RAM slot: A goes to disk
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         block_files() == 0 && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(block_files(), 1u) << first->err();
    ASSERT_NO_FATAL_FAILURE(stop_cleanly(*first));

    const uint16_t second_port = free_port();
    auto second = start(second_port);
    testkit::RawResponse second_health;
    ASSERT_NO_FATAL_FAILURE(wait_until_healthy(*second, second_port, second_health));
    EXPECT_EQ(second->err().find("ssd-hydrate: RAM miss served from SSD tier"), std::string::npos);
    const nlohmann::json warm = ask_json(*second, second_port, a);
    EXPECT_EQ(warm.value("/usage/prompt_tokens"_json_pointer, 0), cold.value("/usage/prompt_tokens"_json_pointer, 0));
    const auto message = "/choices/0/message"_json_pointer;
    EXPECT_EQ(warm.value(message, nlohmann::json()), cold.value(message, nlohmann::json()));
    const auto top = "/choices/0/logprobs/content/0/top_logprobs"_json_pointer;
    const nlohmann::json cold_top = cold.value(top, nlohmann::json::array());
    const nlohmann::json warm_top = warm.value(top, nlohmann::json::array());
    ASSERT_FALSE(cold_top.empty()) << cold.dump();
    ASSERT_EQ(warm_top.size(), cold_top.size()) << warm.dump();
    for (size_t i = 0; i < cold_top.size(); ++i) {
      EXPECT_EQ(warm_top[i]["token"], cold_top[i]["token"]);
      EXPECT_NEAR(warm_top[i]["logprob"].get<double>(), cold_top[i]["logprob"].get<double>(), 0.1);
    }
    ASSERT_NO_FATAL_FAILURE(stop_cleanly(*second));
    EXPECT_NE(second->err().find("ssd-hydrate: RAM miss served from SSD tier"), std::string::npos) << second->err();
    // The generation resumed the stored prefix: no full prefill of the prompt. The path is named
    // twice, by the cache's lookup and by the decode profile.
    EXPECT_EQ(count_of(second->err(), "cache_path=prefix"), 2u) << second->err();
    EXPECT_EQ(count_of(second->err(), "cache_path=miss"), 0u) << second->err();

    auto db = common::sqlite::Connection::open((home / "metrics" / "runs.db").string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(db.ok());
    auto hydrated = db.value().prepare("SELECT COUNT(*) FROM events WHERE op = 'ssd_hydrate' AND stage = 'ssd_tier'");
    ASSERT_TRUE(hydrated.ok());
    ASSERT_TRUE(hydrated.value().step().value_or(false));
    EXPECT_EQ(hydrated.value().text(0), "1");
  }
}

// The snapshot a run holds in RAM, never evicted, is written to the tier when the server stops on
// SIGTERM: after a restart on the same home, a new conversation under the same long system prompt
// (as an app's persona) reuses the blocks it shares with the first and prefills only the rest.
TEST(TesselServe, ASnapshotHeldInRamIsWrittenAtAStopAndServesTheNextStart) {
  const auto tokenizer = testkit::real_tokenizer_dir("qwen3");
  if (!tokenizer) TESTKIT_SKIP_OR_FAIL(testkit::kRealTokenizerMissing);
  testkit::TempDir dir("tessel-serve-ssd-stop");
  const fs::path model = dir / kModelId;
  testkit::write_qwen3_chat_model(model, *tokenizer);
  std::string persona;
  for (int i = 0; i < 60; ++i) persona += "You keep the household's papers in order, rule " + std::to_string(i) + ". ";
  auto body_of = [&](const std::string& question) {
    return nlohmann::json{{"model", kModelId},
                          {"messages", {{{"role", "system"}, {"content", persona}}, {{"role", "user"}, {"content", question}}}},
                          {"max_tokens", 4},
                          {"temperature", 0},
                          {"enable_thinking", false}}
        .dump();
  };
  const fs::path home = dir / "home";
  fs::create_directories(home);
  auto start = [&](uint16_t port) {
    return std::make_unique<ServeProcess>(home, std::vector<std::string>{"serve", "--model", model.string(), "--port",
                                                                         std::to_string(port), "--kv-ssd-cache-gb", "1"});
  };

  const uint16_t first_port = free_port();
  auto first = start(first_port);
  testkit::RawResponse first_health;
  ASSERT_NO_FATAL_FAILURE(wait_until_healthy(*first, first_port, first_health));
  const nlohmann::json answered = ask_json(*first, first_port, body_of("When is the boiler due?"));
  ASSERT_GE(answered.value("/usage/prompt_tokens"_json_pointer, 0), 600) << answered.dump();
  ASSERT_NO_FATAL_FAILURE(stop_cleanly(*first));
  EXPECT_NE(first->err().find("prompt cache written to the SSD tier for the next start"), std::string::npos)
      << first->err();

  const uint16_t second_port = free_port();
  auto second = start(second_port);
  testkit::RawResponse second_health;
  ASSERT_NO_FATAL_FAILURE(wait_until_healthy(*second, second_port, second_health));
  (void)ask_json(*second, second_port, body_of("Which day do the bins go out?"));
  ASSERT_NO_FATAL_FAILURE(stop_cleanly(*second));
  EXPECT_NE(second->err().find("ssd-hydrate: RAM miss served from SSD tier"), std::string::npos) << second->err();
  EXPECT_EQ(count_of(second->err(), "cache_path=miss"), 0u) << second->err();
}
