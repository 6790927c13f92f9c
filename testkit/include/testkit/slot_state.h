#pragma once
// A server state for the tests of the model slots and the lifecycle routes: a registry of
// small model folders (config.json, chat template and tokenizer files; no weights), the fake generator
// factory, and keep-alive timers on a manual clock.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tessel/server/app_state/app_state.h"
#include "testkit/fake_generator.h"
#include "testkit/model_folder.h"
#include "testkit/temp_dir.h"

namespace testkit {

class SlotState {
 public:
  explicit SlotState(const std::vector<std::string>& model_ids = {"a", "b", "c"}) {
    std::vector<tessel::server::ModelIdPath> pairs;
    for (const auto& id : model_ids) {
      folders_.write(id + "/config.json", R"({"architectures": ["Qwen3ForCausalLM"]})");
      folders_.write(id + "/chat_template.jinja", "{% for m in messages %}{{ m.content }}{% endfor %}");
      write_tokenizer_files(folders_ / id, 300);
      pairs.emplace_back(id, folders_ / id);
    }
    state.registry =
        std::make_shared<const tessel::server::ModelRegistry>(tessel::server::ModelRegistry::from_id_paths(pairs));
    state.factory = factory.factory();
    state.clock = clock.get();
    state.timers = std::make_shared<tessel::async::TimerService>(*clock);
  }
  ~SlotState() { state.timers.reset(); }

  // Moves the manual clock on.
  void advance(std::chrono::steady_clock::duration by) { clock->advance(by); }

  bool loaded(const std::string& id) const {
    std::shared_lock lock(state.loaded_models->lock);
    for (const auto& slot : state.loaded_models->models)
      if (slot.id == id) return true;
    return false;
  }
  std::vector<std::string> loaded_ids() const {
    std::shared_lock lock(state.loaded_models->lock);
    std::vector<std::string> ids;
    for (const auto& slot : state.loaded_models->models) ids.push_back(slot.id);
    return ids;
  }

  // Requests waiting for the load of `id` that another request runs.
  size_t waiting_for(const std::string& id) const {
    std::shared_lock lock(state.loaded_models->lock);
    auto it = state.loaded_models->loading.find(id);
    return it == state.loaded_models->loading.end() ? 0 : it->second->waiters;
  }

  // Whether `condition` holds within the time (timers fire on their own thread).
  static bool eventually(const std::function<bool()>& condition,
                         std::chrono::milliseconds within = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + within;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::filesystem::path folder(const std::string& id) const { return folders_ / id; }

 private:
  TempDir folders_;
  std::unique_ptr<tessel::async::ManualClock> clock = std::make_unique<tessel::async::ManualClock>();

 public:
  FakeGeneratorFactory factory;
  tessel::server::AppState state;
};

}  // namespace testkit
