// tessel serving a tiny random-weight Qwen3 folder with the published Qwen3 tokenizer files,
// asked by the inference client with the shape of a real turn: the fixed system message, the
// context block, a question, an earlier tool round, the tool list, thinking and sampling.

#include <gtest/gtest.h>

#include <thread>

#include "halyard/agent/inference_client/inference_client.h"
#include "testkit/child_process.h"
#include "testkit/ports.h"
#include "testkit/real_tokenizers.h"
#include "testkit/required_check.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct CountingActivity final : ModelRequestActivity {
  void begin() override { ++begun; }
  void end() override { ++ended; }
  int begun = 0;
  int ended = 0;
};

TEST(TesselPeerTest, AStreamedTurnEndsWithAnAnswerOrToolCalls) {
  const auto tokenizer = testkit::real_tokenizer_dir("qwen3");
  // Without the tokenizer files no model folder can be written, so this is settled before anything
  // is created or started.
  if (!tokenizer) TESTKIT_SKIP_OR_FAIL(testkit::kRealTokenizerMissing);
  testkit::TempDir dir("halyard-tessel-peer");
  const fs::path model = dir.path() / "qwen3-tiny";
  testkit::write_qwen3_chat_model(model, *tokenizer);
  fs::create_directories(dir.path() / "home");
  // The port is picked first because both the server's arguments and the client's address need it.
  const int port = testkit::closed_port();
  testkit::ChildProcess serve(TESSEL_BINARY,
                              {"serve", "--model", model.string(), "--port", std::to_string(port), "--host",
                               "127.0.0.1", "--metrics", "off", "--max-ctx", "4096"},
                              {"TESSEL_HOME=" + (dir.path() / "home").string(), "NO_COLOR=1"},
                              dir.path() / "serve.log");
  ASSERT_GT(serve.pid(), 0);

  CountingActivity activity;
  auto made = InferenceClient::make("http://127.0.0.1:" + std::to_string(port) + "/v1", "qwen3-tiny", activity);
  ASSERT_TRUE(made.ok());
  const InferenceClient& client = *made;
  // Loading takes time, so the health probe is repeated for up to two minutes. The server's exit
  // is checked in each round, so a crash is reported at once with its log instead of at the
  // deadline.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!client.isHealthy()) {
    ASSERT_FALSE(serve.exited().has_value()) << serve.log();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << serve.log();
    std::this_thread::sleep_for(100ms);
  }

  // The arguments are a string holding JSON, not an object, as the chat format has it.
  const json call = {{"id", "call_1"},
                     {"type", "function"},
                     {"function", {{"name", "icloud_search_documents"}, {"arguments", R"({"query":"garden"})"}}}};
  // The tool message answers the call with the same id, "call_1", in the assistant message before
  // it. json::array is spelled out because a braced list with a single json value may be taken as
  // that value itself, not as a list.
  const std::vector<json> messages = {
      {{"role", "system"}, {"content", "You are Bramble, a helpful assistant on this computer."}},
      {{"role", "system"}, {"content", "Today is Friday. Documents indexed: 2."}},
      {{"role", "user"}, {"content", "What is in my garden plan?"}},
      {{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array({call})}},
      {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "[1] plan.md: tomatoes along the south fence."}},
  };
  const std::vector<json> tools = {
      {{"type", "function"},
       {"function",
        {{"name", "icloud_search_documents"},
         {"description", "Search the user's documents"},
         {"parameters",
          {{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}, {"required", {"query"}}}}}}},
  };
  std::vector<InferenceChunk> chunks;
  // Random weights make the words unpredictable, so only the order and kinds of the chunks are
  // checked. The limit of 12 tokens keeps the answer short, and it may end in the middle of a
  // thought.
  const auto result = client.streamChat(messages, tools, 12, [&](const InferenceChunk& c) { chunks.push_back(c); });
  ASSERT_TRUE(result.ok()) << result.error().message << "\n" << serve.log();
  // Asserted first, since back() on an empty vector is undefined.
  ASSERT_FALSE(chunks.empty());
  const InferenceChunk& last = chunks.back();
  EXPECT_TRUE(std::holds_alternative<chunks::Finished>(last) || std::holds_alternative<chunks::ToolCalls>(last));
  // Everything before the last chunk must be text or reasoning, so a closing chunk can appear only
  // once, at the very end. Writing i + 1 < size() avoids subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < chunks.size(); ++i)
    EXPECT_TRUE(std::holds_alternative<chunks::Token>(chunks[i]) || std::holds_alternative<chunks::Thinking>(chunks[i]));
  // The health probes in the waiting loop are not counted, however many there were; only the one
  // streamed call is.
  EXPECT_EQ(activity.begun, 1);
  EXPECT_EQ(activity.ended, 1);
}

}  // namespace
}  // namespace halyard
