#pragma once
// The server stage of the serve command: the metrics drainer (metrics mode full only), the
// application state, the eager preload of the first models (before the port opens), the
// adaptive admission controller, then the listener until SIGINT or SIGTERM, after which open
// requests and streams finish. Returns the first error as its message.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/http/socket_address.h"
#include "common/result.h"
#include "tessel/metrics/events.h"
#include "tessel/server/app_state/app_state.h"
#include "tessel/server/http/serve.h"
#include "tessel/server/http/shutdown_signal.h"
#include "tessel/server/keep_alive/keep_alive.h"
#include "tessel/server/registry/registry.h"

namespace tessel::commands {

struct ServerStageInputs {
  std::filesystem::path metrics_db_path;
  std::shared_ptr<const server::ModelRegistry> registry;
  server::engine::GenerationLock generation_lock;
  server::engine::GeneratorFactory factory;
  std::shared_ptr<metrics::EventRecorder> event_recorder;
  std::shared_ptr<models::multimodal_cache::MultimodalCache> mm_cache;
  server::LoadProbe smoke_probe;  // empty: loads run unprobed

  uint64_t max_loaded_models = 1;
  uint64_t max_queue_depth = 64;
  uint64_t session_cache_max_sessions = 64;
  uint64_t prompt_cache_slots = 4;
  server::KeepAlivePolicy keep_alive = server::KeepAlivePolicy::idle(server::kDefaultIdleSeconds);

  bool adaptive_admission = false;
  uint64_t step_target_ms = 500;
  uint64_t itl_target_ms = 50;
  bool adaptive_prefill_chunk = false;

  std::string host = "127.0.0.1";
  uint16_t port = 8080;

  // Moved into the application state as they are.
  uint64_t max_timeout_secs = 600;
  uint32_t max_tokens_cap = UINT32_MAX;
  std::optional<float> default_temperature;
  std::optional<bool> enable_thinking;
  std::optional<uint64_t> image_max_tokens;
  std::optional<std::filesystem::path> whisper_model_path;
  std::optional<std::filesystem::path> whisper_tokenizer_path;
  std::optional<std::filesystem::path> tts_model_path;
  std::optional<std::filesystem::path> tts_tokenizer_path;
};

// Runs the stage until `stop` fires and open requests have finished. `on_listening` (may be
// empty) is told the bound address.
common::Result<void, std::string> run_server_stage(
    ServerStageInputs inputs, server::ShutdownSignal& stop, const server::ServeOptions& http = {},
    const std::function<void(const common::http::SocketAddress&)>& on_listening = {});

}  // namespace tessel::commands
