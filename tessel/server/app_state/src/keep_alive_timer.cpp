// Keep-alive timers and the unload paths of the model slots.
//
// A timer's callback runs on the timer service's own thread and captures no AppState: a
// captured copy would keep the service alive through its own pending callbacks, and the last
// reference to it could then be dropped on its own thread. It holds the slot list weakly and
// the service by address (a service outlives the callbacks it runs).

#include <malloc.h>

#include "common/lazy_log.h"
#include "common/log.h"
#include "tessel/core/proc_status.h"
#include "slot_list.h"
#include "tessel/mlx/memory.h"
#include "tessel/mlx/runtime.h"
#include "tessel/server/app_state/app_state.h"

namespace tessel::server {
namespace {

using slots::find_slot;
using slots::kTarget;
using slots::take_slot;

// What a timer needs of the state.
struct TimerContext {
  std::weak_ptr<LoadedModels> models;
  std::shared_ptr<SharedSessionCache> sessions;
  std::weak_ptr<async::BlockingPool> blocking;  // where a removed model is released
  async::TimerService* timers = nullptr;
};

void finish_unload(LoadedModel& slot, UnloadReason reason, uint64_t idle_secs, std::string_view requested,
                   SharedSessionCache* sessions);

std::string resident_mb(const Result<proc_status::ProcMem>& mem) {
  return mem.ok() ? std::to_string(mem->rss_bytes >> 20) : std::string("unknown");
}

// A model's weights and caches leave freed arenas behind that the allocator keeps for itself;
// after an unload they go back to the system, so that the process shrinks as its user expects.
void return_freed_memory(std::string_view model_id, const Result<proc_status::ProcMem>& before) {
  ::malloc_trim(0);
  common::log(common::LogLevel::Info, kTarget, "slots: memory returned after unload",
              {{"model_id", std::string(model_id)},
               {"rss_before_mb", resident_mb(before)},
               {"rss_after_mb", resident_mb(proc_status::read_proc_mem())}});
}

void arm(const TimerContext& context, const std::string& model_id, KeepAlivePolicy policy,
         std::shared_ptr<SlotUse> use, uint64_t generation, std::shared_ptr<KeepAliveTimer> timer, bool reset);

// A timer's time has come: unload the slot unless it was used since (its generation changed),
// or defer while a decode lease is held. Decided under the write lock, so a request that gets
// the model or takes a lease either comes first and keeps it, or finds it gone.
void fire(const TimerContext& context, const std::string& model_id, const std::shared_ptr<SlotUse>& use,
          uint64_t generation, uint64_t idle_secs) {
  auto models = context.models.lock();
  if (!models) return;
  std::unique_lock lock(models->lock);
  size_t i = find_slot(models->models, model_id);
  if (i == slots::npos || models->models[i].use != use || models->models[i].keep_alive_generation != generation) {
    lock.unlock();
    COMMON_LOG(common::LogLevel::Debug, kTarget, "keep_alive: stale TTL fire \u2014 slot was reset", {{"model_id", model_id}});
    return;
  }
  if (use->in_flight.load(std::memory_order_acquire) != 0) {
    const LoadedModel& slot = models->models[i];
    KeepAlivePolicy policy = slot.keep_alive;
    auto timer = slot.timer;
    lock.unlock();
    COMMON_LOG(common::LogLevel::Debug, kTarget, "keep_alive: decode in flight \u2014 deferring unload",
               {{"model_id", model_id}});
    arm(context, model_id, policy, use, generation, std::move(timer), true);
    return;
  }
  auto slot = std::make_shared<LoadedModel>(take_slot(models->models, i));
  lock.unlock();
  finish_unload(*slot, UnloadReason::IdleTtl, idle_secs, {}, context.sessions.get());
  // Releasing a model can take a while (unmapping its weights): not on the timer thread.
  if (auto pool = context.blocking.lock()) {
    pool->spawn([slot = std::move(slot), model_id]() mutable {
      auto before = proc_status::read_proc_mem();
      slot.reset();
      return_freed_memory(model_id, before);
    });
  }
}

void arm(const TimerContext& context, const std::string& model_id, KeepAlivePolicy policy,
         std::shared_ptr<SlotUse> use, uint64_t generation, std::shared_ptr<KeepAliveTimer> timer, bool reset) {
  std::lock_guard guard(timer->mutex);
  if (generation < timer->generation) return;  // a later use already armed it
  timer->generation = generation;
  timer->handle.cancel();
  timer->handle = {};
  if (policy.kind() == KeepAlivePolicy::Kind::Pin) {
    common::log(common::LogLevel::Info, kTarget, "keep_alive_armed: pin (no unload timer)",
                {{"model_id", model_id}, {"policy", "pin"}});
    return;
  }
  if (!context.timers) {
    COMMON_LOG(common::LogLevel::Debug, kTarget, "keep_alive: no timer service running; timer arm skipped",
               {{"model_id", model_id}});
    return;
  }
  const uint64_t secs = policy.whole_seconds();
  common::log(reset ? common::LogLevel::Debug : common::LogLevel::Info, kTarget,
              reset ? "keep_alive_reset" : "keep_alive_armed", {{"model_id", model_id}, {"ttl_secs", std::to_string(secs)}});
  timer->handle = context.timers->schedule_after(
      policy.sleep(), [context, model_id, use = std::move(use), generation, secs] { fire(context, model_id, use, generation, secs); });
}

void finish_unload(LoadedModel& slot, UnloadReason reason, uint64_t idle_secs, std::string_view requested,
                   SharedSessionCache* sessions) {
  {
    std::lock_guard guard(slot.timer->mutex);
    slot.timer->handle.cancel();
    slot.timer->handle = {};
    slot.timer->generation = std::numeric_limits<uint64_t>::max();
  }
  if (sessions) {
    std::lock_guard guard(sessions->mutex);
    sessions->cache.remove_model(slot.id);
  }
  switch (reason) {
    case UnloadReason::Explicit:
      common::log(common::LogLevel::Info, kTarget, "slots: unloading model", {{"model_id", slot.id}, {"reason", "explicit"}});
      break;
    case UnloadReason::IdleTtl:
      COMMON_LOG(common::LogLevel::Debug, kTarget, "slots: unloaded by idle TTL",
                 {{"model_id", slot.id}, {"idle_secs", std::to_string(idle_secs)}});
      common::log(common::LogLevel::Info, kTarget, "model_unload_idle",
                  {{"model_id", slot.id}, {"idle_secs", std::to_string(idle_secs)}});
      break;
    case UnloadReason::Evict:
      common::log(common::LogLevel::Info, kTarget, "model_unload_evict",
                  {{"model_id", slot.id}, {"requested", std::string(requested)}, {"reason", "cooperative_evict"}});
      break;
  }
}

}  // namespace

void AppState::arm_or_reset_timer(const std::string& model_id, KeepAlivePolicy policy, std::shared_ptr<SlotUse> use,
                                  uint64_t generation, std::shared_ptr<KeepAliveTimer> timer, bool reset) const {
  TimerContext context{loaded_models, session_cache, blocking, timers.get()};
  arm(context, model_id, policy, std::move(use), generation, std::move(timer), reset);
}

void AppState::finalize_unload(LoadedModel& slot, UnloadReason reason, uint64_t idle_secs,
                               std::string_view requested) const {
  finish_unload(slot, reason, idle_secs, requested, session_cache.get());
}

bool AppState::unload_with_reason(std::string_view model_id, UnloadReason reason) const {
  LoadedModel slot;
  {
    std::unique_lock lock(loaded_models->lock);
    size_t i = find_slot(loaded_models->models, model_id);
    if (i == slots::npos) return false;
    slot = take_slot(loaded_models->models, i);
  }
  finalize_unload(slot, reason, 0);
  auto before = proc_status::read_proc_mem();
  slot = LoadedModel();  // the slot's reference to the model goes before the cache is cleared
  struct ReturnMemory {
    std::string_view model_id;
    const Result<proc_status::ProcMem>& before;
    ~ReturnMemory() { return_freed_memory(model_id, before); }
  } return_memory{model_id, before};

  mlx::install_error_handler();
  auto cached = mlx::memory::cache_memory();
  if (!cached.ok()) return true;
  auto cleared = mlx::memory::clear_cache();
  if (!cleared.ok()) {
    common::log(common::LogLevel::Warn, kTarget, "mlx_clear_cache failed after unload", {{"error", cleared.error().display()}});
  } else {
    COMMON_LOG(common::LogLevel::Debug, kTarget, "slots: cleared MLX buffer cache after unload",
               {{"model_id", std::string(model_id)}, {"cache_bytes_released", std::to_string(*cached)}});
  }
  return true;
}

}  // namespace tessel::server
