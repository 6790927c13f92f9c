/*
 * Runs replay_stream and open_token_stream against a scripted generator and checks what a reader
 * sees when runs fail, diverge, stall or are abandoned. A test lists its runs as Script values,
 * SequenceGenerator plays one per generate() call and records the request it got, and drain()
 * reads the resulting stream into ids and an error. The number of recorded calls then tells how
 * many runs were started. In each replay test the plan is built from the request before the
 * request is moved into the stream.
 */
#include "tessel/server/retry/retry.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/log.h"

namespace tessel::server {
namespace {

using engine::GenerationItem;
using engine::GenerationRequest;
using engine::GenerationToken;

// One scripted run: tokens by id, then an error or the end of the stream.
struct Script {
  std::vector<uint32_t> ids;
  // A factory rather than a stored Error: generate() copies the Script and calls this when the run
  // is played.
  std::function<Error()> error;  // empty: the run closes with a final token
};

Script tokens(std::vector<uint32_t> ids) { return Script{std::move(ids), {}}; }
// Only Mlx and Model keep their kind here; a different kind passed in comes out as Error::other.
Script failing(std::vector<uint32_t> ids, Error::Kind kind, std::string text) {
  return Script{std::move(ids), [kind, text] {
                  switch (kind) {
                    case Error::Kind::Mlx: return Error::mlx(text);
                    case Error::Kind::Model: return Error::model(text);
                    default: return Error::other(text);
                  }
                }};
}

// A generator whose n-th generate() plays the n-th run, noting what each request carried and
// how the GPU queue stood when it arrived.
class SequenceGenerator final : public engine::Generator {
 public:
  // queue and pending may be left null; a test passes them only when it wants to see the permit
  // state at the moment a run starts.
  explicit SequenceGenerator(std::vector<Script> runs, std::shared_ptr<async::Semaphore> queue = nullptr,
                             std::shared_ptr<std::atomic<uint64_t>> pending = nullptr)
      : runs_(runs.begin(), runs.end()), queue_(std::move(queue)), pending_(std::move(pending)) {}

  // Plays the whole run into a buffered channel before returning, so no producer thread is needed.
  // The method is const, which is why the script and the records are mutable.
  engine::TokenStream generate(GenerationRequest request) const override {
    std::lock_guard lock(mutex_);
    // Recorded before a run is picked, so a call beyond the end of the script is counted too.
    seen.push_back({request.max_tokens, request.admission.has_value(), request.constraint != nullptr,
                    queue_ ? queue_->available() : 0, pending_ ? pending_->load() : 0});
    // Once the script is used up, a call gets an empty run: just a final token with id 0.
    Script run = runs_.empty() ? tokens({}) : runs_.front();
    if (!runs_.empty()) runs_.pop_front();
    // A run sends its ids plus one closing item, so the channel has room for everything and
    // try_send never meets a full buffer: tokens({7, 8}) sends 3 items into room for 4.
    auto [tx, rx] = async::make_channel<GenerationItem>(run.ids.size() + 2);
    for (uint32_t id : run.ids) {
      GenerationToken token;
      token.text = "t" + std::to_string(id);
      token.token_id = id;
      (void)tx.try_send(GenerationItem(std::move(token)));
    }
    // A failing run ends with its error and has no final token.
    if (run.error) {
      (void)tx.try_send(GenerationItem(run.error()));
    } else {
      GenerationToken last;
      last.is_final = true;
      last.finish_reason = "stop";
      // The final token repeats the last id, so tokens({7, 8}) is read as 7, 8, 8. The expected id
      // lists in the tests rely on this.
      last.token_id = run.ids.empty() ? 0 : run.ids.back();
      (void)tx.try_send(GenerationItem(std::move(last)));
    }
    // rx is a structured binding, which a return statement does not move by itself, so the move is
    // spelled out.
    return std::move(rx);
  }
  std::optional<models::PromptCacheStats> cache_stats() const override { return std::nullopt; }
  uint64_t kv_cache_bytes() const override { return 0; }
  std::optional<models::arch::LoadPhases> load_phases() const override { return std::nullopt; }
  size_t effective_max_ctx() const override { return 4096; }

  struct Seen {
    uint32_t max_tokens;
    bool has_permit;
    bool has_constraint;
    // 0 means either that no permit was free or that the generator was given no queue.
    size_t queue_available;
    uint64_t pending;
  };
  // Filled under mutex_ but read by the tests without it, so read it only once the stream has been
  // drained or dropped.
  mutable std::vector<Seen> seen;

