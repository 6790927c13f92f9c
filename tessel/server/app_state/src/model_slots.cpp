// Model slots: on-demand loading into the loaded-model list, leases and lookups.

#include <algorithm>

#include "common/log.h"
#include "slot_list.h"
#include "tessel/server/app_state/app_state.h"

namespace tessel::server {
namespace {

using slots::find_slot;
using slots::kTarget;
using slots::take_slot;

// One process-wide counter, so a model that is unloaded and loaded again under the same id never
// repeats a generation an old timer still carries. Relaxed order is enough for unique numbers.
uint64_t next_keep_alive_generation() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The least recently used slot that `eligible` accepts: smallest last use, the front one on a
// tie; npos when none.
template <class Eligible>
size_t least_recently_used(const std::vector<LoadedModel>& models, Eligible eligible) {
  size_t best = slots::npos;
  for (size_t i = 0; i < models.size(); ++i) {
    if (!eligible(models[i])) continue;
    if (best == slots::npos || models[i].last_used < models[best].last_used) best = i;
  }
  return best;
}

// Ends a load: waiting requests see the outcome.
void settle(PendingLoad& pending, std::optional<std::string> error, std::shared_ptr<engine::Generator> generator = {},
            std::shared_ptr<SlotUse> use = {}) {
  {
    std::lock_guard lock(pending.mutex);
    pending.done = true;
    pending.error = std::move(error);
    pending.generator = std::move(generator);
    pending.use = std::move(use);
  }
  // The outcome was written under the mutex, so a waiter that sees done also sees the rest.
  // Notifying after its release keeps a woken waiter from blocking on it again.
  pending.done_cv.notify_all();
}

}  // namespace

DecodeLeaseGuard::DecodeLeaseGuard(std::shared_ptr<SlotUse> use) : use_(std::move(use)) {
  if (use_) use_->in_flight.fetch_add(1, std::memory_order_acq_rel);
}

DecodeLeaseGuard& DecodeLeaseGuard::operator=(DecodeLeaseGuard&& other) noexcept {
  if (this != &other) {
    // The lease held so far is given back first; otherwise its count would stay raised and that
    // model would never look idle.
    reset();
    use_ = std::move(other.use_);
  }
  return *this;
}

void DecodeLeaseGuard::reset() {
  // A second call, or one on a moved-from guard, finds no use here, so each lease lowers the count
  // once.
  if (!use_) return;
  use_->in_flight.fetch_sub(1, std::memory_order_acq_rel);
  use_.reset();
}

// A resident model is returned through use_slot, a request that finds a pending load waits for its
// outcome, and the first request for an absent model loads it. The probe and the factory run
// without the list lock, so requests for other models go on meanwhile.
common::Result<EnsuredModel, std::string> AppState::ensure_loaded(const std::string& model_id) const {
  const ModelEntry* entry = registry ? registry->get(model_id) : nullptr;
  if (!entry) return common::fail("model '" + model_id + "' not found in registry");

  {
    std::shared_ptr<PendingLoad> pending;
    {
      std::unique_lock lock(loaded_models->lock);
      if (size_t i = find_slot(loaded_models->models, model_id); i != slots::npos) return use_slot(lock, i);
      // Lookup and insertion happen under one lock, so of several simultaneous requests for an
      // absent model exactly one inserts the entry and becomes its loader.
      auto [it, inserted] = loaded_models->loading.try_emplace(model_id);
      if (inserted) {
        it->second = std::make_shared<PendingLoad>();
      } else {
        pending = it->second;
        ++pending->waiters;
      }
    }
    if (pending) {
      // Another request is loading this model: its outcome is this request's too.
      {
        std::unique_lock wait(pending->mutex);
        pending->done_cv.wait(wait, [&] { return pending->done; });
        if (pending->error) return common::fail(*pending->error);
      }
      std::unique_lock lock(loaded_models->lock);
      auto& models = loaded_models->models;
      // Matched by use, not by id: the model may have been unloaded and loaded again since the
      // wait ended, and that slot would hold another generator.
      for (size_t i = 0; i < models.size(); ++i)
        if (models[i].use == pending->use) return use_slot(lock, i);
      lock.unlock();
      // The slot has already gone, perhaps evicted by another load. The pending load still holds
      // the generator, so the request is served from it, with no slot to mark as used and no timer
      // to arm.
      return EnsuredModel{pending->generator, false, DecodeLeaseGuard(pending->use)};
    }
  }

  // This request loads the model. Whatever happens, the pending load is settled and removed.
  auto fail_load = [&](std::string error) -> common::Result<EnsuredModel, std::string> {
    std::shared_ptr<PendingLoad> pending;
    {
      std::unique_lock lock(loaded_models->lock);
      auto it = loaded_models->loading.find(model_id);
      pending = it->second;
      // Erased before it is settled, so a request arriving after the failure starts a fresh load
      // instead of picking up the old error.
      loaded_models->loading.erase(it);
    }
    settle(*pending, error);
    return common::fail(std::move(error));
  };

  if (smoke_probe) {
    common::Result<void, std::string> probed = common::fail(std::string("smoke probe did not run"));
    try {
      probed = smoke_probe(model_id, entry->path);
    } catch (const std::exception& e) {
      // Made an ordinary failure, because an exception leaving this function would keep the
      // pending entry in the list and its waiters asleep.
      probed = common::fail("smoke probe error for '" + model_id + "': " + e.what());
    }
    if (!probed.ok()) return fail_load(probed.error());
  }

  common::log(common::LogLevel::Info, kTarget, "slots: loading model", {{"model_id", model_id}});
  auto loaded = load_generator(*entry);
  if (!loaded.ok()) return fail_load("failed to load model '" + model_id + "': " + loaded.error().display());

  LoadedModel slot;
  slot.id = model_id;
  slot.generator = std::move(loaded).value();
  slot.loaded_at = slot.last_used = clock->now();
  slot.keep_alive = keep_alive;
  slot.keep_alive_generation = next_keep_alive_generation();
  slot.effective_max_ctx = slot.generator->effective_max_ctx();
  // The lease is taken before the slot enters the list, so no timer or out-of-memory eviction can
  // ever find the new model idle before its caller has it.
  EnsuredModel result{slot.generator, true, DecodeLeaseGuard(slot.use)};
  // Copied now because the slot is moved into the list below, where another request may change or
  // remove it once the lock is released.
  const KeepAlivePolicy policy = slot.keep_alive;
  const auto use = slot.use;
  const auto timer = slot.timer;
  const uint64_t generation = slot.keep_alive_generation;
  const uint64_t effective_max_ctx = slot.effective_max_ctx;

  // The new model is in; only now do the least recently used others make room.
  std::vector<LoadedModel> evicted;
  std::shared_ptr<PendingLoad> pending;
  size_t resident = 0;
  {
    std::unique_lock lock(loaded_models->lock);
    auto& models = loaded_models->models;
    // Adding the slot and erasing the pending entry under one lock means a request sees one or the
    // other; seeing neither, it would start a second load.
    models.push_back(std::move(slot));
    auto it = loaded_models->loading.find(model_id);
    pending = it->second;
    loaded_models->loading.erase(it);
    const size_t limit = std::max<uint64_t>(max_loaded_models, 1);
    while (models.size() > limit) {
      // The limit is at least 1, so an overfull list has a slot besides the new one and a victim
      // is always found. Leases are not consulted here: a busy model can lose its slot, while its
      // users keep the generator.
      size_t victim = least_recently_used(models, [&](const LoadedModel& m) { return m.use != use; });
      evicted.push_back(take_slot(models, victim));
    }
    resident = models.size();
  }
  // Settled before the evicted slots are finished, so the waiters need not sit through that work.
  settle(*pending, std::nullopt, result.generator, use);
  for (LoadedModel& old : evicted) finalize_unload(old, UnloadReason::Evict, 0, model_id);
  // The slots' references go here, with no lock held, since releasing a model can be slow.
  evicted.clear();

  common::log(common::LogLevel::Info, kTarget, "slots: model loaded",
              {{"model_id", model_id},
               {"effective_max_ctx", std::to_string(effective_max_ctx)},
               {"resident", std::to_string(resident)}});
  // Another request may have used the slot by now and armed it with a higher generation; arm then
  // ignores this call.
  arm_or_reset_timer(model_id, policy, use, generation, timer, false);
  return result;
}

// Expects the write lock held and returns with it released. The index and the slot reference are
// good only until the unlock, so everything needed later is copied first.
EnsuredModel AppState::use_slot(std::unique_lock<std::shared_mutex>& lock, size_t index) const {
  LoadedModel& slot = loaded_models->models[index];
  slot.last_used = clock->now();
  slot.keep_alive_generation = next_keep_alive_generation();
  EnsuredModel found{slot.generator, false, DecodeLeaseGuard(slot.use)};
  const std::string id = slot.id;
  const KeepAlivePolicy policy = slot.keep_alive;
  auto use = slot.use;
  auto timer = slot.timer;
  const uint64_t generation = slot.keep_alive_generation;
  lock.unlock();
  arm_or_reset_timer(id, policy, std::move(use), generation, std::move(timer), true);
  return found;
}

Result<std::shared_ptr<engine::Generator>> AppState::load_generator(const ModelEntry& entry) const {
  auto attempt = [&]() -> Result<std::shared_ptr<engine::Generator>> {
    if (!factory) return common::fail(Error::other("the server has no generator factory"));
    try {
      return factory(entry.path, entry.id);
    } catch (const std::bad_alloc&) {
      // Must stand before the std::exception handler, which would also match. The Oom kind is what
      // lets the loop below evict and retry.
      return common::fail(Error::oom(OomPhase::LoadWeights, std::nullopt, std::nullopt, "allocation failed"));
    } catch (const std::exception& e) {
      return common::fail(Error::other(e.what()));
    }
  };
  auto loaded = attempt();
  // Memory may be held by models nobody is using: they go, least recently used first, and the
  // load is tried again. A model with a decode lease is never evicted for this.
  while (!loaded.ok() && loaded.error().kind() == Error::Kind::Oom && evict_idle_model(entry.id)) {
    common::log(common::LogLevel::Warn, kTarget, "slots: out of memory while loading; evicted an idle model, retrying",
                {{"model_id", entry.id}, {"error", loaded.error().display()}});
    loaded = attempt();
  }
  return loaded;
}

bool AppState::evict_idle_model(const std::string& requested) const {
  LoadedModel slot;
  {
    std::unique_lock lock(loaded_models->lock);
    auto& models = loaded_models->models;
    size_t victim = least_recently_used(
        models, [](const LoadedModel& m) { return m.use->in_flight.load(std::memory_order_acquire) == 0; });
    if (victim == slots::npos) return false;
    slot = take_slot(models, victim);
  }
  finalize_unload(slot, UnloadReason::Evict, 0, requested);
  // The local slot is destroyed on return, so its reference to the generator is gone before the
  // caller tries the load again.
  return true;
}

std::optional<DecodeLeaseGuard> AppState::decode_lease_guard(std::string_view model_id) const {
  // Taken under the lock, so that a timer deciding under the write lock sees it.
  std::shared_lock lock(loaded_models->lock);
  size_t i = find_slot(loaded_models->models, model_id);
  if (i == slots::npos) return std::nullopt;
  return DecodeLeaseGuard(loaded_models->models[i].use);
}

uint64_t AppState::effective_max_ctx_for(std::string_view model_id) const {
  std::shared_lock lock(loaded_models->lock);
  size_t i = find_slot(loaded_models->models, model_id);
  // An absent model gives the largest value, so taking the minimum with another bound leaves that
  // bound unchanged.
  return i == slots::npos ? std::numeric_limits<uint64_t>::max() : loaded_models->models[i].effective_max_ctx;
}

bool AppState::set_keep_alive(std::string_view model_id, KeepAlivePolicy policy) const {
  std::shared_ptr<SlotUse> use;
  std::shared_ptr<KeepAliveTimer> timer;
  uint64_t generation = 0;
  {
    std::unique_lock lock(loaded_models->lock);
    size_t i = find_slot(loaded_models->models, model_id);
    if (i == slots::npos) return false;
    LoadedModel& slot = loaded_models->models[i];
    slot.keep_alive = policy;
    // The new generation makes a timer armed under the old policy give up if it still fires. The
    // last use stays as it was, so the eviction order does not change.
    slot.keep_alive_generation = next_keep_alive_generation();
    use = slot.use;
    timer = slot.timer;
    generation = slot.keep_alive_generation;
  }
  arm_or_reset_timer(std::string(model_id), policy, std::move(use), generation, std::move(timer), true);
  return true;
}

}  // namespace tessel::server
