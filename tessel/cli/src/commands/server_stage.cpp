#include "tessel/cli/commands/server_stage.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/log.h"
#include "tessel/models/ssd_tier/ssd_tier.h"
#include "tessel/server/admission/controller.h"
#include "tessel/server/metrics_drainer/drainer_task.h"
#include "tessel/server/routes/build_router.h"

namespace tessel::commands {
namespace {

using common::LogField;
using common::LogLevel;

constexpr const char* kTarget = "tessel::commands::serve";
// How long a clean stop may spend writing the prompt cache to the SSD tier: the app that runs
// this server kills it 2 s after asking it to stop.
constexpr std::chrono::milliseconds kPersistLimit{1'500};

server::AppState build_state(ServerStageInputs& in, server::DrainerHandle drainer) {
  server::AppState state;
  state.registry = std::move(in.registry);
  state.factory = std::move(in.factory);
  state.generation_lock = std::move(in.generation_lock);
  state.event_recorder = std::move(in.event_recorder);
  state.mm_cache = std::move(in.mm_cache);
  state.session_cache = std::make_shared<server::SharedSessionCache>(
      std::max<uint64_t>(in.session_cache_max_sessions, 1), in.prompt_cache_slots);
  state.timers = std::make_shared<async::TimerService>();
  state.drainer = std::move(drainer);
  state.started_at = async::system_clock().now();
  state.max_timeout_secs = in.max_timeout_secs;
  state.max_queue_depth = in.max_queue_depth;
  state.keep_alive = in.keep_alive;
  state.max_loaded_models = in.max_loaded_models;
  state.smoke_probe = std::move(in.smoke_probe);
  state.image_max_tokens = in.image_max_tokens;
  state.default_temperature = in.default_temperature;
  state.max_tokens_cap = in.max_tokens_cap;
  state.enable_thinking = in.enable_thinking;
  state.whisper_model_path = std::move(in.whisper_model_path);
  state.whisper_tokenizer_path = std::move(in.whisper_tokenizer_path);
  state.tts_model_path = std::move(in.tts_model_path);
  state.tts_tokenizer_path = std::move(in.tts_tokenizer_path);
  return state;
}

// Loads the first models by id on a blocking worker and waits for it: clients see no open port
// until then. A model that fails to load is left to load on its first request.
void eager_preload(const server::AppState& state) {
  std::vector<std::string> ids;
  const auto entries = state.registry->list();
  const size_t count = std::min<size_t>(std::max<uint64_t>(state.max_loaded_models, 1), entries.size());
  for (size_t i = 0; i < count; ++i) ids.push_back(entries[i]->id);
  if (ids.empty()) return;

  auto task = state.blocking->spawn([copy = state, ids] {
    for (const std::string& id : ids) {
      common::log(LogLevel::Info, kTarget, "eager preload starting", {{"model_id", id}});
      const auto started = std::chrono::steady_clock::now();
      auto loaded = copy.ensure_loaded(id);
      if (!loaded.ok()) {
        common::log(LogLevel::Warn, kTarget, "eager preload failed; model will load on first request",
                    {{"model_id", id}, {"error", loaded.error()}});
        continue;
      }
      const auto load_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
              .count();
      common::log(LogLevel::Info, kTarget, "eager preload complete",
                  {{"model_id", id}, LogField::number("load_ms", static_cast<int64_t>(load_ms))});
    }
  });
  try {
    task.get();
  } catch (const std::exception& e) {
    common::log(LogLevel::Warn, kTarget, "eager preload: spawn_blocking panicked", {{"error", e.what()}});
  } catch (...) {
    common::log(LogLevel::Warn, kTarget, "eager preload: spawn_blocking panicked",
                {{"error", "unknown failure"}});
  }
}

void start_admission(server::AppState& state, const ServerStageInputs& in) {
  server::admission::ControllerSettings settings;
  const auto entries = state.registry->list();
  if (!entries.empty())
    settings.model_type =
        std::string(server::admission::model_type_for_architecture(entries[0]->architecture));
  settings.step_target_ms = in.step_target_ms;
  settings.itl_target_ms = in.itl_target_ms;
  settings.max_queue_depth = std::max<uint64_t>(in.max_queue_depth, 1);
  settings.adaptive_prefill_chunk = in.adaptive_prefill_chunk;
  settings.recorder = state.event_recorder;
  common::log(LogLevel::Info, kTarget, "adaptive admission controller enabled",
              {LogField::number("step_target_ms", in.step_target_ms),
               LogField::number("itl_target_ms", in.itl_target_ms),
               LogField::number("initial_queue_depth", in.max_queue_depth),
               LogField::boolean("adaptive_prefill_chunk", in.adaptive_prefill_chunk)});
  auto spawned = server::admission::spawn_controller_task(std::move(settings));
  state.admission = std::move(spawned.controller);
  state.admission_task = std::move(spawned.task);
}

}  // namespace

common::Result<void, std::string> run_server_stage(
    ServerStageInputs inputs, server::ShutdownSignal& stop, const server::ServeOptions& http,
    const std::function<void(const common::http::SocketAddress&)>& on_listening) {
  auto workers = std::make_shared<async::BlockingPool>();
  server::SpawnedDrainer drainer = server::spawn_drainer(inputs.metrics_db_path, workers);

  server::AppState state = build_state(inputs, drainer.handle);
  state.blocking = workers;
  eager_preload(state);
  if (inputs.adaptive_admission) start_admission(state, inputs);

  common::Result<void, std::string> served;
  {
    // The router holds the state; it goes before the drainer, whose task ends once the last
    // sender (every copy of the state) is gone.
    const server::Router router = server::build_router(std::move(state));
    served = server::serve(router, inputs.host, inputs.port, stop, http, on_listening);
  }
  // The snapshots in RAM (the persona a launch read first, above all) serve the next start.
  if (served.ok()) models::persist_prompt_caches(kPersistLimit);
  drainer.handle = {};
  drainer.task.reset();
  return served;
}

}  // namespace tessel::commands
