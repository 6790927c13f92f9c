// A tessel server over one tiny random-weight Qwen3 model with the published Qwen3 tokenizer,
// for driving the chat endpoint with an independent client. Usage:
//   chat_test_server <qwen3-tokenizer-folder> <scratch-folder>
// Builds the model folder under the scratch folder, listens on 127.0.0.1 with a free port,
// announces "listening on http://127.0.0.1:<port>" on standard output, and stops on SIGINT,
// SIGTERM or the end of its standard input.

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "tessel/server/generator_factory/generator_factory.h"
#include "tessel/server/http/serve.h"
#include "tessel/server/routes/build_router.h"
#include "testkit/real_tokenizers.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

int fail(const std::string& message) {
  std::cerr << "error: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: chat_test_server <qwen3-tokenizer-folder> <scratch-folder>");
  const fs::path tokenizer_dir = argv[1];
  const fs::path scratch = argv[2];
  if (!fs::exists(tokenizer_dir / "tokenizer.json")) return fail("no tokenizer.json in " + tokenizer_dir.string());

  tessel::server::AppState state;
  const fs::path model = scratch / "tiny-qwen3";
  testkit::write_qwen3_chat_model(model, tokenizer_dir);
  state.registry = std::make_shared<const tessel::server::ModelRegistry>(
      tessel::server::ModelRegistry::from_id_paths({{"tiny-qwen3", model}}));
  tessel::server::GeneratorFactorySettings settings;
  settings.load.device = tessel::mlx::Device::Cpu;
  settings.generation_lock = state.generation_lock;
  state.factory = tessel::server::make_generator_factory(settings);
  state.timers = std::make_shared<tessel::async::TimerService>();
  const tessel::server::Router router = tessel::server::build_router(state);

  // Lives to the end of the process: the standard-input watcher may still hold it.
  auto* stop = new tessel::server::ShutdownSignal();
  std::thread([stop] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    stop->trigger();
  }).detach();
  auto served = tessel::server::serve(router, "127.0.0.1", 0, *stop, {}, [](const common::http::SocketAddress& address) {
    std::cout << "listening on http://127.0.0.1:" << address.port() << std::endl;
  });
  if (!served.ok()) return fail(served.error());
  return 0;
}
