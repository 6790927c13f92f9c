// Per-token cost of the server's streamed answers (chat completions and Messages): a generator
// that yields its tokens at once (no model), served over a real socket on 127.0.0.1, read by a
// client in the same process. The cost per token is the time difference between a long and a
// one-token stream, divided by the extra tokens, so the request's fixed costs (parsing, prompt
// rendering, admission) cancel out. Sampled requests read the generator's stream directly;
// greedy ones go through the replay task.
//
//   chat_stream_bench [tokens=2000] [repeats=7]

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "../common/median_time.h"
#include "common/log.h"
#include "tessel/server/http/serve.h"
#include "tessel/server/routes/build_router.h"
#include "testkit/fake_generator.h"
#include "testkit/model_folder.h"
#include "testkit/raw_http.h"
#include "testkit/temp_dir.h"

namespace {

// One streamed endpoint: where it is posted and the event that ends its stream.
struct Endpoint {
  const char* label;
  const char* path;
  const char* last_event;
};

constexpr Endpoint kChat{"server stream", "/v1/chat/completions", "data: [DONE]"};
constexpr Endpoint kMessages{"messages stream", "/v1/messages", "event: message_stop"};

// Sends one streamed request and reads until its last event; false when it never came.
bool stream_once(uint16_t port, const Endpoint& endpoint, const std::string& body) {
  testkit::RawConnection connection(port);
  const std::string request = std::string("POST ") + endpoint.path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!connection.connected() || !connection.send_all(request)) return false;
  std::string got;
  while (true) {
    const size_t before = got.size();
    if (!connection.read_some(got)) return false;
    // Only the tail can hold the marker that has just arrived.
    if (got.find(endpoint.last_event, before > 24 ? before - 24 : 0) != std::string::npos) return true;
  }
}

// The same request to either endpoint: both take these members.
std::string request_body(bool greedy) {
  std::string body = R"({"model":"m","stream":true,"max_tokens":100000,"messages":[{"role":"user","content":"hi"}]})";
  if (greedy) body.insert(body.size() - 1, R"(,"temperature":0)");
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t tokens = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
  common::set_min_log_level(common::LogLevel::Warn);

  testkit::TempDir dir("chat-stream-bench");
  dir.write("m/config.json", R"({"architectures": ["Qwen3ForCausalLM"], "eos_token_id": 319})");
  dir.write("m/chat_template.jinja",
            "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
            "<|im_start|>assistant\n");
  testkit::write_tokenizer_files(dir / "m", 320);

  testkit::FakeGeneratorFactory factory;
  tessel::server::AppState state;
  state.registry = std::make_shared<const tessel::server::ModelRegistry>(
      tessel::server::ModelRegistry::from_id_paths({{"m", dir / "m"}}));
  state.factory = factory.factory();
  const tessel::server::Router router = tessel::server::build_router(state);

  tessel::server::ShutdownSignal stop;
  std::promise<uint16_t> listening;
  std::thread server([&] {
    auto served = tessel::server::serve(router, "127.0.0.1", 0, stop, {}, [&](const common::http::SocketAddress& a) {
      listening.set_value(a.port());
    });
    if (!served.ok()) std::fprintf(stderr, "serve: %s\n", served.error().c_str());
  });
  const uint16_t port = listening.get_future().get();

  const auto seconds_for = [&](const Endpoint& endpoint, size_t count, bool greedy) {
    factory.set_script(testkit::FakeScript::of_pieces(std::vector<std::string>(count, " word")));
    (void)state.unload_with_reason("m", tessel::server::UnloadReason::Explicit);  // the next load plays the script
    return bench::median_seconds(repeats, [&] {
      if (!stream_once(port, endpoint, request_body(greedy))) {
        std::fprintf(stderr, "%s did not finish\n", endpoint.label);
        std::exit(1);
      }
    });
  };
  for (const Endpoint& endpoint : {kChat, kMessages}) {
    for (bool greedy : {false, true}) {
      const double one = seconds_for(endpoint, 1, greedy);
      const double many = seconds_for(endpoint, tokens, greedy);
      const double per_token_us = (many - one) / static_cast<double>(tokens - 1) * 1e6;
      std::printf("%s tokens=%zu replay=%d overhead_us_per_token=%.2f total_ms=%.1f\n", endpoint.label, tokens,
                  greedy ? 1 : 0, per_token_us, many * 1e3);
    }
  }
  stop.trigger();
  server.join();
  return 0;
}
