/*
 * Exercises loading, shared waits, eviction, keep-alive timers and explicit unloading through a
 * SlotState whose clock moves only when a test advances it. Results are read from the loaded ids,
 * captured log lines and the factory's load counts. Timer callbacks run on another thread, so
 * tests poll for an expected unload and sleep briefly in real time where a model has to stay. The
 * load helper returns the lease with the model: a test that discards the result leaves the model
 * idle at once, and one that stores it keeps the model in use.
 */
#include <gtest/gtest.h>

#include <future>

#include "common/log.h"
#include "testkit/slot_state.h"

namespace tessel::server {
namespace {

using namespace std::chrono_literals;
using testkit::SlotState;

EnsuredModel load(const AppState& state, const std::string& id) {
  auto loaded = state.ensure_loaded(id);
  EXPECT_TRUE(loaded.ok()) << id << ": " << (loaded.ok() ? "" : loaded.error());
  // A failed load is recorded and an empty model returned, so the test runs on to its own checks.
  return loaded.ok() ? std::move(loaded).value() : EnsuredModel{};
}

std::string load_error(const AppState& state, const std::string& id) {
  auto loaded = state.ensure_loaded(id);
  EXPECT_FALSE(loaded.ok()) << id;
  return loaded.ok() ? std::string() : loaded.error();
}

// Whether the slot's keep-alive timer is armed and waiting.
bool timer_pending(const SlotState& s, const std::string& id) {
  std::shared_ptr<KeepAliveTimer> timer;
  {
    std::shared_lock lock(s.state.loaded_models->lock);
    for (const auto& slot : s.state.loaded_models->models)
      if (slot.id == id) timer = slot.timer;
  }
  // The list lock has been released before the timer's mutex is taken, so the two are not held
  // together. The shared pointer keeps the timer valid if the slot goes in between.
  if (!timer) return false;
  std::lock_guard guard(timer->mutex);
  return timer->handle.pending();
}

TEST(ModelSlots, MissLoadsAndHitReturnsTheSameModel) {
  SlotState s;
  s.factory.set_effective_max_ctx(2048);
  EXPECT_FALSE(s.state.decode_lease_guard("a"));
  EXPECT_EQ(s.state.effective_max_ctx_for("a"), std::numeric_limits<uint64_t>::max());

  common::LogCapture logs;
  auto first = load(s.state, "a");
  EXPECT_TRUE(first.loaded_now);
  EXPECT_TRUE(first.lease.held());
  auto loaded = logs.find("slots: model loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(*loaded[0].field("effective_max_ctx"), "2048");
  EXPECT_EQ(*loaded[0].field("resident"), "1");
  EXPECT_EQ(s.state.effective_max_ctx_for("a"), 2048u);

  auto loaded_at = s.state.loaded_models->models[0].loaded_at;
  s.advance(5s);
  auto second = load(s.state, "a");
  EXPECT_FALSE(second.loaded_now);
  // The same pointer and a load count of 1 together show that the hit did not reach the factory.
  EXPECT_EQ(second.generator, first.generator);
  EXPECT_EQ(s.factory.loads_of("a"), 1u);
  EXPECT_EQ(s.state.loaded_models->models[0].loaded_at, loaded_at);
  // A hit moves the last use by the 5 seconds advanced, while the load time above stays fixed.
  EXPECT_EQ(s.state.loaded_models->models[0].last_used, loaded_at + 5s);
  // Only the hit logs a reset; the first load logs keep_alive_armed instead, although the capture
  // covers both.
  EXPECT_EQ(logs.find("keep_alive_reset").size(), 1u);
  EXPECT_TRUE(s.state.decode_lease_guard("a"));

  // Ids are compared exactly, so a different case is a different and here unregistered model.
  EXPECT_EQ(load_error(s.state, "A"), "model 'A' not found in registry");
  EXPECT_EQ(s.loaded_ids(), std::vector<std::string>{"a"});
}

TEST(ModelSlots, EvictsTheLeastRecentlyUsedOnlyAfterTheNewModelLoaded) {
  SlotState s;
  s.state.max_loaded_models = 2;
  load(s.state, "a");
  s.advance(1s);
  load(s.state, "b");
  s.advance(1s);
  load(s.state, "a");  // b is now the least recently used
  s.advance(1s);

  common::LogCapture logs;
  // The last uses are now a at 2 s, b at 1 s and c at 3 s. Three slots exceed the limit of 2, so b
  // goes, and c moves from the back into its place.
  load(s.state, "c");
  EXPECT_EQ(s.loaded_ids(), (std::vector<std::string>{"a", "c"}));
  auto evicted = logs.find("model_unload_evict");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(*evicted[0].field("model_id"), "b");
  EXPECT_EQ(*evicted[0].field("requested"), "c");
  EXPECT_EQ(*evicted[0].field("reason"), "cooperative_evict");

  // A model that fails to load leaves the resident ones alone and no slot behind.
  s.factory.fail_loads("weights are missing");
  EXPECT_EQ(load_error(s.state, "b"), "failed to load model 'b': other: weights are missing");
  EXPECT_EQ(s.loaded_ids(), (std::vector<std::string>{"a", "c"}));
  // An entry left here would make the next request for b wait for a load that nobody is running.
  EXPECT_TRUE(s.state.loaded_models->loading.empty());
  // An unknown id evicts nothing either.
  EXPECT_EQ(load_error(s.state, "x"), "model 'x' not found in registry");
  EXPECT_EQ(s.loaded_ids(), (std::vector<std::string>{"a", "c"}));
  s.factory.succeed_loads();
  // The earlier failure is not remembered: the same id loads normally once the factory works.
  EXPECT_TRUE(load(s.state, "b").loaded_now);
}

TEST(ModelSlots, EqualLastUseEvictsTheFrontAndALimitOfZeroActsAsOne) {
  SlotState s;
  s.state.max_loaded_models = 2;
  load(s.state, "a");
  load(s.state, "b");  // same instant on the manual clock
  // All three last uses are equal and c is excluded as the new slot, so the scan stays with a at
  // index 0.
  load(s.state, "c");
  EXPECT_EQ(s.loaded_ids(), (std::vector<std::string>{"c", "b"}));  // c took a's place

  SlotState zero;
  // The limit is raised to 1, so a is kept after its own load and goes only when b arrives.
  zero.state.max_loaded_models = 0;
  EXPECT_TRUE(load(zero.state, "a").loaded_now);
  load(zero.state, "b");
  EXPECT_EQ(zero.loaded_ids(), std::vector<std::string>{"b"});
}

TEST(ModelSlots, OutOfMemoryEvictsIdleModelsFirstButNeverOneInUse) {
  SlotState s;
  s.state.max_loaded_models = 3;
  auto inner = s.factory.factory();
  // Shared with the factory lambda, so the test can set how many of the coming loads fail after
  // the factory is installed.
  auto oom_left = std::make_shared<int>(0);
  s.state.factory = [inner, oom_left](const std::filesystem::path& folder, const std::string& id)
      -> Result<std::shared_ptr<engine::Generator>> {
    if (*oom_left > 0) {
      --*oom_left;
      return common::fail(Error::oom(OomPhase::LoadWeights, 1 << 30, std::nullopt, "out of memory"));
    }
    return inner(folder, id);
  };
  load(s.state, "a");
  s.advance(1s);
  auto busy = load(s.state, "b");  // keeps its lease
  s.advance(1s);

  *oom_left = 1;
  common::LogCapture logs;
  // The first attempt uses up the one failure, a is evicted because its lease was dropped at once,
  // and the second attempt succeeds. The limit of 3 would not have evicted anything, since b and c
  // with a make just three.
  EXPECT_TRUE(load(s.state, "c").loaded_now);
  EXPECT_EQ(s.loaded_ids(), (std::vector<std::string>{"b", "c"}));  // a was idle and went first
  ASSERT_EQ(logs.find("model_unload_evict").size(), 1u);
  EXPECT_EQ(*logs.find("model_unload_evict")[0].field("model_id"), "a");

  // Still out of memory with only models in use left: the load fails, they stay.
  auto also_busy = s.state.ensure_loaded("c");
  *oom_left = 5;
  // Both b and c hold leases, so no victim is found after the first attempt: the error is returned
  // and the counter falls only from 5 to 4.
  std::string error = load_error(s.state, "a");
  // Finding the text at position 0 checks the prefix only, leaving the rest of the message open.
  EXPECT_EQ(error.rfind("failed to load model 'a': oom during", 0), 0u) << error;
  EXPECT_EQ(s.loaded_ids(), (std::vector<std::string>{"b", "c"}));
}

TEST(ModelSlots, ConcurrentLoadsOfOneModelShareOneLoad) {
  SlotState s;
  // Keeps the first load inside the factory, so that the other calls arrive while it is still
  // pending.
  s.factory.hold_loads();
  std::vector<std::future<common::Result<EnsuredModel, std::string>>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return s.state.ensure_loaded("a"); }));
  ASSERT_TRUE(s.factory.wait_for_held_loads(1));
  // One of the four calls loads and three must be waiting before the release. A call arriving
  // later would find the resident slot and never take the waiting path.
  ASSERT_TRUE(SlotState::eventually([&] { return s.waiting_for("a") == 3; }));
  s.factory.release_loads();
  int loaded_now = 0;
  std::shared_ptr<engine::Generator> generator;
  for (auto& call : calls) {
    auto result = call.get();
    ASSERT_TRUE(result.ok()) << result.error();
    // Adds 1 for the call that loaded and 0 for a waiter, so the sum has to be 1.
    loaded_now += result->loaded_now;
    if (!generator) generator = result->generator;
    EXPECT_EQ(result->generator, generator);
  }
  EXPECT_EQ(loaded_now, 1);
  EXPECT_EQ(s.factory.loads_of("a"), 1u);
  EXPECT_EQ(s.loaded_ids(), std::vector<std::string>{"a"});

