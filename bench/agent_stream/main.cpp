// Per-token cost of the app's inference client reading a streamed chat completion: a fake
// server that writes its events at once (no model) over a real socket on 127.0.0.1, read by the
// client in the same process, every piece handed to a handler. The cost per token is the time
// difference between a long and a one-token stream, divided by the extra tokens, so the
// request's fixed costs (connection, request body, activity bracket) cancel out.
//
// overhead_us_per_token is the client's own work: the processor time of the thread that reads
// the stream (the call runs on the caller's thread), which a busy shared machine barely moves.
// wall_us_per_token is the elapsed time, which also holds the fake server's writing and the
// waits for the scheduler.
//
//   agent_stream_bench [tokens=20000] [repeats=7]

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/median_time.h"
#include "halyard/agent/inference_client/inference_client.h"
#include "testkit/fake_streaming_chat.h"

namespace {

using testkit::FakeStreamingChatServer;

struct NoActivity final : halyard::ModelRequestActivity {
  void begin() override {}
  void end() override {}
};

// `count` answer pieces of reasoning and then text, as a thinking model streams them.
FakeStreamingChatServer::Answer answer(size_t count) {
  std::vector<nlohmann::json> events;
  for (size_t i = 0; i < count; ++i)
    events.push_back(i < count / 4 ? FakeStreamingChatServer::reasoning(" think")
                                   : FakeStreamingChatServer::content(" word"));
  events.push_back(FakeStreamingChatServer::finish("stop"));
  return FakeStreamingChatServer::Answer::events(events);
}

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const size_t tokens = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;

  FakeStreamingChatServer server;
  NoActivity activity;
  auto client = halyard::InferenceClient::make(server.baseURL(), "m", activity);
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    return 1;
  }
  const std::vector<nlohmann::json> messages = {{{"role", "user"}, {"content", "hi"}}};

  const auto timed = [&](size_t count) {
    server.script({answer(count)});
    std::vector<double> cpu;
    const double wall = bench::median_seconds(repeats, [&] {
      size_t pieces = 0;
      const double start = threadSeconds();
      const auto result = client->streamChat(messages, {}, 100000, [&](const halyard::InferenceChunk&) { ++pieces; });
      cpu.push_back(threadSeconds() - start);
      if (!result.ok() || pieces < count) {
        std::fprintf(stderr, "stream did not finish: %s\n", result.ok() ? "pieces missing" : result.error().message.c_str());
        std::exit(1);
      }
    });
    std::sort(cpu.begin(), cpu.end());
    return Timing{wall, cpu[cpu.size() / 2]};
  };
  const Timing one = timed(1);
  const Timing many = timed(tokens);
  const double extra = static_cast<double>(tokens - 1);
  std::printf("agent sse tokens=%zu overhead_us_per_token=%.2f goal_us=20 wall_us_per_token=%.2f total_ms=%.1f\n",
              tokens, (many.cpu - one.cpu) / extra * 1e6, (many.wall - one.wall) / extra * 1e6, many.wall * 1e3);
  return 0;
}
