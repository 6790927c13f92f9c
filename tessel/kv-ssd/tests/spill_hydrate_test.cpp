// The spill thread and the hydrator over a test home: blocks written in the background,
// recorded, kept within budget, and read back as the longest stored prefix of a prompt.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "block_test_util.h"
#include "common/log.h"
#include "common/sqlite.h"
#include "tessel/core/paths.h"
#include "tessel/kv-ssd/hooks.h"
#include "tessel/kv-ssd/hydrate.h"
#include "tessel/kv-ssd/spill.h"
#include "tessel/metrics/events.h"
#include "tessel/models/prefix_index/block_hashes.h"
#include "test_home.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace blocktest;
using QK = kq::KvQuant::Kind;
using tessel::kv_ssd::SpillJob;
using tessel::kv_ssd::SpillOptions;
using tessel::kv_ssd::SsdHydrator;
using tessel::kv_ssd::SsdKvIndex;
using tessel::kv_ssd::SsdSpiller;

// Before any test runs: the spill threads resolve the home too.
[[maybe_unused]] const fs::path& kHome = test_home();

// test_home() runs first and its result is dropped: the call is there for its effect, so that the
// path is resolved with the test home in place.
fs::path ns_dir(const std::string& ns) {
  (void)test_home();
  return tessel::paths::kv_cache_dir(ns);
}

// Builds a job with a single cache. The low 32 bits of the hash plus one go to prefilled, so hash
// 5 passes 6 and jobs with different small hashes pass different numbers.
SpillJob job_of(const std::string& ns, uint64_t hash, int32_t tokens, const kq::KvQuant& quant = kq::KvQuant(QK::None)) {
  SpillJob job;
  job.model_id = ns;
  job.caches.push_back(prefilled(quant, tokens, Device::Cpu, static_cast<uint32_t>(hash) + 1));
  job.kv_quant = quant;
  job.hash = hash;
  // The same key the tests pass to SsdSpiller::spawn, and the default key of store_prefixes.
  job.layout_key = 7;
  return job;
}

// The index's rows; 0 while the spill thread holds the file (the callers wait for a count).
size_t rows_of(const std::string& ns) {
  // Goes through SsdKvIndex first and counts on a second, plain connection. That one is read-only,
  // so it cannot create a missing database; a failure at any step also gives 0, which a caller
  // waiting for a positive count takes as "not yet".
  auto index = SsdKvIndex::open(ns);
  if (!index.ok()) return 0;
  auto conn = common::sqlite::Connection::open((ns_dir(ns) / "index.db").string(), SQLITE_OPEN_READONLY);
  if (!conn.ok()) return 0;
  auto s = conn.value().prepare("SELECT COUNT(*) FROM kv_blocks");
  if (!s.ok()) return 0;
  auto stepped = s.value().step();
  // COUNT(*) yields one row even for an empty table, so a step without a row is treated like a
  // failed one.
  if (!stepped.ok() || !stepped.value()) return 0;
  return static_cast<size_t>(s.value().int64(0));
}

// Waits (at most a minute: this is synchronisation, not a speed check) for the condition.
template <class F>
bool eventually(F done) {
  // 6000 rounds of 10 ms make the minute; time spent inside the condition comes on top.
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return done();
}

