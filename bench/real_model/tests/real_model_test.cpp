// Published weights (HuggingFaceTB/SmolLM2-135M-Instruct, a Llama checkpoint tessel runs as
// published), loaded as a user gets them and judged by implementations no one here wrote:
// llama.cpp's server on a GGUF file of the same weights gives the reference greedy tokens and
// log-probabilities; the official OpenAI and Anthropic clients talk to `tessel serve` on them.
// Needs the hub (the weights are downloaded once into the model cache), llama.cpp's tools
// (built by ./x into build-peer/) and, for the client checks, node with the clients ./x setup
// fetches; without them the checks skip off CI and fail in CI.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer_model.h"
#include "published_model.h"
#include "tessel/mlx/array.h"
#include "tessel/mlx/ops.h"
#include "tessel/models/arch/loader.h"
#include "tessel/models/arch/ppl_model.h"
#include "tessel/models/ppl/ppl.h"
#include "tessel/tokenizer/tokenizer.h"
#include "testkit/child_process.h"
#include "testkit/raw_http.h"
#include "testkit/real_model.h"
#include "testkit/required_check.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kRepo = "HuggingFaceTB/SmolLM2-135M-Instruct";
constexpr uint32_t kImEnd = 2;  // <|im_end|>, the end of an assistant turn
constexpr size_t kSteps = 64;

// The published model in tessel's forms and llama.cpp's, or why it is not there.
struct Prepared {
  fs::path bf16, gguf_f16, peer_bin;
  std::string missing;
};

const Prepared& prepared() {
  static const Prepared p = [] {
    Prepared out;
    std::ostringstream progress;
    auto fetched = real_model::fetch(kRepo, progress, false);
    if (!fetched.ok()) {
      out.missing = "the model hub does not serve " + std::string(kRepo) + " here (" + fetched.error().message + ")";
      return out;
    }
    out.bf16 = real_model::ensure_forms(kRepo, *fetched, progress);
    out.gguf_f16 = real_model::form_folder(kRepo, "gguf") / "f16.gguf";
    const real_model::CacheEntryLock gguf_lock(out.gguf_f16);
    if (!fs::exists(out.gguf_f16)) {
      const fs::path partial = out.gguf_f16.string() + ".partial";
      peer::write_llama_gguf(out.bf16, partial, peer::gguf::Type::F16);
      fs::rename(partial, out.gguf_f16);
    }
    const char* set = std::getenv("BRAMBLE_PEER_BIN");
    out.peer_bin = set != nullptr && *set != '\0' ? fs::path(set) : fs::path(REAL_MODEL_PEER_BIN);
    if (!fs::exists(out.peer_bin / "llama-server"))
      out.missing = "llama.cpp's llama-server is not built in " + out.peer_bin.string() + " (./x test builds it)";
    return out;
  }();
  return p;
}

#define REQUIRE_PREPARED()                                       \
  do {                                                           \
    if (!prepared().missing.empty()) TESTKIT_SKIP_OR_FAIL(prepared().missing); \
  } while (0)

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

testkit::RawResponse exchange(int port, const std::string& request, std::chrono::milliseconds limit) {
  testkit::RawConnection conn(port);
  std::string raw;
  if (!conn.connected() || !conn.send_all(request)) return {};
  conn.read_until_closed(raw, limit);
  return testkit::parse_response(raw);
}

