/*
 * Runs the real drainer thread against a database in a temporary folder. The Drainer fixture
 * starts it in Full mode with a manual clock, so batch windows end when a test moves that clock,
 * while short real sleeps give the thread time to act. Tests emit through the handle, follow
 * progress in the captured log and count the stored rows over a separate connection. Both ways of
 * ending the task are covered: closing the channel and destroying the task.
 */
#include "tessel/server/metrics_drainer/drainer_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/log.h"
#include "tessel/core/warning_window.h"
#include "tessel/metrics/schema.h"
#include "testkit/temp_dir.h"

namespace tessel::server {
namespace {

using namespace std::chrono_literals;

// The id, cache type and timestamp make a valid record, and QueueWaitMs yields one entry, so
// observation counts equal event counts.
MetricEvent event(uint64_t value) {
  MetricEvent e;
  e.model_id = "mlx-community__Qwen3-8B-4bit";
  e.kv_quant = "none";
  e.ts_utc = "2026-03-07T09:05:03Z";
  e.kind = MetricKind::QueueWaitMs;
  e.value = value;
  e.ctx_max = 4096;
  return e;
}

struct Drainer {
  testkit::TempDir dir{"tessel-drainer"};
  std::filesystem::path db = dir / "metrics" / "runs.db";
  async::ManualClock clock;
  common::LogCapture logs;
  // Declared last so that it is destroyed first: the thread is joined while the clock, log capture
  // and folder it uses still exist.
  SpawnedDrainer spawned;

  Drainer() {
    // flush_batch reports a successful write at Debug level, and flushes() reads those reports;
    // the level has to be set before the thread starts.
    common::set_min_log_level(common::LogLevel::Debug);
    spawned = spawn_drainer(db, std::make_shared<async::BlockingPool>(1), clock, metrics::MetricsMode::Full);
  }
  ~Drainer() { common::set_min_log_level(common::LogLevel::Info); }