// Hash 0 is held inside the writer, 16 more jobs fill the queue behind it, and the next one finds
// no slot. That leaves 1 + 16 = 17 rows once the writer is let go.
TEST(SsdSpiller, QueuesSixteenDropsTheRestAndWritesWhatIsQueued) {
  const std::string ns = "spill-full";
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  SpillOptions options;
  // Runs on the spill thread. Hash 0 alone stops here; the other jobs return before touching the
  // mutex, so they pass straight through after the release. The lambda refers to locals of the
  // test, which the wait for 17 rows keeps alive until the jobs are through.
  options.before_write = [&](const SpillJob& job) {
    if (job.hash != 0) return;
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  common::LogCapture log;
  {
    SsdSpiller spiller = SsdSpiller::spawn(ns, 7, Device::Cpu, options);
    spiller.try_spill(job_of(ns, 0, 8));
    {
      // Until the writer has taken hash 0 off the queue, that job would fill one of the sixteen
      // slots, and the loop below could overflow one job early.
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return entered; });
    }
    for (uint64_t h = 1; h <= 16; ++h) spiller.try_spill(job_of(ns, h, 8));
    EXPECT_FALSE(log.contains(common::LogLevel::Warn, "channel full"));
    spiller.try_spill(job_of(ns, 99, 8));
    EXPECT_TRUE(log.contains(common::LogLevel::Warn, "kv-spill: channel full, dropping spill job (disk can't keep up)"));
    // Declared after the spiller, so it is destroyed first: the mutex is free again before the
    // spiller's destructor starts. Were it still held then, the writer could not wake from its
    // wait to go on with the queue.
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }  // dropped: the queued jobs are still written
  ASSERT_TRUE(eventually([&] { return rows_of(ns) == 17; }));
  // File names are the hash as 16 hex digits: 16 becomes ...10, and the dropped 99 would be ...63.
  EXPECT_TRUE(fs::exists(ns_dir(ns) / "0000000000000000.kvb"));
  EXPECT_TRUE(fs::exists(ns_dir(ns) / "0000000000000010.kvb"));
  EXPECT_FALSE(fs::exists(ns_dir(ns) / "0000000000000063.kvb"));
}

TEST(SsdSpiller, TheSameHashTwiceKeepsOneRowWithTheSecondBlock) {
  const std::string ns = "spill-twice";
  {
    SsdSpiller spiller = SsdSpiller::spawn(ns, 7, Device::Cpu);
    spiller.try_spill(job_of(ns, 5, 8));
    spiller.try_spill(job_of(ns, 5, 24));
  }
  const fs::path file = ns_dir(ns) / "0000000000000005.kvb";
  // Polls for the second block: the row's size must agree with the file's, and the floor of 20000
  // bytes is there to tell the 24-token block from the 8-token one.
  ASSERT_TRUE(eventually([&] {
    auto index = SsdKvIndex::open(ns);
    // If the index cannot be opened, the other branch builds a successful result of the same type
    // with no row in it. The check below then fails quietly and the poll goes round again.
    auto row = index.ok() ? index.value().get("0000000000000005", 7) : decltype(index.value().get("", 0))(std::nullopt);
    // The order matters: the row is looked at only once it is known to exist, and file_size throws
    // for a missing file, so exists comes before it.
    return row.ok() && row.value() && fs::exists(file) && row.value()->byte_size == static_cast<int64_t>(fs::file_size(file)) &&
           file_bytes(file).size() > 20000;
  }));
  EXPECT_EQ(rows_of(ns), 1u);
}