// Started once GET /v1/models names the model: another server on the port names another.
testkit::StartedServer start_server(const std::function<std::unique_ptr<testkit::ChildProcess>(int port)>& start,
                                    const std::string& model_name, std::chrono::seconds limit) {
  return testkit::start_server(
      start,
      [&](int port) {
        const auto models =
            exchange(port, "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5s);
        if (models.status != 200) return testkit::ServerAnswer::NotYet;
        return models.body.find(model_name) != std::string::npos ? testkit::ServerAnswer::Ours
                                                                  : testkit::ServerAnswer::Another;
      },
      "answer to GET /v1/models naming " + model_name, limit);
}

// llama.cpp's server on the GGUF file, on one thread per request slot.
class LlamaServer {
 public:
  explicit LlamaServer(const fs::path& log) : log_(log) {}

  // Empty once it answers as the server of our file.
  std::string wait_ready() {
    started_ = start_server(
        [&](int port) {
          return std::make_unique<testkit::ChildProcess>(
              prepared().peer_bin / "llama-server",
              // One thread: llama.cpp's threads meet at a spinning barrier after every operation,
              // and on a loaded machine a descheduled thread holds the others spinning, so more
              // threads made a 64-step answer take minutes; one decodes this model in seconds.
              std::vector<std::string>{"-m", prepared().gguf_f16.string(), "--host", "127.0.0.1", "--port",
                                       std::to_string(port), "-c", "2048", "-np", "1", "-t", "1", "-tb", "1",
                                       "--no-warmup"},
              std::vector<std::string>{}, log_);
        },
        prepared().gguf_f16.filename().string(), 120s);
    port_ = started_.port;
    if (!started_.failure.empty()) return "llama-server did not start: " + started_.failure;
    // It names its model while the model still loads; /health answers 200 once it has loaded.
    for (auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;) {
      if (started_.process->exited()) return "llama-server exited: " + started_.process->log();
      const auto health = exchange(port_, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5s);
      if (health.status == 200) return "";
      std::this_thread::sleep_for(100ms);
    }
    return "llama-server did not answer 200 to GET /health on port " + std::to_string(port_) +
           " within 120 s of naming its model; its log: " + started_.process->log();
  }

  // Greedy continuation of the ids with the log-probabilities of the ten likeliest tokens at
  // each step (before sampling: the model's own distribution).
  Json complete(const std::vector<uint32_t>& ids, size_t steps) {
    const Json body = {{"prompt", ids},        {"n_predict", steps},     {"temperature", 0.0},
                       {"top_k", 1},           {"n_probs", 10},          {"return_tokens", true},
                       {"cache_prompt", false}, {"post_sampling_probs", false}};
    constexpr auto kLimit = 300s;
    const auto asked = std::chrono::steady_clock::now();
    const auto answer = exchange(port_, post("/completion", body.dump()), kLimit);
    if (answer.status == 200) return Json::parse(answer.body);
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked);
    const std::string what = answer.raw.empty() ? "no answer" : "HTTP " + std::to_string(answer.status) + ": " + answer.raw;
    return Json{{"error", "llama-server gave " + what + " to POST /completion (" + std::to_string(ids.size()) +
                              " prompt tokens, " + std::to_string(steps) + " steps) after " +
                              std::to_string(waited.count()) + " s of at most " + std::to_string(kLimit.count()) +
                              " s; its log: " + started_.process->log()}};
  }

 private:
  fs::path log_;
  testkit::StartedServer started_;
  int port_ = 0;
};

// Chat turns in the model's own ChatML form, as its template renders one user message.
std::vector<std::string> prompts() {
  const char* questions[] = {
      "What is the capital of France?",
      "Write a haiku about the sea.",
      "Explain in two sentences why the sky is blue.",
      "List three fruits that are red.",
      "What is 12 times 7?",
      "Translate 'good morning' into Spanish.",
      "Give me a short tip for sleeping better.",
      "Who wrote Romeo and Juliet?",
      "Describe a cat to someone who has never seen one.",
      "What is the boiling point of water at sea level in Celsius?",
  };
  std::vector<std::string> out;
  for (const char* q : questions)
    out.push_back("<|im_start|>system\nYou are a helpful AI assistant named SmolLM, trained by Hugging Face<|im_end|>\n"
                  "<|im_start|>user\n" + std::string(q) + "<|im_end|>\n<|im_start|>assistant\n");
  return out;
}

struct Tessel {
  tessel::models::arch::Architecture model;
  std::shared_ptr<const tessel::tokenizer::Tokenizer> tokenizer;
};

Tessel& tessel_model() {
  static Tessel t = [] {
    auto model = tessel::models::arch::load_model(prepared().bf16, false);
    if (!model.ok()) throw std::runtime_error(model.error().display());
    auto tok = tessel::tokenizer::Tokenizer::from_file(prepared().bf16 / "tokenizer.json");
    if (!tok.ok()) throw std::runtime_error("tokenizer.json does not load");
    return Tessel{std::move(*model), *tok};
  }();
  return t;
}

std::vector<uint32_t> encode(const std::string& text) {
  auto ids = tessel_model().tokenizer->encode(text);
  if (!ids.ok()) throw std::runtime_error("cannot encode");
  return *ids;
}