  // The observation counts of the batches written so far.
  std::vector<std::string> flushes() const {
    std::vector<std::string> out;
    for (const auto& e : logs.find("metrics_drainer: flushed batch to SQLite")) out.push_back(*e.field("observations"));
    return out;
  }
  // Moves the drainer's clock a window at a time until `done` holds.
  bool advance_until(const std::function<bool()>& done) {
    // One step might come before the thread has taken the events or opened its next window, so the
    // clock is moved repeatedly, with a real pause each time.
    for (int i = 0; i < 2000 && !done(); ++i) {
      clock.advance(kDrainerBatchWindow);
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  size_t write_errors() const { return logs.find("metrics_drainer: SQLite write error").size(); }
  bool wait_for_flushes(size_t count) const {
    // Leaves the clock alone, so a batch that waits for its window does not satisfy this.
    for (int i = 0; i < 2000 && flushes().size() < count; ++i) std::this_thread::sleep_for(1ms);
    return flushes().size() >= count;
  }
  int64_t rows() const {
    auto conn = std::move(metrics::schema::open(db).value());
    auto stmt = std::move(conn.prepare("SELECT COUNT(*) FROM observations WHERE metric = 'queue_wait_ms'").value());
    EXPECT_TRUE(stmt.step().value());
    return stmt.int64(0);
  }
};

TEST(DrainerTask, WritesAFullBatchAtOnceAndAPartialOneWhenItsWindowEnds) {
  Drainer d;
  // Gives the thread time to open a window before the clock jumps; the second sleep lets it finish
  // the idle rounds.
  std::this_thread::sleep_for(20ms);
  d.clock.advance(350ms);  // idle windows come and go
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(std::filesystem::exists(d.db.parent_path())) << "an idle channel opens no database";

  // The clock is not moved here, so it is the full batch that sets off the write.
  for (uint64_t i = 0; i < 32; ++i) d.spawned.handle.try_emit(event(i));
  ASSERT_TRUE(d.wait_for_flushes(1)) << "32 events are written without waiting for the window";
  EXPECT_EQ(d.flushes(), std::vector<std::string>{"32"});

  for (uint64_t i = 0; i < 5; ++i) d.spawned.handle.try_emit(event(i));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(d.flushes().size(), 1u) << "the window has not ended on the drainer's clock";
  ASSERT_TRUE(d.advance_until([&] { return d.flushes().size() == 2; }));
  EXPECT_EQ(d.flushes()[1], "5");
  EXPECT_EQ(d.rows(), 37);
}

// The last handle going away closes the channel: the batch still held is written before the
// task says it is leaving.
TEST(DrainerTask, WritesWhatItHoldsWhenTheLastHandleGoes) {
  Drainer d;
  {
    DrainerHandle copy = d.spawned.handle;
    for (uint64_t i = 0; i < 3; ++i) copy.try_emit(event(i));
  }
  // The copy is gone, but the fixture's own handle still holds a sender; replacing it closes the
  // channel.
  d.spawned.handle = DrainerHandle();
  // join() does not cancel, so its return shows that closing the channel is enough to end the
  // task.
  d.spawned.task->join();
  EXPECT_EQ(d.rows(), 3);
  const auto events = d.logs.events();
  auto index_of = [&](std::string_view message) {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].message == message) return static_cast<int>(i);
    // An absent message gives -1, so a missing flush fails the first comparison and a missing exit
    // the second.
    return -1;
  };
  EXPECT_LT(index_of("metrics_drainer: task started"), index_of("metrics_drainer: flushed batch to SQLite"));
  EXPECT_LT(index_of("metrics_drainer: flushed batch to SQLite"), index_of("metrics_drainer: channel closed, task exiting"));
}

TEST(DrainerTask, DroppingTheTaskWritesWhatIsQueuedAndAFailedWriteStopsNothing) {
  {
    Drainer d;
    // 40 events are one full batch of 32 and 8 more. The clock stands still, so those 8 reach the
    // database through the final drain.
    for (uint64_t i = 0; i < 40; ++i) d.spawned.handle.try_emit(event(i));
    d.spawned.task.reset();  // stops and joins
    EXPECT_EQ(d.rows(), 40);
  }
  // The window is shared by the whole process; a warning already said there could hold back the
  // one this test waits for.
  warning_window::process_window().clear();
  Drainer d;
  std::filesystem::create_directories(d.db);  // a folder where the database should be
  d.spawned.handle.try_emit(event(1));
  EXPECT_TRUE(d.advance_until([&] { return d.write_errors() == 1; }));
  // The folder is empty, so remove() succeeds and frees the path for a real database file.
  std::filesystem::remove(d.db);
  d.spawned.handle.try_emit(event(2));
  EXPECT_TRUE(d.advance_until([&] { return d.flushes().size() == 1; })) << "the task goes on";
  // The first event went with its failed batch, which is not tried again; the one row is the
  // second event.
  EXPECT_EQ(d.rows(), 1);
}

// A lasting cause (a full disk under the home folder) fails every batch alike: it is said once,
// not once per batch, and the batches keep coming.
TEST(DrainerTask, AWriteErrorThatLastsIsSaidOnce) {
  warning_window::process_window().clear();
  Drainer d;
  std::filesystem::create_directories(d.db.parent_path());
  // On Linux, writes to /dev/full fail with "no space left on device", which imitates a full disk.
  std::filesystem::create_symlink("/dev/full", d.db);
  // Five batches of 32 make 160 events, below the channel's 256, so none is dropped however slowly
  // the thread reads.
  for (uint64_t i = 0; i < 5 * kDrainerBatchCapacity; ++i) d.spawned.handle.try_emit(event(i));
  EXPECT_EQ(d.spawned.handle.dropped(), 0u);
  d.spawned.handle = DrainerHandle();
  d.spawned.task->join();  // five full batches, each written and failed
  EXPECT_FALSE(d.logs.find("metrics_drainer: channel closed, task exiting").empty());
  const auto errors = d.logs.find("metrics_drainer: SQLite write error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].field("error")->find("full"), std::string::npos) << *errors[0].field("error");
  warning_window::process_window().clear();
}

TEST(DrainerTask, OtherMetricsModesStartNoTask) {
  for (auto mode : {metrics::MetricsMode::Events, metrics::MetricsMode::Off}) {
    common::LogCapture logs;
    testkit::TempDir dir("tessel-drainer");
    // The null pool does not matter here, because the mode is checked before a pool is made.
    auto spawned = spawn_drainer(dir / "runs.db", nullptr, async::system_clock(), mode);
    EXPECT_FALSE(spawned.task);
    EXPECT_FALSE(spawned.handle.has_drainer());
    spawned.handle.try_emit(event(1));
    // Without a sender try_emit returns before it reaches the counter.
    EXPECT_EQ(spawned.handle.dropped(), 0u);
    EXPECT_EQ(logs.find("metrics_drainer: observations disabled, task not spawned").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "runs.db"));
  }
}

}  // namespace
}  // namespace tessel::server