  // A failed load fails every request that waited for it, once, and leaves nothing behind.
  s.factory.fail_loads("corrupt shard");
  s.factory.hold_loads();
  calls.clear();
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return s.state.ensure_loaded("b"); }));
  ASSERT_TRUE(s.factory.wait_for_held_loads(1));
  // With three calls, one is the loader and two are waiters.
  ASSERT_TRUE(SlotState::eventually([&] { return s.waiting_for("b") == 2; }));
  s.factory.release_loads();
  for (auto& call : calls) {
    auto result = call.get();
    ASSERT_FALSE(result.ok());
    // Waiters get the loader's full message, prefix included, because the finished error text is
    // what gets settled.
    EXPECT_EQ(result.error(), "failed to load model 'b': other: corrupt shard");
  }
  EXPECT_EQ(s.factory.loads_of("b"), 1u);
  EXPECT_EQ(s.loaded_ids(), std::vector<std::string>{"a"});
  EXPECT_TRUE(s.state.loaded_models->loading.empty());
}

TEST(ModelSlots, AProbeRefusalLoadsNothing) {
  SlotState s;
  s.state.smoke_probe = [](const std::string& id, const std::filesystem::path&) -> common::Result<void, std::string> {
    if (id == "b") return common::fail("smoke probe failed for 'b': broken_nan at step 2");
    return {};
  };
  load(s.state, "a");
  EXPECT_EQ(load_error(s.state, "b"), "smoke probe failed for 'b': broken_nan at step 2");
  // The probe runs before the factory is called, so a refusal leaves the load count at zero.
  EXPECT_EQ(s.factory.loads_of("b"), 0u);
  EXPECT_EQ(s.loaded_ids(), std::vector<std::string>{"a"});
}