// The flush at a stop waits for its blocks, and keeps a block already on disk for the hash
// instead of writing the same prefix again.
TEST(SsdSpiller, AStopsFlushIsWaitedForAndKeepsABlockAlreadyStored) {
  const std::string ns = "spill-at-stop";
  const fs::path file = ns_dir(ns) / "0000000000000005.kvb";
  SsdSpiller spiller = SsdSpiller::spawn(ns, 7, Device::Cpu);
  spiller.try_spill(job_of(ns, 5, 8));
  // The deadline is a point on the steady clock, not a duration. Without this wait the checks on
  // the file and on holds() would race with the spill thread.
  ASSERT_TRUE(spiller.wait_written(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  ASSERT_TRUE(fs::exists(file));
  EXPECT_TRUE(spiller.holds(5));
  EXPECT_FALSE(spiller.holds(6));
  const auto first = file_bytes(file);
  // The same hash with 24 tokens instead of 8, so a second write would change the bytes compared
  // below.
  SpillJob again = job_of(ns, 5, 24);
  // Set per job. Without it a repeated hash replaces the stored block, as the test before this one
  // shows.
  again.keep_stored = true;
  SpillJob other = job_of(ns, 6, 8);
  other.keep_stored = true;
  spiller.try_spill(std::move(again));
  spiller.try_spill(std::move(other));
  ASSERT_TRUE(spiller.wait_written(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  EXPECT_EQ(file_bytes(file), first);
  EXPECT_TRUE(fs::exists(ns_dir(ns) / "0000000000000006.kvb")) << "a hash not yet on disk is written";
  EXPECT_EQ(rows_of(ns), 2u);
}

TEST(SsdSpiller, AnIndexThatCannotOpenWritesNothing) {
  const std::string ns = "spill-no-index";
  fs::create_directories(ns_dir(ns) / "index.db");  // a folder where the database should be
  common::LogCapture log;
  {
    SsdSpiller spiller = SsdSpiller::spawn(ns, 7, Device::Cpu);
    spiller.try_spill(job_of(ns, 0x77, 8));
  }
  ASSERT_TRUE(eventually([&] { return log.contains(common::LogLevel::Warn, "kv-spill: index open failed, spill disabled"); }));
  // Counts the events that carry this namespace or this job's hash, because spill threads of other
  // tests may log too. The field pointers are tested before use, as an event need not have both. A
  // total of one means that the failed open was reported and the job added no message of its own.
  size_t ours = 0;
  for (const common::LogEvent& e : log.find("kv-spill:")) {
    const std::string* n = e.field("namespace");
    const std::string* h = e.field("hash");
    ours += (n && *n == ns) || (h && *h == "0000000000000077");
  }
  EXPECT_EQ(ours, 1u);
  EXPECT_FALSE(fs::exists(ns_dir(ns) / "0000000000000077.kvb"));
}

TEST(SsdSpiller, AnIndexLockedAtTheStartIsOpenedAgainAtTheNextJob) {
  const std::string ns = "spill-locked";
  // Held past the busy wait: the new file cannot even be read until this connection lets go.
  auto holder = std::move(common::sqlite::Connection::open((ns_dir(ns) / "index.db").string(),
                                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE))
                    .value();
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE").ok());
  common::LogCapture log;
  SsdSpiller spiller = SsdSpiller::spawn(ns, 7, Device::Cpu);
  // The lock is kept until the spiller has reported it, which proves that its first attempt to
  // open the index really met a locked file.
  ASSERT_TRUE(eventually([&] { return log.contains(common::LogLevel::Warn, "kv-spill: index busy"); }));
  ASSERT_TRUE(holder.exec("ROLLBACK").ok());
  // Replaces the old connection with an empty one, so this test no longer holds the database when
  // the job arrives.
  holder = common::sqlite::Connection();
  spiller.try_spill(job_of(ns, 0x78, 8));
  ASSERT_TRUE(eventually([&] { return rows_of(ns) == 1; }));
  EXPECT_TRUE(fs::exists(ns_dir(ns) / "0000000000000078.kvb"));
  // A locked index must not be handled like one that cannot be opened at all, where spilling stops
  // for good.
  EXPECT_FALSE(log.contains(common::LogLevel::Warn, "spill disabled"));
}

TEST(SsdSpiller, EventsHookAndBudget) {
  // Without a recorder no event is written; the hook always hears of the spill.
  static std::mutex hook_mutex;
  // Static, like its mutex, because the hook is not taken back at the end of the test: spills of
  // later tests still call it after this function has returned.
  static std::vector<std::pair<uint64_t, uint64_t>> heard;
  tessel::kv_ssd::spill_hook().set([](uint64_t dur_us, uint64_t bytes) {
    std::lock_guard lock(hook_mutex);
    heard.emplace_back(dur_us, bytes);
  });
  const std::string ns = "spill-events";
  const fs::path runs = test_home() / "metrics-test" / "runs.db";
  fs::create_directories(runs.parent_path());
  {
    SsdSpiller spiller = SsdSpiller::spawn(ns, 7, Device::Cpu);
    spiller.try_spill(job_of(ns, 1, 8));
  }
  // The first spill has to be recorded before a recorder is on offer; otherwise it could still
  // pick the recorder up and write an event of its own.
  ASSERT_TRUE(eventually([&] { return rows_of(ns) == 1; }));
  auto recorder = tessel::metrics::EventRecorder::open_at("run", tessel::metrics::MetricsMode::Full, runs);
  ASSERT_TRUE(recorder.ok());
  ASSERT_TRUE(tessel::metrics::EventRecorder::offer_shared(recorder.value()));
  {
    SsdSpiller spiller = SsdSpiller::spawn(ns, 7, Device::Cpu);
    spiller.try_spill(job_of(ns, 2, 8));
  }
  ASSERT_TRUE(eventually([&] { return rows_of(ns) == 2; }));
  // The row being visible does not prove that the hook has been called, so the count of calls is
  // waited for separately.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(hook_mutex);
    return heard.size() == 2;
  }));
  // The recorder writes on a thread of its own: the database, its table and the row come in time.
  ASSERT_TRUE(eventually([&] {
    auto probe = common::sqlite::Connection::open(runs.string(), SQLITE_OPEN_READONLY);
    if (!probe.ok()) return false;
    auto rows = probe.value().prepare("SELECT count(*) FROM events");
    if (!rows.ok()) return false;
    auto stepped = rows.value().step();
    return stepped.ok() && stepped.value() && rows.value().int64(0) > 0;
  }));
  auto conn = std::move(common::sqlite::Connection::open(runs.string(), SQLITE_OPEN_READONLY)).value();
  // The recorder's thread may still hold the file (its WAL switch, a checkpoint): wait rather than
  // fail on a busy database.
  ASSERT_TRUE(conn.exec("PRAGMA busy_timeout = 5000").ok());
  auto s = std::move(conn.prepare("SELECT model_path, stage, op, value_unit, notes FROM events")).value();
  ASSERT_TRUE(s.step().value());
  EXPECT_EQ(s.text(0), ns);
  EXPECT_EQ(s.text(1), "ssd_tier");
  EXPECT_EQ(s.text(2), "ssd_spill");
  EXPECT_EQ(s.text(3), "us");
  // The size of the file on disk is the expected byte count, both in the event's notes and in what
  // the hook heard.
  const std::string size = std::to_string(fs::file_size(ns_dir(ns) / "0000000000000002.kvb"));
  // rfind with position 0 tests for a prefix. The durations differ from run to run, so just their
  // keys are checked.
  EXPECT_EQ(s.text(4).rfind("{\"bytes\":" + size + ",\"dur_serialize_us\":", 0), 0u) << s.text(4);
  EXPECT_NE(s.text(4).find(",\"dur_write_us\":"), std::string::npos);
  EXPECT_NE(s.text(4).find(",\"dur_index_us\":"), std::string::npos);
  EXPECT_FALSE(s.step().value());  // the spill before the recorder wrote no event
  {
    // Entry 0 belongs to the spill made before the recorder; the two ran one after the other, so
    // entry 1 is hash 2.
    std::lock_guard lock(hook_mutex);
    EXPECT_EQ(heard[1].second, std::stoull(size));
  }

  // With a budget of two and a half blocks, the spill thread keeps the namespace within it.
  const std::string budget_ns = "spill-budget";
  const uint64_t block = std::stoull(size);
  {
    SpillOptions options;
    // Multiplied before it is divided, to keep the half: a block of 1000 bytes gives 2500, room
    // for two blocks but not for three.
    options.budget_bytes = block * 5 / 2;
    SsdSpiller spiller = SsdSpiller::spawn(budget_ns, 7, Device::Cpu, options);
    for (uint64_t h = 1; h <= 5; ++h) spiller.try_spill(job_of(budget_ns, h, 8));
  }
  auto block_files = [&] {
    size_t files = 0;
    // Counts by extension, which leaves out the index database and whatever else lies in the
    // folder.
    for (const auto& e : fs::directory_iterator(ns_dir(budget_ns))) files += e.path().extension() == ".kvb";
    return files;
  };
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(hook_mutex);
    // Seven calls are the two from above and the five of this spiller. Without that condition the
    // wait could end after the second job, when two rows and two files are there before anything
    // had to be evicted.
    return heard.size() == 7 && rows_of(budget_ns) == 2 && block_files() == 2;
  }));
  EXPECT_LE(std::move(SsdKvIndex::open(budget_ns)).value().total_bytes().value(), block * 5 / 2);
}

