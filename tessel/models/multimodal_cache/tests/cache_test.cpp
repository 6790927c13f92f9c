/*
 * Drives the cache through its public calls with tiny arrays whose first value tells them apart,
 * and keys derived from a float tag. Costs are stated by hand, so the eviction tests can use round
 * numbers unrelated to the real array sizes. Log lines are read through LogCapture and recorded
 * events from the metrics database. Since a successful get renews an entry, the order of the
 * checks is part of several tests.
 */
#include "tessel/models/multimodal_cache/cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "common/log.h"
#include "tessel/metrics/schema.h"
#include "testkit/temp_dir.h"

namespace tessel::models::multimodal_cache {

// Sets the flag directly, since the cache itself raises it only when something throws under its
// lock.
struct MultimodalCacheTestAccess {
  static void poison(MultimodalCache& cache) {
    std::lock_guard lock(cache.mutex_);
    cache.poisoned_ = true;
  }
};

namespace {

using common::LogLevel;

// A one-dimensional F32 array of `count` copies, 4 bytes each.
mlx::Array array_of(float value, int32_t count = 1) {
  std::vector<float> values(static_cast<size_t>(count), value);
  std::vector<uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return std::move(mlx::Array::from_bytes(bytes, {count}, mlx::Dtype::F32).value());
}

float first_of(const mlx::Array& array) {
  const auto bytes = array.to_bytes().value();
  float v = 0;
  std::memcpy(&v, bytes.data(), 4);
  return v;
}

// Only the sample differs between tags, so equal tags give equal keys and the header is the same
// throughout.
MmCacheKey key_of(float tag) {
  const std::vector<float> samples = {tag};
  return digest({kImageKindTag, 1, 1, model_sig("test")}, samples);
}

// Not a passive check: it goes through get, so a hit also makes the entry the most recently used.
bool holds(MultimodalCache& cache, float tag) { return cache.get(key_of(tag)).has_value(); }

TEST(MultimodalCache, EvictsLeastRecentlyUsedFirst) {
  MultimodalCache cache(300);
  for (float tag : {1.0f, 2.0f, 3.0f}) cache.put(key_of(tag), array_of(tag), 100);
  ASSERT_TRUE(holds(cache, 1.0f));  // A is now the most recent
  // The puts took stamps 1, 2 and 3, and the hit moved the first entry to 4. The lowest is now 2,
  // so the second entry makes room.
  cache.put(key_of(4.0f), array_of(4.0f), 100);
  EXPECT_FALSE(cache.get(key_of(2.0f)).has_value());
  EXPECT_EQ(cache.entry_count(), 3u);
  // Of the stamps left, the third entry's 3 is the lowest. The failed lookup of the second entry
  // changed none of them.
  cache.put(key_of(5.0f), array_of(5.0f), 100);
  EXPECT_FALSE(holds(cache, 3.0f));
  EXPECT_TRUE(holds(cache, 1.0f));
  EXPECT_TRUE(holds(cache, 4.0f));
  EXPECT_TRUE(holds(cache, 5.0f));
  EXPECT_EQ(cache.used_bytes(), 300u);
}

TEST(MultimodalCache, BudgetBoundsTheEntries) {
  MultimodalCache cache(300);
  cache.put(key_of(1.0f), array_of(1.0f), 100);
  cache.put(key_of(2.0f), array_of(2.0f), 100);
  // One byte above the budget: refused, and nothing is evicted for it.
  cache.put(key_of(3.0f), array_of(3.0f), 301);
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_FALSE(holds(cache, 3.0f));
  // Exactly the budget: accepted, and everything else makes room.
  cache.put(key_of(4.0f), array_of(4.0f), 300);
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_TRUE(holds(cache, 4.0f));
  EXPECT_EQ(cache.used_bytes(), 300u);
}

TEST(MultimodalCache, SameKeyReplacesWithoutEvictingOthers) {
  MultimodalCache cache(200);
  cache.put(key_of(1.0f), array_of(1.0f), 100);
  cache.put(key_of(2.0f), array_of(2.0f), 100);
  // The budget is already full. This passes only because the old 100 bytes are given back before
  // room is looked for; otherwise an entry would be evicted.
  cache.put(key_of(1.0f), array_of(7.0f), 100);
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_EQ(cache.used_bytes(), 200u);
  EXPECT_EQ(first_of(*cache.get(key_of(1.0f))), 7.0f);
  EXPECT_TRUE(holds(cache, 2.0f));
}

TEST(MultimodalCache, GetWantsOneArrayGetManyTakesAll) {
  MultimodalCache cache(1000);
  std::vector<mlx::Array> arrays;
  arrays.push_back(array_of(1.0f));
  arrays.push_back(array_of(2.0f, 3));
  cache.put_inner(key_of(9.0f), std::move(arrays), 16);
  // An entry of two arrays is a miss for get but stays in the cache, as the get_many that follows
  // shows.
  EXPECT_FALSE(cache.get(key_of(9.0f)).has_value());
  auto all = cache.get_many(key_of(9.0f));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(first_of((*all)[0]), 1.0f);
  EXPECT_EQ((*all)[1].shape(), std::vector<int32_t>{3});
  // An entry with no arrays is still an entry: get_many answers with an empty vector, which is not
  // the same as nullopt for a miss.
  cache.put_inner(key_of(8.0f), {}, 0);
  auto none = cache.get_many(key_of(8.0f));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(MultimodalCache, ZeroBudgetIsSilentAndAlwaysComputes) {
  MultimodalCache cache(0);
  common::LogCapture capture;
  int runs = 0;
  for (int i = 0; i < 2; ++i) {
    auto out = get_or_compute(&cache, key_of(1.0f), [&]() -> Result<mlx::Array> {
      ++runs;
      return array_of(1.0f);
    });
    ASSERT_TRUE(out.ok());
  }
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(cache.entry_count(), 0u);
  // Lines from other targets are allowed; only the cache's own target has to stay silent.
  for (const auto& event : capture.events()) EXPECT_NE(event.target, kLogTarget) << event.message;
}

TEST(MultimodalCache, GetOrComputeStoresOnceAndReturnsTheStoredArray) {
  MultimodalCache cache(1 << 20);
  int runs = 0;
  auto encode = [&]() -> Result<mlx::Array> {
    ++runs;
    return array_of(5.0f, 4);
  };
  auto first = get_or_compute(&cache, key_of(1.0f), encode);
  auto second = get_or_compute(&cache, key_of(1.0f), encode);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(runs, 1);
  // Four floats of 4 bytes: get_or_compute charges the array's real size, not a stated one.
  EXPECT_EQ(cache.used_bytes(), 16u);
  EXPECT_EQ(first_of(*second), 5.0f);
  // A failing computation is returned and leaves nothing behind.
  auto failed = get_or_compute(&cache, key_of(2.0f), []() -> Result<mlx::Array> {
    return common::fail(Error::model("encoder broke"));
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "encoder broke");
  // The one entry is from the first key; the failed computation added none.
  EXPECT_EQ(cache.entry_count(), 1u);
  // Without a cache the computation always runs.
  ASSERT_TRUE(get_or_compute(nullptr, key_of(1.0f), encode).ok());
  EXPECT_EQ(runs, 2);
}

TEST(MultimodalCache, ConfirmationMismatchIsAMiss) {
  MultimodalCache cache(1000);
  const MmCacheKey real = key_of(1.0f);
  MmCacheKey forged = key_of(2.0f);
  // Only the map key is made equal. The confirmation halves still come from tag 2, so lookups
  // under `real` find this entry and reject it.
  forged.value = real.value;  // a 64-bit collision with different content
  cache.put(forged, array_of(666.0f), 4);
  common::LogCapture capture;
  int runs = 0;
  auto out = get_or_compute(&cache, real, [&]() -> Result<mlx::Array> {
    ++runs;
    return array_of(1.0f);
  });
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(first_of(*out), 1.0f);
  EXPECT_TRUE(capture.contains(LogLevel::Warn, "mm_cache: key confirmation mismatch; treating as miss"));
  // The real entry replaced the forged one under the shared 64-bit value.
  EXPECT_EQ(cache.entry_count(), 1u);
  // The collision works the other way round too: the slot now carries the confirmation of `real`,
  // so `forged` misses.
  EXPECT_FALSE(cache.get(forged).has_value());
  EXPECT_EQ(first_of(*cache.get(real)), 1.0f);
}

TEST(MultimodalCache, PoisonedLockMissesAndDropsWithWarnings) {
  MultimodalCache cache(1000);
  cache.put(key_of(1.0f), array_of(1.0f), 4);
  MultimodalCacheTestAccess::poison(cache);
  // Starts after the setup, so it holds only what the poisoned cache logs.
  common::LogCapture capture;
  EXPECT_FALSE(cache.get(key_of(1.0f)).has_value());
  EXPECT_FALSE(cache.get_many(key_of(1.0f)).has_value());
  cache.put(key_of(2.0f), array_of(2.0f), 4);
  // entry_count doesn't look at the flag. It still sees the first entry, which shows that the put
  // was dropped and that nothing was cleared.
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_TRUE(capture.contains(LogLevel::Warn, "mm_cache: mutex poisoned on get; treating as miss"));
  EXPECT_TRUE(capture.contains(LogLevel::Warn, "mm_cache: mutex poisoned on get_many; treating as miss"));
  EXPECT_TRUE(capture.contains(LogLevel::Warn, "mm_cache: mutex poisoned on put; dropping entry"));
  // A computation through the poisoned cache still answers.
  auto out = get_or_compute(&cache, key_of(3.0f), [] { return Result<mlx::Array>(array_of(3.0f)); });
  ASSERT_TRUE(out.ok());
}

// The members depend on their order: the path is built from the directory and the recorder opens
// the path. Destruction runs in reverse, so the recorder goes before its directory.
struct EventsDb {
  testkit::TempDir dir{"tessel-mm-cache"};
  std::filesystem::path path = dir / "runs.db";
  std::shared_ptr<metrics::EventRecorder> recorder =
      std::move(metrics::EventRecorder::open_at("run-mm", metrics::MetricsMode::Full, path).value());

  // model_path|quant_mode|stage|op|value_unit|value|notes of every row, in order.
  std::vector<std::string> rows() {
    // Reads through a connection of its own rather than through the recorder.
    auto conn = std::move(metrics::schema::open(path).value());
    auto stmt = std::move(
        conn.prepare("SELECT model_path, quant_mode, stage, op, value_unit, value, notes FROM events ORDER BY id").value());
    std::vector<std::string> out;
    while (stmt.step().value()) {
      std::string row;
      for (int col = 0; col < 7; ++col) row += (col ? "|" : "") + stmt.text(col);
      out.push_back(row);
    }
    return out;
  }
};

TEST(MultimodalCache, RecordsHitsAndInsertsAndMissesOnlyAtDebug) {
  EventsDb db;
  std::shared_ptr<MultimodalCache> shared;
  {
    // The capture has to end with this block: while one is alive debug logging counts as on, and
    // the first miss below would be recorded as well.
    common::LogCapture startup;
    shared = make_server_cache(1000, db.recorder);
    const auto lines = startup.find("multimodal encoder-output cache initialised");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines.front().field("mm_cache_bytes"), "1000");
    EXPECT_EQ(*lines.front().field("disabled"), "false");
  }
  MultimodalCache& cache = *shared;
  EXPECT_FALSE(cache.get(key_of(1.0f)).has_value());  // no debug logging: no miss row
  cache.put(key_of(1.0f), array_of(1.0f, 3), 12);
  ASSERT_TRUE(cache.get(key_of(1.0f)).has_value());
  {
    common::LogCapture debug_on;  // a capture sink lets every level through
    EXPECT_FALSE(cache.get(key_of(2.0f)).has_value());
  }
  // Four calls are made but three rows expected: the first miss leaves none. The 12 bytes are the
  // cost stated in the put, and the notes of a miss are empty.
  const std::vector<std::string> expected = {
      "global||mm_cache|mm_cache_insert|count|1.0|bytes=12",
      "global||mm_cache|mm_cache_hit|count|1.0|bytes=12",
      "global||mm_cache|mm_cache_miss|count|1.0|",
  };
  EXPECT_EQ(db.rows(), expected);
}

}  // namespace
}  // namespace tessel::models::multimodal_cache