TEST(KeepAlive, IdleModelIsUnloadedAfterItsTimeAndAHitRestartsIt) {
  SlotState s;
  s.state.keep_alive = KeepAlivePolicy::idle(30);
  {
    std::lock_guard guard(s.state.session_cache->mutex);
    s.state.session_cache->cache.touch({"a", "session"});
    // No model b is loaded in this test; its session is there to show that unloading a removes
    // entries by model id and does not empty the cache.
    s.state.session_cache->cache.touch({"b", "session"});
  }
  common::LogCapture logs;
  load(s.state, "a");
  ASSERT_EQ(logs.find("keep_alive_armed").size(), 1u);
  EXPECT_EQ(*logs.find("keep_alive_armed")[0].field("ttl_secs"), "30");
  s.advance(20s);
  load(s.state, "a");  // counts from here
  s.advance(20s);
  // Gives the timer thread real time to act if it wrongly kept the first deadline of 30 s; the
  // clock now stands at 40 s.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(s.loaded("a"));
  // The hit at 20 s moved the deadline to 50 s, and this step takes the clock from 40 s to 51 s.
  s.advance(11s);
  ASSERT_TRUE(SlotState::eventually([&] { return !s.loaded("a"); }));
  ASSERT_TRUE(SlotState::eventually([&] { return !logs.find("model_unload_idle").empty(); }));
  EXPECT_EQ(*logs.find("model_unload_idle")[0].field("idle_secs"), "30");
  // The freed memory goes back to the system, and the log says how much is resident.
  ASSERT_TRUE(SlotState::eventually([&] { return !logs.find("slots: memory returned after unload").empty(); }));
  std::lock_guard guard(s.state.session_cache->mutex);
  // The sessions are removed before the idle-unload line awaited above is logged, so the count is
  // settled by now.
  EXPECT_EQ(s.state.session_cache->cache.size(), 1u);  // a's session went, b's stayed
}