// A disk that has no room for a new block gives up the least recently used blocks until it
// fits; a write that fails for another reason evicts nothing.
TEST(SsdSpiller, AFullDiskMakesRoomByEvictingTheOldestBlock) {
  const std::string ns = "spill-full-disk";
  {
    SsdSpiller spiller = SsdSpiller::spawn(ns, 7, Device::Cpu);
    // Each row is waited for before the next job goes in, so the blocks are recorded in the order
    // 1, 2, 3, which the evictions below depend on.
    for (uint64_t h = 1; h <= 3; ++h) {
      spiller.try_spill(job_of(ns, h, 8));
      ASSERT_TRUE(eventually([&] { return rows_of(ns) == h; }));
    }
  }
  const auto block = [&](uint64_t h) { return ns_dir(ns) / (tessel::kv_ssd::hash_text(h) + ".kvb"); };
  struct Case {
    uint64_t hash;
    int error;           // what the first `failures` attempts report
    int failures;
    // The hashes left in the namespace after this case. The cases share one namespace, so each
    // starts from what the one before it left.
    std::vector<uint64_t> kept;
  };
  // Starting from 1, 2, 3: the first case evicts 1 and adds 4; the second fails twice, evicts 2
  // and 3 and adds 5; the third changes nothing and 6 is never stored.
  const Case cases[] = {
      {4, ENOSPC, 1, {2, 3, 4}},  // one block makes room
      {5, EDQUOT, 2, {4, 5}},     // two do
      {6, EIO, 1, {4, 5}},        // not a matter of space: the job is dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    // Shared and atomic because the callback runs on the spill thread and holds its own reference,
    // so the counter does not depend on this loop's locals.
    auto left = std::make_shared<std::atomic<int>>(c.failures);
    SpillOptions options;
    options.write_error = [left, err = c.error](const SpillJob&) -> std::optional<tessel::Error> {
      // fetch_sub returns the value before the subtraction: with two failures the attempts see 2,
      // 1 and 0, so the third is let through. Later attempts see negative values and pass as well.
      if (left->fetch_sub(1) <= 0) return std::nullopt;
      // The error code travels as the system's text for it at the end of the message, not as a
      // number.
      return tessel::Error::mlx("KV block serialize: write .tmp: " + std::error_code(err, std::generic_category()).message());
    };
    // A fresh capture for each case, so the evictions counted below are those of this case.
    common::LogCapture log;
    {
      SsdSpiller spiller = SsdSpiller::spawn(ns, 7, Device::Cpu, options);
      spiller.try_spill(job_of(ns, c.hash, 8));
    }
    // Here the rows and files are already in their final state before the job runs, so the warning
    // is what shows that the job has been dealt with.
    if (c.error == EIO) {
      ASSERT_TRUE(eventually([&] { return log.contains(common::LogLevel::Warn, "kv-spill: serialize failed, dropping job"); }));
    } else {
      // The row count alone is not enough: the first case has three rows before and after. The new
      // block's file shows that the write went through.
      ASSERT_TRUE(eventually([&] { return rows_of(ns) == c.kept.size() && fs::exists(block(c.hash)); }));
      EXPECT_EQ(log.find("kv-spill: disk full, evicted the least recently used block").size(),
                static_cast<size_t>(c.failures));
    }
    EXPECT_EQ(rows_of(ns), c.kept.size());
    // Goes through every hash used so far, so a block evicted in an earlier case must still be
    // gone.
    for (uint64_t h = 1; h <= c.hash; ++h) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), h) != c.kept.end();
      EXPECT_EQ(fs::exists(block(h)), kept) << h;
    }
  }
}