 private:
  mutable std::mutex mutex_;
  mutable std::deque<Script> runs_;
  std::shared_ptr<async::Semaphore> queue_;
  std::shared_ptr<std::atomic<uint64_t>> pending_;
};

// Fields not set here keep their defaults; tests that need a stop list, an ITL ring or an
// admission add it to the result.
GenerationRequest greedy_request(uint32_t max_tokens = 16) {
  GenerationRequest request;
  request.model_id = "m";
  request.prompt_ids = {1, 2, 3};
  request.max_tokens = max_tokens;
  return request;
}

struct Drained {
  std::vector<uint32_t> ids;  // token items, final included
  std::optional<Error> error;
  // Stays 0 as long as the error is the last item of the stream.
  size_t items_after_error = 0;
};

// Stops at the first receive that yields no value, which covers both a closed stream and ten
// seconds without an item, so a stuck stream shows up as a failed comparison instead of a hang.
Drained drain(ReplayStream& stream) {
  Drained out;
  while (true) {
    auto got = stream.receive(async::Wait::after(std::chrono::seconds(10)));
    if (got.status != async::ReceiveStatus::Value) break;
    // Counted before the item is looked at, so the first error itself does not count but a token
    // or a second error after it does.
    if (out.error) ++out.items_after_error;
    if (auto* token = std::get_if<GenerationToken>(&*got.value)) {
      out.ids.push_back(token->token_id);
    } else {
      out.error = std::get<Error>(std::move(*got.value));
    }
  }
  return out;
}

TEST(Replay, ReaderSeesOneStreamOrOneLastError) {
  struct Case {
    const char* name;
    std::vector<Script> runs;
    // Includes the repeated id of the final token when the stream completes; a stream that ends in
    // an error has no such repeat.
    std::vector<uint32_t> want_ids;
    std::optional<Error::Kind> want_error;
    std::string want_error_text;
    // The number of generate() calls, the first run included.
    size_t want_runs;
  };
  const auto mlx = Error::Kind::Mlx;
  const std::string metal = "metal command buffer failed";
  // In the divergence row the reader already has 1, 2, 3, 4 when the replay yields 9 in place of
  // 4: nothing of the replay is passed on, and the error is the one from the first run. In the
  // last row the second run fails after one of the three tokens to skip; the third must still skip
  // all three, so the reader gets only 4 and the final 4 as new items.
  const std::vector<Case> cases = {
      {"failure before the first token", {failing({}, mlx, metal), tokens({7, 8})}, {7, 8, 8}, std::nullopt, "", 2},
      {"failure after five tokens, replay reproduces them",
       {failing({1, 2, 3, 4, 5}, mlx, metal), tokens({1, 2, 3, 4, 5, 6, 7})},
       {1, 2, 3, 4, 5, 6, 7, 7},
       std::nullopt,
       "",
       2},
      {"three migratable failures exhaust the retries",
       {failing({1}, Error::Kind::Other, "a"), failing({1}, Error::Kind::Other, "b"), failing({1}, Error::Kind::Other, "c")},
       {1},
       Error::Kind::Other,
       "other: c",
       3},
      {"a fatal failure is not retried",
       {failing({1, 2}, Error::Kind::Model, "bad weights"), tokens({1, 2, 3})},
       {1, 2},
       Error::Kind::Model,
       "model: bad weights",
       1},
      {"divergence aborts with the failure that caused the replay",
       {failing({1, 2, 3, 4}, mlx, metal), tokens({1, 2, 3, 9, 5})},
       {1, 2, 3, 4},
       Error::Kind::Mlx,
       "mlx: metal command buffer failed",
       2},
      {"a replay that ends early aborts the same way",
       {failing({1, 2, 3}, mlx, metal), tokens({1})},
       {1, 2, 3},
       Error::Kind::Mlx,
       "mlx: metal command buffer failed",
       2},
      {"a failure while skipping starts another run with the same prefix",
       {failing({1, 2, 3}, mlx, metal), failing({1}, Error::Kind::Other, "again"), tokens({1, 2, 3, 4})},
       {1, 2, 3, 4, 4},
       std::nullopt,
       "",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto generator = std::make_shared<SequenceGenerator>(c.runs);
    auto request = greedy_request();
    // A statement of its own because the next line moves the request away; as arguments of one
    // call the two could be evaluated in either order.
    auto plan = RequestPlan::from_gen_req(request);
    auto stream = replay_stream(generator, std::move(request), std::move(plan));
    Drained got = drain(stream);
    EXPECT_EQ(got.ids, c.want_ids);
    // ASSERT rather than EXPECT, since the block below dereferences got.error.
    ASSERT_EQ(got.error.has_value(), c.want_error.has_value());
    if (c.want_error) {
      EXPECT_EQ(got.error->kind(), *c.want_error);
      EXPECT_EQ(got.error->display(), c.want_error_text);
      EXPECT_EQ(got.items_after_error, 0u);
    }
    EXPECT_EQ(generator->seen.size(), c.want_runs);
  }
}

// Two failures after five tokens use up two of the three attempts; the third run then departs from
// the delivered prefix 1, 2, 3, 4, 5 at its fourth token.
TEST(Replay, EventsNameAttemptsAndPositions) {
  // Created before the stream so that the events of the first attempt are captured as well.
  common::LogCapture capture;
  auto generator = std::make_shared<SequenceGenerator>(std::vector<Script>{
      failing({1, 2, 3, 4, 5}, Error::Kind::Mlx, "x"), failing({1, 2, 3, 4, 5}, Error::Kind::Mlx, "y"), tokens({1, 2, 3, 7})});
  auto request = greedy_request();
  auto plan = RequestPlan::from_gen_req(request);
  auto stream = replay_stream(generator, std::move(request), std::move(plan));
  (void)drain(stream);

  auto starts = capture.find("replay_stream starting attempt");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(*starts[1].field("attempt"), "2");
  EXPECT_EQ(*starts[1].field("max_attempts"), "3");
  // The five tokens the reader already has, which the second run must reproduce without passing
  // them on.
  EXPECT_EQ(*starts[1].field("skip_prefix"), "5");
  auto retrying = capture.find("replay_stream migratable error, retrying");
  ASSERT_EQ(retrying.size(), 2u);
  EXPECT_EQ(*retrying[0].field("attempts_remaining"), "2");
  EXPECT_EQ(*retrying[1].field("attempts_remaining"), "1");
  auto divergence = capture.find("replay prefix divergence; aborting retry");
  ASSERT_EQ(divergence.size(), 1u);
  // Positions count from 0: index 3 holds 4 in the delivered prefix and 7 in the third run.
  EXPECT_EQ(*divergence[0].field("position"), "3");
  EXPECT_EQ(*divergence[0].field("expected"), "4");
  EXPECT_EQ(*divergence[0].field("actual"), "7");
}

TEST(Replay, RebuiltRequestsCopyThePlanWithoutConstraintAndAtLeastOneToken) {
  auto generator = std::make_shared<SequenceGenerator>(std::vector<Script>{failing({}, Error::Kind::Other, "x"), tokens({1})});
  // A limit of 0 shows the difference between the runs: the first gets the request as it came, the
  // second a rebuilt one raised to 1.
  auto request = greedy_request(0);
  request.stop = {"END"};
  request.telemetry.itl_ring = std::make_shared<engine::ItlRing>();
  auto plan = RequestPlan::from_gen_req(request);
  // The plan is used again by replay_stream below, so rebuild() must leave it intact.
  auto rebuilt = plan.rebuild();
  EXPECT_EQ(rebuilt.stop, request.stop);
  EXPECT_EQ(rebuilt.prompt_ids, request.prompt_ids);
  EXPECT_EQ(rebuilt.telemetry.itl_ring, request.telemetry.itl_ring);  // shared, not copied
  auto stream = replay_stream(generator, std::move(request), std::move(plan));
  (void)drain(stream);
  ASSERT_EQ(generator->seen.size(), 2u);
  EXPECT_EQ(generator->seen[0].max_tokens, 0u);  // the caller's request, unchanged
  EXPECT_EQ(generator->seen[1].max_tokens, 1u);
  EXPECT_FALSE(generator->seen[1].has_constraint);
}

TEST(Replay, EveryRunHoldsTheRequestsGpuPermitUntilTheEnd) {
  auto queue = std::make_shared<async::Semaphore>(1);
  auto pending = std::make_shared<std::atomic<uint64_t>>(0);
  auto generator = std::make_shared<SequenceGenerator>(
      std::vector<Script>{failing({1, 2}, Error::Kind::Mlx, "x"), tokens({1, 2, 3})}, queue, pending);
  auto request = greedy_request();
  // Takes the only permit and raises pending to 1, so a free permit or a 0 seen during a run would
  // mean the admission was let go too early.
  auto admitted = engine::admit_request(*queue, pending, 0);
  ASSERT_TRUE(admitted.ok());
  request.admission.emplace(std::move(admitted->admission));
  auto plan = RequestPlan::from_gen_req(request);
  auto stream = replay_stream(generator, std::move(request), std::move(plan));
  Drained got = drain(stream);
  EXPECT_FALSE(got.error);
  ASSERT_EQ(generator->seen.size(), 2u);
  for (const auto& seen : generator->seen) {
    EXPECT_EQ(seen.queue_available, 0u);  // nobody else was let onto the GPU between the runs
    EXPECT_EQ(seen.pending, 1u);
  }
  // Checked right after the drain without waiting, so the permit must be back by the time the
  // reader sees the end of the stream.
  EXPECT_EQ(queue->available(), 1u);
  EXPECT_EQ(pending->load(), 0u);
}

// A reader that stops reading holds nobody back: once the relay has waited its allowance for
// room, the stream ends with the reason and the GPU permit is free for the next request.
TEST(Replay, AReaderThatStopsReadingLetsGoOfThePermit) {
  auto queue = std::make_shared<async::Semaphore>(1);
  auto pending = std::make_shared<std::atomic<uint64_t>>(0);
  // Twice what the channel holds, so with nobody reading the relay is certain to run out of room.
  std::vector<uint32_t> many(2 * kReplayChannelCapacity);
  for (uint32_t i = 0; i < many.size(); ++i) many[i] = i + 1;
  auto generator = std::make_shared<SequenceGenerator>(std::vector<Script>{tokens(many)}, queue, pending);
  auto request = greedy_request(static_cast<uint32_t>(many.size()));
  auto admitted = engine::admit_request(*queue, pending, 0);
  ASSERT_TRUE(admitted.ok());
  request.admission.emplace(std::move(admitted->admission));
  auto plan = RequestPlan::from_gen_req(request);
  common::LogCapture logs;
  auto stream = replay_stream(generator, std::move(request), std::move(plan));
  // At most ten seconds: this is synchronisation, not a speed check.
  for (int i = 0; i < 1000 && queue->available() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(queue->available(), 1u);
  EXPECT_EQ(pending->load(), 0u);
  EXPECT_EQ(logs.find("replay_stream: the reader stopped reading").size(), 1u);
  Drained got = drain(stream);
  // What was buffered before the relay gave up can still be read, and the error follows it
  // although the channel was full.
  EXPECT_EQ(got.ids.size(), kReplayChannelCapacity);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_NE(got.error->display().find("the client stopped reading its stream"), std::string::npos);
  EXPECT_EQ(generator->seen.size(), 1u) << "no second run for a reader that stopped";
}

TEST(Replay, DroppingTheStreamStopsTheTaskWithoutAnotherRun) {
  std::vector<uint32_t> many(2 * kReplayChannelCapacity);
  for (uint32_t i = 0; i < many.size(); ++i) many[i] = i + 1;
  // A second run is scripted so that an unwanted retry would have something to play and would show
  // up in seen.
  auto generator = std::make_shared<SequenceGenerator>(std::vector<Script>{tokens(many), tokens(many)});
  {
    auto request = greedy_request(static_cast<uint32_t>(many.size()));
    auto plan = RequestPlan::from_gen_req(request);
    auto stream = replay_stream(generator, std::move(request), std::move(plan));
    // Reading one item proves that the first run has started; without it the stream could be
    // dropped before generate() was called and the count below would be 0.
    auto first = stream.receive(async::Wait::after(std::chrono::seconds(10)));
    ASSERT_EQ(first.status, async::ReceiveStatus::Value);
    // The task now waits for room in the full channel; dropping the stream ends it.
  }
  EXPECT_EQ(generator->seen.size(), 1u);
}

// Failures that are not migratable go straight to the reader, as in the bad weights row of the
// table above.
TEST(Replay, OnlyMlxAndOtherFailuresAreMigratable) {
  EXPECT_TRUE(is_migratable(Error::mlx("x")));
  EXPECT_TRUE(is_migratable(Error::other("x")));
  EXPECT_FALSE(is_migratable(Error::oom(OomPhase::Generation, std::nullopt, std::nullopt, "x")));
  EXPECT_FALSE(is_migratable(Error::kv_ceiling_exceeded(10, 5)));
  EXPECT_FALSE(is_migratable(Error::model("x")));
}

TEST(Replay, WithoutAPlanTheGeneratorsOwnStreamIsRead) {
  // The error is of a migratable kind and a good run stands ready behind it, so one recorded call
  // shows that it is the missing plan that rules out a retry.
  auto generator = std::make_shared<SequenceGenerator>(std::vector<Script>{failing({1}, Error::Kind::Mlx, "x"), tokens({1})});
  auto stream = open_token_stream(generator, greedy_request(), std::nullopt);
  Drained got = drain(stream);
  EXPECT_EQ(got.ids, std::vector<uint32_t>{1});
  ASSERT_TRUE(got.error);
  EXPECT_EQ(generator->seen.size(), 1u);
}

}  // namespace
}  // namespace tessel::server