TEST(KeepAlive, ADecodeInFlightDefersTheUnloadWhateverUseCameAfterIt) {
  SlotState s;
  s.state.keep_alive = KeepAlivePolicy::idle(10);
  auto generating = load(s.state, "a");  // holds its lease while it generates
  s.advance(5s);
  load(s.state, "a");  // a later request that is done at once
  // The later hit and this override each give the slot a new generation, yet all share one lease
  // count, so the first request's lease still protects the model.
  ASSERT_TRUE(s.state.set_keep_alive("a", KeepAlivePolicy::idle(10)));  // and an override

  common::LogCapture logs;
  // The override at 5 s set the deadline to 15 s, and the clock reaches 16 s here. The timer
  // fires, finds one lease and defers.
  s.advance(11s);
  ASSERT_TRUE(SlotState::eventually([&] { return !logs.find("keep_alive: decode in flight").empty(); }));
  EXPECT_TRUE(s.loaded("a"));
  // The deferral re-arms after its log line: moving the clock before that would put the new
  // deadline past the test's last step.
  ASSERT_TRUE(SlotState::eventually([&] { return timer_pending(s, "a"); }));

  generating.lease.reset();
  // The deferral at 16 s armed another 10 s, so the deadline is 26 s and this step reaches 27 s.
  // With the lease returned, the unload goes through.
  s.advance(11s);
  EXPECT_TRUE(SlotState::eventually([&] { return !s.loaded("a"); }));
}

TEST(KeepAlive, ATimerThatWokeBeforeAUseGivesUp) {
  SlotState s;
  s.state.keep_alive = KeepAlivePolicy::idle(10);
  load(s.state, "a");
  common::LogCapture logs;
  {
    // The timer wakes while the list is locked by a request that then uses the model.
    std::unique_lock lock(s.state.loaded_models->lock);
    LoadedModel& slot = s.state.loaded_models->models[0];
    s.advance(11s);
    // Once the handle is no longer pending, the callback has started and cannot get past the list
    // lock held here, so the change below comes before its decision.
    ASSERT_TRUE(SlotState::eventually([&] {
      std::lock_guard guard(slot.timer->mutex);
      return !slot.timer->handle.pending();
    }));
    // Stands in for the new generation a real use would give. Any nonzero step would do, because
    // the callback tests for inequality.
    slot.keep_alive_generation += 1000;
  }
  // The callback could continue only when the scope above released the lock; it then finds the
  // changed generation and leaves the slot alone.
  ASSERT_TRUE(SlotState::eventually([&] { return !logs.find("keep_alive: stale TTL fire").empty(); }));
  EXPECT_TRUE(s.loaded("a"));
}

TEST(KeepAlive, AnArmForAnEarlierUseNeverReplacesALaterOne) {
  // A deferring timer re-arms for the use it was armed for; when a new use has armed the slot
  // meanwhile, that late arm must not replace the new timer (which would then never unload).
  SlotState s;
  s.state.keep_alive = KeepAlivePolicy::idle(10);
  load(s.state, "a");
  LoadedModel earlier;
  {
    std::shared_lock lock(s.state.loaded_models->lock);
    // The copy keeps the first load's generation, while its timer and use are the same shared
    // objects the slot goes on using.
    earlier = s.state.loaded_models->models[0];
  }
  load(s.state, "a");
  // This generation is lower than the one the second load armed, so arm returns before cancelling
  // anything. Had it replaced the timer, the callback would have found a newer generation in the
  // slot and unloaded nothing.
  s.state.arm_or_reset_timer("a", earlier.keep_alive, earlier.use, earlier.keep_alive_generation, earlier.timer, true);
  s.advance(11s);
  EXPECT_TRUE(SlotState::eventually([&] { return !s.loaded("a"); }));
}