// A namespace with blocks of a 6-block prompt's prefixes of the given lengths (in blocks).
struct Stored {
  std::string ns;
  std::vector<uint32_t> prompt;
  // hashes[n - 1] stands for the first n blocks of the prompt together, not for block n alone.
  std::vector<uint64_t> hashes;
};

// Stores the prefixes through record_block, without a spill thread. Each length must be from 1 to
// 6, as it picks the entry n - 1 of the hashes: a length of 2 uses hashes[1] and a cache of 512
// tokens.
Stored store_prefixes(const std::string& ns, std::initializer_list<size_t> lengths, uint64_t layout_key = 7) {
  Stored s{ns, {}, {}};
  // Six blocks of 256 and a tail of 17 make 1553 tokens. The product wraps at 32 bits, which is
  // well defined for unsigned numbers, and gives the same scattered ids below 50000 on every run:
  // 0, 35761, 4226 and so on.
  for (uint32_t t = 0; t < 6 * 256 + 17; ++t) s.prompt.push_back((t * 2654435761u) % 50000);
  const kq::KvQuant quant(QK::None);
  // The seed depends on the cache type and the layout key but not on the namespace, so two
  // namespaces filled with the same arguments hold files of the same names.
  s.hashes = tessel::models::chained_block_hashes_seeded(s.prompt, tessel::kv_ssd::block_hash_seed(quant, layout_key));
  for (size_t n : lengths) {
    SpillJob job = job_of(ns, s.hashes[n - 1], static_cast<int32_t>(n * 256));
    record_block(ns, job.hash, layout_key, quant, job.caches);
  }
  return s;
}