std::vector<uint32_t> tessel_greedy(const std::vector<uint32_t>& prompt, size_t steps) {
  const uint32_t eos[] = {kImEnd};
  std::vector<uint32_t> out;
  tessel::models::GenerateArgs args;
  args.tokenizer = tessel_model().tokenizer.get();
  args.prompt = prompt;
  args.max_tokens = steps;
  args.device = tessel::mlx::Device::Cpu;
  args.eos_ids = eos;
  args.prompt_cache_slots = 0;
  auto steps_done = tessel_model().model.generate_greedy(args, tessel::kv_quant::KvQuant::Kind::None);
  if (!steps_done.ok()) throw std::runtime_error(steps_done.error().display());
  for (const auto& s : *steps_done) out.push_back(s.token_id);
  return out;
}

// Log-softmax rows of every position of the ids, [ids.size()][vocab].
std::vector<std::vector<float>> tessel_log_probs(const std::vector<uint32_t>& ids) {
  auto scorer = tessel::models::arch::ppl_model_of(tessel_model().model);
  std::vector<int32_t> as_i32(ids.begin(), ids.end());
  auto arr = tessel::mlx::Array::from_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(as_i32.data()), as_i32.size() * 4),
      {1, int32_t(ids.size())}, tessel::mlx::Dtype::I32);
  if (!arr.ok()) throw std::runtime_error(arr.error().display());
  auto logits = scorer->forward_seq_logits_all(*arr, tessel::mlx::Device::Cpu);
  if (!logits.ok()) throw std::runtime_error(logits.error().display());
  const size_t vocab = size_t(logits->shape().back());
  auto host = tessel::models::logits_3d_to_host_f32(*logits, ids.size(), vocab);
  if (!host.ok()) throw std::runtime_error(host.error().display());
  std::vector<std::vector<float>> rows(ids.size(), std::vector<float>(vocab));
  for (size_t r = 0; r < ids.size(); ++r) {
    const float* row = host->data() + r * vocab;
    const float top = *std::max_element(row, row + vocab);
    double sum = 0;
    for (size_t v = 0; v < vocab; ++v) sum += std::exp(double(row[v]) - top);
    const float norm = top + float(std::log(sum));
    for (size_t v = 0; v < vocab; ++v) rows[r][v] = row[v] - norm;
  }
  return rows;
}

// What llama.cpp answered for one prompt.
struct Reference {
  std::vector<uint32_t> tokens;
  std::vector<Json> top;  // per step: [{id, logprob}, ...] likeliest first
};

const std::vector<Reference>& references() {
  static const std::vector<Reference> refs = [] {
    testkit::TempDir dir;
    LlamaServer server(dir / "llama-server.log");
    if (auto why = server.wait_ready(); !why.empty()) throw std::runtime_error(why);
    std::vector<Reference> out;
    for (const auto& p : prompts()) {
      const Json answer = server.complete(encode(p), kSteps);
      if (answer.contains("error")) throw std::runtime_error(answer.at("error").get<std::string>());
      Reference r;
      for (const auto& t : answer.at("tokens")) r.tokens.push_back(t.get<uint32_t>());
      for (const auto& step : answer.at("completion_probabilities")) r.top.push_back(step.at("top_logprobs"));
      out.push_back(std::move(r));
    }
    return out;
  }();
  return refs;
}

// Greedy decoding on bf16 weights with a float KV cache against llama.cpp on F16 weights. The two
// compute in different precisions, so a path may part where the reference's two likeliest tokens
// are nearly tied; anywhere else a parting is a fault.
TEST(RealModel, GreedyTokensAgreeWithLlamaCpp) {
  REQUIRE_PREPARED();
  const auto ps = prompts();
  size_t agreed = 0, total = 0;
  for (size_t i = 0; i < ps.size(); ++i) {
    const Reference& ref = references()[i];
    const std::vector<uint32_t> ours = tessel_greedy(encode(ps[i]), kSteps);
    ASSERT_FALSE(ref.tokens.empty()) << ps[i];
    // Both answers end with the end-of-turn token when they stop before the budget.
    const std::vector<uint32_t>& mine = ours;
    size_t same = 0;
    while (same < mine.size() && same < ref.tokens.size() && mine[same] == ref.tokens[same]) ++same;
    agreed += same;
    total += ref.tokens.size();
    if (same < ref.tokens.size() || same < mine.size()) {
      ASSERT_LT(same, ref.top.size()) << ps[i];
      const Json& top = ref.top[same];
      ASSERT_GE(top.size(), 2u);
      const double margin = top[0].at("logprob").get<double>() - top[1].at("logprob").get<double>();
      std::cout << "prompt " << i << ": parts at step " << same << " of " << ref.tokens.size()
                << ", reference margin " << margin << "\n";
      EXPECT_LT(margin, 0.5) << "prompt " << i << " parts from llama.cpp at step " << same
                             << " where the reference is not a near tie";
      // Only a near tie may part, and then with the reference's runner-up.
      if (same < mine.size()) {
        EXPECT_EQ(mine[same], top[1].at("id").get<uint32_t>())
            << "prompt " << i << ": tessel's token at the parting is not llama.cpp's runner-up";
      }
    }
  }
  std::cout << "greedy agreement before the first parting: " << agreed << "/" << total << " tokens\n";
}