TEST(KeepAlive, PinNeverArmsAndUnloadAfterGoesOnceIdle) {
  SlotState pinned;
  pinned.state.keep_alive = KeepAlivePolicy::pin();
  common::LogCapture logs;
  load(pinned.state, "a");
  load(pinned.state, "a");
  auto pins = logs.find("keep_alive_armed: pin (no unload timer)");
  // Under a pin, the first load and the hit both log this line, since that branch returns before
  // the armed and reset messages are told apart.
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(*pins[0].field("policy"), "pin");
  // A year on the manual clock would bring any timer due, so the model staying shows that none was
  // scheduled.
  pinned.advance(24h * 365);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(pinned.loaded("a"));

  SlotState once;
  once.state.keep_alive = KeepAlivePolicy::unload_after();
  auto use = load(once.state, "a");
  once.advance(5ms);
  ASSERT_TRUE(SlotState::eventually([&] {
    // Waiting for the log line alone is not enough: the timer is armed again after it, and an
    // early clock step would miss the new deadline. The pinned state shares this capture but has
    // no timer that could write the line.
    return !logs.find("keep_alive: decode in flight").empty() && timer_pending(once, "a");
  }));
  EXPECT_TRUE(once.loaded("a"));  // the lease holds it
  use.lease.reset();
  once.advance(5ms);
  ASSERT_TRUE(SlotState::eventually([&] { return !once.loaded("a"); }));
  // Loads the model anew after its unload and returns the lease at once, showing that the policy
  // applies to the new slot as well.
  load(once.state, "a").lease.reset();
  once.advance(2ms);
  EXPECT_TRUE(SlotState::eventually([&] { return !once.loaded("a"); }));
}

TEST(KeepAlive, WithoutATimerServiceModelsStay) {
  SlotState s;
  // Arming now receives a null timer service, logs that it was skipped and schedules nothing.
  s.state.timers.reset();
  s.state.keep_alive = KeepAlivePolicy::idle(1);
  common::LogCapture logs;
  load(s.state, "a");
  EXPECT_FALSE(logs.find("timer arm skipped").empty());
  s.advance(10s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(s.loaded("a"));
}

TEST(Unload, ExplicitUnloadRemovesTheModelAndItsSessions) {
  SlotState s;
  // Unloading a model that is not resident reports false and changes nothing.
  EXPECT_FALSE(s.state.unload_with_reason("a", UnloadReason::Explicit));
  auto kept = load(s.state, "a");
  {
    std::lock_guard guard(s.state.session_cache->mutex);
    s.state.session_cache->cache.touch({"a", "s"});
  }
  common::LogCapture logs;
  // An explicit unload does not look at leases, so it removes the slot although kept still holds
  // one.
  EXPECT_TRUE(s.state.unload_with_reason("a", UnloadReason::Explicit));
  EXPECT_FALSE(s.loaded("a"));
  ASSERT_EQ(logs.find("slots: unloading model").size(), 1u);
  EXPECT_EQ(*logs.find("slots: unloading model")[0].field("reason"), "explicit");
  // The freed memory goes back to the system, and the log says how much is resident.
  const auto returned = logs.find("slots: memory returned after unload");
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(*returned[0].field("model_id"), "a");
  // A failed memory reading is logged as a word, on which stoull would throw, so these two checks
  // also need both readings to have worked.
  EXPECT_GT(std::stoull(*returned[0].field("rss_before_mb")), 0u);
  EXPECT_GT(std::stoull(*returned[0].field("rss_after_mb")), 0u);
  EXPECT_EQ(s.state.session_cache->cache.size(), 0u);
  // The request that obtained the model keeps it until it is done.
  EXPECT_NE(kept.generator, nullptr);
  EXPECT_FALSE(s.state.decode_lease_guard("a"));
  // The old generator is still alive through kept, but with its slot gone the request has to load
  // the model again.
  EXPECT_TRUE(load(s.state, "a").loaded_now);
}

}  // namespace
}  // namespace tessel::server
