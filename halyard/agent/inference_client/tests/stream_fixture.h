/*
 * Runs a client against a scripted local server and gathers what comes back. run() scripts one
 * answer and calls stream(), which sends a single user message and records the chunks and the
 * result. Server and counters belong to the fixture, so each test starts with both counts at zero.
 */
#pragma once
// A client against a fake streaming server, with the model activity counted.

#include <atomic>
#include <string>
#include <vector>

#include "halyard/agent/inference_client/inference_client.h"
#include "testkit/fake_streaming_chat.h"

namespace halyard {

struct CountingActivity final : ModelRequestActivity {
  void begin() override { ++begins; }
  void end() override { ++ends; }
  std::atomic<int> begins{0};
  std::atomic<int> ends{0};
};

struct StreamOutcome {
  std::vector<InferenceChunk> chunks;
  CallResult<void> result;
};

class StreamFixture {
 protected:
  using Server = testkit::FakeStreamingChatServer;
  using Answer = Server::Answer;

  InferenceClient client() {
    auto made = InferenceClient::make(server_.baseURL(), "qwen3-tiny", activity_);
    return *made;
  }

  StreamOutcome run(Answer answer, const common::CancelFlag* cancel = nullptr) {
    server_.script({std::move(answer)});
    return stream(client(), cancel);
  }

  static StreamOutcome stream(const InferenceClient& c, const common::CancelFlag* cancel = nullptr,
                              std::vector<nlohmann::json> tools = {}) {
    StreamOutcome out;
    const std::vector<nlohmann::json> messages = {{{"role", "user"}, {"content", "hi"}}};
    // The callback writes into out while the call runs, so out is complete once streamChat
    // returns. The request test expects this 64 as max_tokens.
    out.result = c.streamChat(
        messages, tools, 64, [&](const InferenceChunk& chunk) { out.chunks.push_back(chunk); }, cancel);
    return out;
  }

  Server server_;
  CountingActivity activity_;
};

}  // namespace halyard