TEST(SsdHydrator, TheLongestStoredPrefixFirst) {
  const Stored s = store_prefixes("hydrate-longest", {2, 5});
  // The 2-block file is never read: garbage there goes unnoticed.
  const fs::path two = ns_dir(s.ns) / (tessel::kv_ssd::hash_text(s.hashes[1]) + ".kvb");
  // Opening the stream this way empties the file first, so nothing of the real block remains.
  std::ofstream(two) << "not a block";
  auto hydrator = std::move(SsdHydrator::open(s.ns, kq::KvQuant(QK::None), 7, Device::Cpu)).value();
  common::LogCapture log;
  auto hit = hydrator.lookup_seeded(s.prompt);
  ASSERT_TRUE(hit.ok()) << hit.error().display();
  ASSERT_TRUE(hit.value());
  EXPECT_EQ(hit.value()->tokens.size(), 1280u);
  // A hit carries the hashes of all the prefixes it covers, five for 1280 tokens, not just that of
  // the stored block.
  EXPECT_EQ(hit.value()->block_hashes, std::vector<uint64_t>(s.hashes.begin(), s.hashes.begin() + 5));
  ASSERT_EQ(hit.value()->caches.size(), 1u);
  EXPECT_EQ(hit.value()->caches[0].offset(), 1280);
  EXPECT_TRUE(hit.value()->caches[0].decode_fp16_k().has_value());
  EXPECT_TRUE(fs::exists(two));
  const auto served = log.find("ssd-hydrate: RAM miss served from SSD tier");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(*served[0].field("prefix_len"), "1280");
  EXPECT_EQ(*served[0].field("block_count"), "5");

  // Another layout key or cache type seeds other hashes: nothing matches.
  auto other_layout = std::move(SsdHydrator::open(s.ns, kq::KvQuant(QK::None), 8, Device::Cpu)).value();
  EXPECT_FALSE(other_layout.lookup_seeded(s.prompt).value());
  auto other_type = std::move(SsdHydrator::open(s.ns, kq::KvQuant(QK::K8V4), 7, Device::Cpu)).value();
  EXPECT_FALSE(other_type.lookup_seeded(s.prompt).value());
}