// The same weights teacher-forced along llama.cpp's greedy path: the log-probability tessel's
// all-position forward gives each of the reference's ten likeliest tokens, at every step.
TEST(RealModel, TeacherForcedLogProbsMatchLlamaCpp) {
  REQUIRE_PREPARED();
  const auto ps = prompts();
  double worst = 0, sum = 0;
  size_t compared = 0, argmax_same = 0, steps = 0;
  for (size_t i = 0; i < ps.size(); ++i) {
    const Reference& ref = references()[i];
    std::vector<uint32_t> ids = encode(ps[i]);
    const size_t prompt_len = ids.size();
    ids.insert(ids.end(), ref.tokens.begin(), ref.tokens.end());
    const auto rows = tessel_log_probs(ids);
    for (size_t step = 0; step < ref.top.size() && step < ref.tokens.size(); ++step) {
      const auto& row = rows[prompt_len - 1 + step];
      // The greedy choice on the reference's own path: the same token, or a near tie.
      const uint32_t ours = uint32_t(std::max_element(row.begin(), row.end()) - row.begin());
      ++steps;
      if (ours == ref.tokens[step]) {
        ++argmax_same;
      } else {
        const double margin = ref.top[step][0].at("logprob").get<double>() - ref.top[step][1].at("logprob").get<double>();
        EXPECT_LT(margin, 0.5) << "prompt " << i << " step " << step << ": tessel's choice differs where llama.cpp's is clear";
      }
      for (const auto& t : ref.top[step]) {
        const double theirs = t.at("logprob").get<double>();
        if (theirs < -10) continue;  // far tails carry the reference's own rounding
        const double diff = std::fabs(double(row[t.at("id").get<uint32_t>()]) - theirs);
        ASSERT_TRUE(std::isfinite(diff)) << "prompt " << i << " step " << step;
        worst = std::max(worst, diff);
        sum += diff;
        ++compared;
      }
    }
  }
  std::cout << "teacher-forced: greedy choice " << argmax_same << "/" << steps << " steps the same; log-probabilities max "
            << "difference " << worst << ", mean " << sum / double(compared) << " over " << compared << " values\n";
  // tessel computes in bf16 activations, llama.cpp in f32 over f16 weights: measured here 0.36 at
  // most and 0.054 on average (nats).
  EXPECT_GT(compared, 1000u);
  EXPECT_LT(worst, 0.5);
  EXPECT_LT(sum / double(compared), 0.1);
}

// `tessel serve` on the bf16 folder, as a user starts it, driven by the official clients.
TEST(RealModel, OfficialClientsGetSensibleAnswers) {
  REQUIRE_PREPARED();
  if (testkit::run_command("command -v node >/dev/null").status != 0) TESTKIT_SKIP_OR_FAIL("node not found");
  testkit::TempDir home;
  std::vector<std::string> env = {"TESSEL_HOME=" + home.path().string(), "NO_COLOR=1"};
  const testkit::StartedServer serve = start_server(
      [&](int port) {
        return std::make_unique<testkit::ChildProcess>(
            TESSEL_BINARY,
            std::vector<std::string>{"serve", "--model", prepared().bf16.string(), "--port", std::to_string(port)}, env,
            home / "serve.log");
      },
      prepared().bf16.filename().string(), 180s);
  ASSERT_TRUE(serve.failure.empty()) << serve.failure;
  const int port = serve.port;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const char* user_home = std::getenv("HOME");
  const std::string clients = std::string(user_home ? user_home : "") + "/.cache/bramble/";
  const auto sdk = testkit::run_command(std::string("node ") + REAL_MODEL_SDK_CHECK + " " + base + " " +
                                        prepared().bf16.filename().string() + " '" + clients + "openai-sdk' '" +
                                        clients + "anthropic-sdk'");
  if (sdk.status == 77) TESTKIT_SKIP_OR_FAIL(sdk.out);
  EXPECT_EQ(sdk.status, 0) << sdk.out << sdk.err << serve.process->log();
}

}  // namespace
