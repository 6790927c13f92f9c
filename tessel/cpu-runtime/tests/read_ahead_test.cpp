// Reading the next product's weight ahead: the order table learns which product follows which
// and follows a changed order; the split it reads ahead is the pool's; a thread's walk through
// its share covers the share's start once, in blocks (parts of an item when items are long),
// and asks for nothing beyond it; asking
// for freed memory neither faults nor holds up the jobs that follow.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "tcr-read-ahead.h"
#include "tcr-thread-pool.h"

namespace tessel::tcr::detail {
namespace {

// Product k reads one stream of k * 100 bytes per item at its own address.
alignas(64) char g_weights[64 * 64];
ReadPlan product(int k) {
  ReadPlan p;
  p.add(g_weights + k * 64, k * 100);
  p.split = ShareSplit::of(k * 1000, 16, 8);
  return p;
}

struct OrderCase {
  const char* name;
  std::vector<int> runs;       // products in the order they run
  std::vector<int> predicted;  // the prediction returned as each runs (0: none)
};

TEST(ReadOrder, PredictsTheProductThatFollowedLastTime) {
  const OrderCase cases[] = {
      {"first pass knows nothing, then the cycle repeats", {1, 2, 3, 1, 2, 3, 1}, {0, 0, 0, 2, 3, 1, 2}},
      {"a changed order is followed from its first repeat", {1, 2, 3, 1, 2, 3, 1, 3, 2, 1, 3}, {0, 0, 0, 2, 3, 1, 2, 1, 3, 3, 2}},
      {"a product run twice in a row predicts itself", {4, 4, 5, 4}, {0, 4, 0, 5}},
      {"the same product in two places: the latest successor", {1, 2, 1, 3, 1}, {0, 0, 2, 0, 3}},
  };
  for (const OrderCase& c : cases) {
    ReadOrder order;
    for (size_t i = 0; i < c.runs.size(); ++i) {
      const ReadPlan* next = order.next_after(product(c.runs[i]));
      if (c.predicted[i] == 0) {
        EXPECT_EQ(next, nullptr) << c.name << ", run " << i;
        continue;
      }
      ASSERT_NE(next, nullptr) << c.name << ", run " << i;
      const ReadPlan want = product(c.predicted[i]);
      EXPECT_EQ(next->key(), want.key()) << c.name << ", run " << i;
      EXPECT_EQ(next->streams[0].item_bytes, want.streams[0].item_bytes) << c.name << ", run " << i;
      EXPECT_EQ(next->split.n, want.split.n) << c.name << ", run " << i;
      EXPECT_EQ(next->split.per, want.split.per) << c.name << ", run " << i;
    }
  }
}

TEST(ReadOrder, StartsOverPastItsSizeAndLearnsAgain) {
  ReadOrder order;
  std::vector<char> keys(ReadOrder::kMaxKnown + 10);
  auto at = [&](size_t i) {
    ReadPlan p;
    p.add(keys.data() + i, 1);
    p.split = ShareSplit::of(100, 1, 2);
    return p;
  };
  for (size_t i = 0; i < keys.size(); ++i) order.next_after(at(i));
  EXPECT_LE(order.known(), ReadOrder::kMaxKnown);
  order.next_after(at(0));
  order.next_after(at(1));
  order.next_after(at(0));
  const ReadPlan* next = order.next_after(at(0));  // 0 followed 0 last
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->key(), at(0).key());
}

// The split read ahead is the one parallel_for_independent runs: shares of whole grains, in
// order, covering every item, and no piece a thread gets straddles two of them.
TEST(ReadAhead, ShareSplitIsThePoolsSplit) {
  const int64_t sizes[][2] = {{1, 16}, {17, 16}, {1024, 16}, {3072, 8}, {151936, 16}, {1000, 7}};
  for (int threads : {1, 2, 3, 8, 100}) {
    ScopedThreadBudget scope(threads);
    const int used = current_thread_budget();
    for (const auto& [n, grain] : sizes) {
      const ShareSplit s = ShareSplit::of(n, grain, used);
      ASSERT_EQ(s.count, std::min<int64_t>(std::min(used, ShareSplit::kMaxShares), (n + grain - 1) / grain));
      EXPECT_EQ(s.per % grain, 0);
      EXPECT_EQ(s.begin(0), 0);
      for (int t = 0; t + 1 < s.count; ++t) EXPECT_EQ(s.end(t), s.begin(t + 1));
      EXPECT_EQ(s.end(s.count - 1), n) << n << " items, grain " << grain << ", " << used << " threads";
      std::atomic<int> straddling{0};
      parallel_for_independent(n, grain, [&](int64_t b, int64_t e) {
        const int64_t t = s.per > 0 ? b / s.per : 0;
        if (e > s.end(int(t))) straddling.fetch_add(1);
      });
      EXPECT_EQ(straddling.load(), 0) << n << " items, grain " << grain << ", " << used << " threads";
    }
  }
}

struct WalkCase {
  const char* name;
  std::vector<int64_t> item_bytes;  // per stream
  int64_t n, grain;
  int threads;
};

// Each share is walked from its start in blocks of about kReadAheadBlockBytes up to its end or
// kReadAheadShareBytes, whichever comes first; then the walk reports it is done.
TEST(ReadAhead, WalkCoversTheShareStartOnceInBlocks) {
  const WalkCase cases[] = {
      {"4-bit rows: codes, scales, biases", {512, 32, 32}, 4096, 16, 8},
      {"stacked halves: two rows per item", {512, 32, 32, 512, 32, 32}, 3072, 8, 8},
      {"rows longer than a block", {6144}, 1024, 16, 8},
      {"rows longer than the share limit", {kReadAheadShareBytes * 2}, 64, 1, 4},
      {"fewer items than threads", {100}, 5, 1, 8},
  };
  for (const WalkCase& c : cases) {
    ReadPlan plan;
    int64_t item = 0;
    for (int64_t b : c.item_bytes) {
      plan.add(g_weights, b);
      item += b;
    }
    plan.split = ShareSplit::of(c.n, c.grain, c.threads);
    const int64_t block_items = std::max<int64_t>(1, kReadAheadBlockBytes / item);
    for (int t = -1; t <= c.threads; ++t) {
      int64_t next = 0;
      if (t < 0 || t >= plan.split.count) {
        EXPECT_FALSE(read_ahead_block(plan, t, &next)) << c.name << ", share " << t;
        continue;
      }
      const int64_t b = plan.split.begin(t);
      const int64_t e = std::min(plan.split.end(t), b + std::max<int64_t>(1, kReadAheadShareBytes / item));
      int64_t was = next, blocks = 0;
      while (read_ahead_block(plan, t, &next)) {
        ASSERT_GT(next, std::max(was, b)) << c.name << ", share " << t;
        ASSERT_LE(next - std::max(was, b), block_items) << c.name << ", share " << t;
        was = next;
        ++blocks;
      }
      EXPECT_EQ(next, e) << c.name << ", share " << t;
      EXPECT_EQ(blocks, (e - b + block_items - 1) / block_items) << c.name << ", share " << t;
      EXPECT_FALSE(read_ahead_block(plan, t, &next)) << c.name << ", share " << t;
    }
  }
}

struct PartsCase {
  const char* name;
  std::vector<int64_t> item_bytes;  // per stream
  int64_t group_items, group_stride;
  int64_t n;
  int threads;
};

// Items read ahead in parts (a decode attention's keys and values: a run of rows per split,
// the splits of a head one after the other, heads far apart): each block is one part of at
// most kReadAheadBlockBytes, and a share's walk asks for each byte of its items once, nothing
// outside them, up to kReadAheadShareBytes.
TEST(ReadAhead, WalkInPartsCoversEachItemOnce) {
  const PartsCase cases[] = {
      {"keys and values, two splits per head", {64 << 10, 64 << 10}, 2, 1 << 20, 16, 8},
      {"one split per head", {40 << 10, 40 << 10}, 1, 1 << 20, 8, 8},
      {"parts that do not divide the item", {5000, 3001}, 0, 0, 24, 4},
      {"share longer than the limit: stops inside an item", {200 << 10, 200 << 10}, 3, 1 << 21, 6, 2},
      {"three streams, groups of three", {3000, 1000, 7000}, 3, 1 << 16, 30, 8},
  };
  // Streams 4 GiB apart at made-up addresses: the walk only computes them.
  constexpr int64_t kStreamGap = int64_t(1) << 32;
  const uintptr_t origin = uintptr_t(1) << 40;
  for (const PartsCase& c : cases) {
    ReadPlan plan;
    int64_t item = 0;
    for (size_t s = 0; s < c.item_bytes.size(); ++s) {
      plan.add(reinterpret_cast<const char*>(origin + s * kStreamGap), c.item_bytes[s], c.group_items, c.group_stride);
      item += c.item_bytes[s];
    }
    plan.item_parts = ReadPlan::parts_for(item);
    ASSERT_GT(plan.item_parts, 1) << c.name;
    plan.split = ShareSplit::of(c.n, 1, c.threads);
    for (int t = 0; t < plan.split.count; ++t) {
      // Spans as (stream, first byte, end) relative to the stream's start.
      std::vector<std::array<int64_t, 3>> spans;
      int64_t next = 0, blocks = 0;
      for (;;) {
        int64_t block = 0;
        const bool more = next_read_block(plan, t, &next, [&](const char* from, const char* to) {
          const int64_t at = int64_t(reinterpret_cast<uintptr_t>(from) - origin);
          spans.push_back({at / kStreamGap, at % kStreamGap, at % kStreamGap + (to - from)});
          block += to - from;
        });
        if (!more) break;
        ++blocks;
        ASSERT_GT(block, 0) << c.name << ", share " << t;
        ASSERT_LE(block, kReadAheadBlockBytes) << c.name << ", share " << t;
      }
      EXPECT_FALSE(read_ahead_block(plan, t, &next)) << c.name << ", share " << t;
      std::sort(spans.begin(), spans.end());
      int64_t bytes = 0;
      for (size_t i = 0; i < spans.size(); ++i) {
        const auto [s, from, to] = spans[i];
        bytes += to - from;
        if (i > 0 && spans[i - 1][0] == s) {
          ASSERT_LE(spans[i - 1][2], from) << c.name << ": asked twice";
        }
        // The item the span lies in, which must be in the share.
        const int64_t ib = c.item_bytes[size_t(s)];
        const int64_t group = c.group_items > 0 ? from / c.group_stride : 0;
        const int64_t inside = c.group_items > 0 ? from % c.group_stride : from;
        const int64_t index = (c.group_items > 0 ? group * c.group_items : 0) + inside / ib;
        ASSERT_TRUE(c.group_items == 0 || inside / ib < c.group_items) << c.name << ": between groups";
        ASSERT_GE(index, plan.split.begin(t)) << c.name << ", share " << t;
        ASSERT_LT(index, plan.split.end(t)) << c.name << ", share " << t;
        ASSERT_LE(to - from, ib - inside % ib) << c.name << ": past the end of item " << index;
      }
      const int64_t share_bytes = (plan.split.end(t) - plan.split.begin(t)) * item;
      const int64_t part = (item + plan.item_parts - 1) / plan.item_parts;
      if (share_bytes <= kReadAheadShareBytes) {
        EXPECT_EQ(bytes, share_bytes) << c.name << ", share " << t;
      } else {
        EXPECT_GT(bytes, kReadAheadShareBytes - part) << c.name << ", share " << t;
        EXPECT_LE(bytes, kReadAheadShareBytes) << c.name << ", share " << t;
      }
      const int64_t parts = (plan.split.end(t) - plan.split.begin(t)) * plan.item_parts;
      EXPECT_EQ(blocks, std::min(parts, kReadAheadShareBytes * plan.item_parts / item)) << c.name << ", share " << t;
    }
  }
}

// Products whose predicted successor reads memory unmapped since: the threads that wait ask
// for its lines (which must not fault) and every job after still runs each item once.
TEST(ReadAhead, FreedWeightsNeitherFaultNorHoldUpJobs) {
  const size_t bytes = size_t(32) << 20;
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const int64_t n = 4096;
  ReadPlan gone;
  gone.add(mapped, int64_t(bytes) / n);
  ReadPlan here;
  here.add(g_weights, 1);
  auto run = [&](const ReadPlan& reads) {
    std::vector<std::atomic<int>> seen(static_cast<size_t>(n));
    parallel_for_independent(n, 16, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) seen[size_t(i)].fetch_add(1);
    }, &reads);
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(seen[size_t(i)].load(), 1) << "index " << i;
  };
  run(here);
  run(gone);  // learned: `gone` follows `here`
  ASSERT_EQ(munmap(mapped, bytes), 0);
  for (int round = 0; round < 50; ++round) {
    run(here);  // posts `gone` for the threads to read ahead while they wait
    parallel_for(1000, 1, [](int64_t, int64_t) {});
    run(gone);  // the product itself reads nothing
  }
}

}  // namespace
}  // namespace tessel::tcr::detail