TEST(SsdHydrator, ShortPromptsNeverQueryTheIndex) {
  const Stored s = store_prefixes("hydrate-short", {1});
  auto hydrator = std::move(SsdHydrator::open(s.ns, kq::KvQuant(QK::None), 7, Device::Cpu)).value();
  // Without its table every query fails: a prompt that makes none still answers.
  auto conn = std::move(common::sqlite::Connection::open((ns_dir(s.ns) / "index.db").string(), SQLITE_OPEN_READWRITE)).value();
  // Dropped through a second connection after the hydrator has opened the index, so opening
  // succeeds and the failure comes with the first query.
  auto dropped = conn.exec("DROP TABLE kv_blocks");
  ASSERT_TRUE(dropped.ok()) << dropped.error().message;
  // One token short of a block, so there is no hash to look for. The 256 tokens below give one
  // hash and therefore one query.
  const std::vector<uint32_t> short_prompt(s.prompt.begin(), s.prompt.begin() + 255);
  const std::vector<uint32_t> one_block(s.prompt.begin(), s.prompt.begin() + 256);
  EXPECT_FALSE(hydrator.lookup_seeded(short_prompt).value());
  auto queried = hydrator.lookup_seeded(one_block);
  // A failed query is an error to the caller, unlike a damaged block, which the next test expects
  // to come back as a plain miss.
  ASSERT_FALSE(queried.ok());
  EXPECT_EQ(queried.error().display().rfind("mlx: ssd-hydrate index lookup: kv-index sqlite: ", 0), 0u);
}

