// A six-turn chat on published weights (HuggingFaceTB/SmolLM2-1.7B-Instruct, 4-bit) through the
// official OpenAI client against `tessel serve`: from the second turn on, the server resumes the
// turn before's prompt and the answer it gave, and prefills only what is new; every answer has the
// tokens the same prompt gets from a server that keeps no prompt cache, with its top-5
// log-probabilities within a rounding step of the logits (the answer's rows were prefilled in a
// chunk of their own); the warm server's memory after the sixth turn stays within 1.3 times that
// after the first. Needs the hub (the weights are downloaded once into the model cache) and node
// with the client ./x setup fetches; without them the check skips off CI and fails in CI.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "published_model.h"
#include "tessel/models/prompt_cache/prompt_cache_entry.h"
#include "testkit/child_process.h"
#include "testkit/raw_http.h"
#include "testkit/real_model.h"
#include "testkit/required_check.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kRepo = "HuggingFaceTB/SmolLM2-1.7B-Instruct";
// Logits are rounded to bf16 (a step of 0.25 at 40), and a log-probability takes two of them.
constexpr double kLogprobTolerance = 0.5;

// The same tokens, each with its log-probability and those of the top 5 within the tolerance.
void expect_same_answer(const Json& got, const Json& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i]["token"], want[i]["token"]) << "token " << i;
    EXPECT_NEAR(got[i]["logprob"].get<double>(), want[i]["logprob"].get<double>(), kLogprobTolerance) << "token " << i;
    for (const Json& top : want[i]["top"]) {
      for (const Json& other : got[i]["top"]) {
        if (other[0] != top[0]) continue;
        EXPECT_NEAR(other[1].get<double>(), top[1].get<double>(), kLogprobTolerance) << "token " << i << ", " << top[0];
      }
    }
  }
}

// The reused length of every prompt-cache lookup the server logged, in order.
std::vector<int64_t> reused_lengths(const std::string& log) {
  std::vector<int64_t> out;
  for (size_t at = 0; (at = log.find("prompt cache lookup", at)) != std::string::npos; ++at) {
    const size_t key = log.find("reused_len=", at);
    if (key != std::string::npos) out.push_back(std::stoll(log.substr(key + 11)));
  }
  return out;
}

TEST(RealModelChat, EachTurnResumesTheLastAndAnswersAsAFreshPrefill) {
  std::ostringstream progress;
  auto fetched = real_model::fetch(kRepo, progress, false);
  if (!fetched.ok()) TESTKIT_SKIP_OR_FAIL("the model hub does not serve " + std::string(kRepo) + " here (" +
                                          fetched.error().message + ")");
  if (testkit::run_command("command -v node >/dev/null").status != 0) TESTKIT_SKIP_OR_FAIL("node not found");
  (void)real_model::ensure_forms(kRepo, *fetched, progress);
  const fs::path folder = real_model::form_folder(kRepo, "affine4");
  const std::string name = folder.filename().string();

  testkit::TempDir dir;
  // Started once GET /v1/models names the folder: another server on the port names another.
  const auto answers = [&](int port) {
    const auto models =
        testkit::exchange(port, "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    if (models.status != 200) return testkit::ServerAnswer::NotYet;
    return models.body.find(name) != std::string::npos ? testkit::ServerAnswer::Ours : testkit::ServerAnswer::Another;
  };
  const auto serve = [&](const std::string& label, std::vector<std::string> extra) {
    return testkit::start_server(
        [&](int port) {
          std::vector<std::string> args = {"serve", "--model", folder.string(), "--port", std::to_string(port)};
          args.insert(args.end(), extra.begin(), extra.end());
          return std::make_unique<testkit::ChildProcess>(
              TESSEL_BINARY, args,
              std::vector<std::string>{"TESSEL_HOME=" + (dir.path() / label).string(), "NO_COLOR=1"},
              dir.path() / (label + ".log"));
        },
        answers, "GET /v1/models naming " + name, 300s);
  };
  const testkit::StartedServer warm = serve("warm", {});
  ASSERT_TRUE(warm.failure.empty()) << warm.failure;
  // A RAM cap of 0 admits no snapshot: every prompt is a fresh prefill.
  const testkit::StartedServer cold = serve("cold", {"--prompt-cache-ram-gb", "0"});
  ASSERT_TRUE(cold.failure.empty()) << cold.failure;

  const char* user_home = std::getenv("HOME");
  const std::string clients = std::string(user_home ? user_home : "") + "/.cache/bramble/openai-sdk";
  const auto run = testkit::run_command(std::string("node ") + REAL_MODEL_CHAT_CHECK + " http://127.0.0.1:" +
                                        std::to_string(warm.port) + " http://127.0.0.1:" + std::to_string(cold.port) +
                                        " " + name + " '" + clients + "'");
  if (run.status == 77) TESTKIT_SKIP_OR_FAIL(run.out);
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  std::vector<Json> turns;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) turns.push_back(Json::parse(line));
  ASSERT_EQ(turns.size(), 6u) << run.out;
  const std::vector<int64_t> reused = reused_lengths(warm.process->log());
  ASSERT_EQ(reused.size(), turns.size()) << "one lookup per request";
  size_t past_answers = 0;  // turns resumed past the answer before
  for (size_t t = 0; t < turns.size(); ++t) {
    SCOPED_TRACE("turn " + std::to_string(t + 1));
    const Json& got = turns[t]["warm"];
    const Json& want = turns[t]["cold"];
    EXPECT_EQ(got["content"], want["content"]);
    ASSERT_FALSE(want["tokens"].empty());
    expect_same_answer(got["tokens"], want["tokens"]);
    const int64_t n = got["prompt_tokens"];
    // The turn before's prompt and its answer but the last token, unless the answer was too short
    // to keep (then the prompt alone) or what is new is too short a chunk (then all but the last 16).
    int64_t expected = 0;
    if (t > 0) {
      const Json& before = turns[t - 1]["warm"];
      const int64_t answer = before["completion_tokens"];
      expected = before["prompt_tokens"].get<int64_t>();
      if (answer > static_cast<int64_t>(tessel::models::kMinPrefillRows)) {
        expected += answer - 1;
        ++past_answers;
      }
      expected = std::min<int64_t>(expected, n - static_cast<int64_t>(tessel::models::kMinPrefillRows));
    }
    EXPECT_EQ(reused[t], expected) << "the answer before: " << turns[t > 0 ? t - 1 : 0]["warm"]["completion_tokens"]
                                   << " tokens, " << turns[t > 0 ? t - 1 : 0]["warm"]["finish_reason"];
  }
  EXPECT_GT(past_answers, 0u) << "no answer was long enough to keep";
  const double first = turns.front()["rss"], last = turns.back()["rss"];
  EXPECT_GT(first, 0);
  EXPECT_LE(last, 1.3 * first);
}

}  // namespace