TEST(SsdHydrator, BadBlocksAreDeletedAndMissed) {
  struct Case {
    const char* name;
    // Called once the block is stored and before the hydrator opens.
    std::function<void(const fs::path& file, const fs::path& db, const std::string& hash)> damage;
    // Passed on to the hydrator; empty means it is given no shape to compare with. The context
    // case ends in 300, below the 512 tokens of the stored prefix.
    std::optional<tessel::kv_ssd::ModelShape> model;
    // Whether something is still at the block's path after the lookup.
    bool file_survives = false;
  };
  auto flip_last = [](const fs::path& file, const fs::path&, const std::string&) {
    std::vector<uint8_t> b = file_bytes(file);
    // Changes a single bit and leaves the length as it was, so the size of the file gives no hint
    // of the damage.
    b.back() ^= 1;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  const fs::path outside = test_home() / "outside.kvb";
  const Case cases[] = {
      {"flipped byte", flip_last, std::nullopt},
      {"another namespace's block",
       [](const fs::path& file, const fs::path&, const std::string&) {
         // Same prompt, type and layout key, hence the same hash and file name; the namespace the
         // block was written for is what differs.
         const auto s = store_prefixes("hydrate-elsewhere", {2});
         fs::copy_file(ns_dir(s.ns) / (tessel::kv_ssd::hash_text(s.hashes[1]) + ".kvb"), file,
                       fs::copy_options::overwrite_existing);
       },
       std::nullopt},
      {"another prompt's block of the same model and type in its place",
       [](const fs::path& file, const fs::path&, const std::string&) {
         const std::string ns = file.parent_path().filename().string();
         const fs::path other = file.parent_path() / "00000000000abcde.kvb";
         // 512 tokens like the block it replaces, and the same namespace and type, so the mismatch
         // lies in which prompt the block belongs to.
         const SpillJob job = job_of(ns, 0xabcde, 512);
         const auto seeds = std::move(tessel::kv_ssd::none_bf16_payloads(job.caches)).value();
         ASSERT_TRUE(tessel::kv_ssd::serialize_block_refs_timed(other, Device::Cpu, ns, job.kv_quant,
                                                                storages_of(job.caches), seeds, {})
                         .ok());
         fs::rename(other, file);
       },
       std::nullopt},
      {"truncated in the header", [](const fs::path& file, const fs::path&, const std::string&) { fs::resize_file(file, 100); },
       std::nullopt},
      {"truncated in the data",
       [](const fs::path& file, const fs::path&, const std::string&) { fs::resize_file(file, fs::file_size(file) - 5000); },
       std::nullopt},
      {"a zeroed last page",
       [](const fs::path& file, const fs::path&, const std::string&) {
         // Opened for reading as well as writing: with out alone the stream would empty the file,
         // and file_size would then find nothing to subtract the page from.
         std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(static_cast<std::streamoff>(fs::file_size(file) - 4096));
         f.write(std::string(4096, '\0').data(), 4096);
       },
       std::nullopt},
      {"a folder at the path",
       [](const fs::path& file, const fs::path&, const std::string&) {
         fs::remove(file);
         fs::create_directory(file);
       },
       std::nullopt, true},
      {"a link at the path",
       [&](const fs::path& file, const fs::path&, const std::string&) {
         fs::copy_file(file, outside, fs::copy_options::overwrite_existing);
         // A link cannot be created over an existing path, so the block is removed first.
         fs::remove(file);
         fs::create_symlink(outside, file);
       },
       std::nullopt},
      {"other model shape", [](const fs::path&, const fs::path&, const std::string&) {}, tessel::kv_ssd::ModelShape{1, 8, 128, 40960}},
      {"more layers than the model", [](const fs::path&, const fs::path&, const std::string&) {}, tessel::kv_ssd::ModelShape{28, 2, 128, 40960}},
      {"longer than the model's context", [](const fs::path&, const fs::path&, const std::string&) {}, tessel::kv_ssd::ModelShape{1, 2, 128, 300}},
      {"a row naming another file",
       [&](const fs::path& file, const fs::path& db, const std::string& hash) {
         // The copy is a whole, readable block, so the row is refused for where it points and not
         // for what is there.
         fs::copy_file(file, outside, fs::copy_options::overwrite_existing);
         auto conn = std::move(common::sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE)).value();
         ASSERT_TRUE(conn.exec("UPDATE kv_blocks SET path = '" + outside.string() + "' WHERE hash = '" + hash + "'").ok());
       },
       std::nullopt, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A namespace of its own for each case, so damage from one cannot reach the next.
    const Stored s = store_prefixes("hydrate-bad-" + std::to_string(i++), {2});
    const std::string hash = tessel::kv_ssd::hash_text(s.hashes[1]);
    const fs::path file = ns_dir(s.ns) / (hash + ".kvb");
    c.damage(file, ns_dir(s.ns) / "index.db", hash);
    auto hydrator = std::move(SsdHydrator::open(s.ns, kq::KvQuant(QK::None), 7, Device::Cpu, c.model)).value();
    common::LogCapture log;
    auto hit = hydrator.lookup_seeded(s.prompt);
    ASSERT_TRUE(hit.ok()) << hit.error().display();
    EXPECT_FALSE(hit.value());
    EXPECT_TRUE(log.contains(common::LogLevel::Warn, "ssd-hydrate: corrupt block, deleting file + index row"));
    EXPECT_EQ(rows_of(s.ns), 0u);
    // exists follows links, and the target of the link case stays in place, so false there means
    // the link itself was removed.
    EXPECT_EQ(fs::exists(file), c.file_survives);
  }
  EXPECT_TRUE(fs::exists(outside));  // a row's foreign path is never opened nor deleted
}

TEST(SsdHydrator, AHitIsTheLastBlockAnLruPassEvicts) {
  const Stored s = store_prefixes("hydrate-touch", {1, 2});
  const fs::path db = ns_dir(s.ns) / "index.db";
  auto conn = std::move(common::sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE)).value();
  // Puts both blocks at the same old time, so the lookup's update of last_used is what decides
  // between them.
  ASSERT_TRUE(conn.exec("UPDATE kv_blocks SET last_used = 100").ok());
  // 300 tokens hold one full block and 44 more, so just the 1-block prefix can match and be marked
  // as used.
  const std::vector<uint32_t> one_block(s.prompt.begin(), s.prompt.begin() + 300);
  auto hydrator = std::move(SsdHydrator::open(s.ns, kq::KvQuant(QK::None), 7, Device::Cpu)).value();
  ASSERT_TRUE(hydrator.lookup_seeded(one_block).value());
  auto index = std::move(SsdKvIndex::open(s.ns)).value();
  const uint64_t total = index.total_bytes().value();
  // One byte less than the total forces an eviction, and the first block evicted is already
  // enough.
  const auto evicted = index.evict_lru_until(total - 1).value();
  ASSERT_EQ(evicted.size(), 1u);
  // The block that was not looked up goes, even though it is the longer prefix.
  EXPECT_EQ(evicted[0].filename().string(), tessel::kv_ssd::hash_text(s.hashes[1]) + ".kvb");
}

}  // namespace
