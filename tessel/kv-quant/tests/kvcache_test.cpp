/*
 * Exercises the key/value cache on the CPU device: how it picks a storage layout, grows, refuses
 * work, switches phase, truncates and copies. The usual path is enter_prefill, update into raw
 * buffers, exit_prefill, which turns them into the decode mirror or codec stores, then further
 * updates; windowed caches go through a ring instead and stay in the decode phase. Truncation and
 * resume tests run an altered cache beside a fresh one fed the same rows and require equal floats,
 * without a tolerance. KvCacheTestPeer forces offsets and storage kinds directly, so a test can
 * start at a boundary such as row 4096 without feeding that many rows.
 */
#include "tessel/kv-quant/kvcache.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/log.h"
#include "kv_test_util.h"
#include "tessel/core/kernel_switches.h"
#include "tessel/cpu-runtime/tcr.h"
#include "tessel/kv-quant/bytes.h"
#include "tessel/kv-quant/linear_attn.h"
#include "tessel/mlx/ops.h"
#include "testkit/temp_dir.h"

namespace ks = tessel::kernel_switches;

namespace {

using namespace tessel::kv_quant;
using namespace kvtest;
using QK = KvQuant::Kind;
using tessel::Error;

// Unquantized and without a window, so the rows read back can be compared exactly with the rows
// fed in. The capacity is the starting one; an update may raise it.
KvCache none_cache(uint32_t capacity) {
  auto cache = KvCache::with_quant_max_seq(QK::None, capacity);
  EXPECT_TRUE(cache);
  return std::move(cache).value();
}

TEST(KvStorage, LayoutPerCacheType) {
  EXPECT_EQ(KvStorage::layout_for(QK::Planar3, 64).kind, StorageKind::Planar);
  EXPECT_EQ(KvStorage::layout_for(QK::Planar3, 64).planar_bits, 3);
  EXPECT_EQ(KvStorage::layout_for(QK::Planar, 64).planar_bits, 4);
  const KvStorage rot = KvStorage::layout_for(KvQuant::rot_k(4, 64), 64);
  EXPECT_EQ(rot.kind, StorageKind::Mixed);
  // Bits come first, then group sizes, then the rotation flag. The mixed case below uses 64 and 32
  // so that swapped group sizes would show, and RotKTq4V leaves both of its value-side numbers at
  // zero.
  EXPECT_EQ(rot.mixed, (MixedParams{8, 4, 64, 64, true}));
  EXPECT_EQ(KvStorage::layout_for(KvQuant::mixed(8, 4, 64, 32), 64).mixed, (MixedParams{8, 4, 64, 32, false}));
  EXPECT_EQ(KvStorage::layout_for(QK::RotKTq4V, 64).mixed, (MixedParams{8, 0, 64, 0, true}));
  const KvStorage asym = KvStorage::layout_for(KvQuant::rotor_k_asym(QK::RotorK4Asym, 2, 64), 64);
  EXPECT_EQ(asym.kind, StorageKind::RotorKAsym4);
  EXPECT_EQ(asym.v_bits, 2);
  EXPECT_EQ(asym.v_group_size, 64);
  EXPECT_EQ(KvStorage::layout_for(QK::Iso3, 64).kind, StorageKind::IsoV3);
  EXPECT_STREQ(KvStorage::layout_for(QK::Rotor4, 64).name(), "RotorV4");
  EXPECT_EQ(KvStorage::layout_for(QK::K8V4, 64).kind, StorageKind::K8V4);  // paging not installed yet
  EXPECT_EQ(KvStorage::layout_for(QK::None, 77).max_seq, 77u);
}

TEST(KvStorage, PagedSwitchPagesOnlyThe8BitLayouts) {
  ks::set(&ks::KernelSwitches::paged_kv, true);
  EXPECT_EQ(KvStorage::layout_for(QK::K8V8, 64).kind, StorageKind::Paged);
  // The layout kind now says only Paged, so the original type has to be carried beside it to tell
  // which codes the pages hold.
  EXPECT_EQ(KvStorage::layout_for(QK::K8V8, 64).paged_quant, KvQuant(QK::K8V8));
  EXPECT_EQ(KvStorage::layout_for(QK::Iso3, 64).kind, StorageKind::IsoV3);
  EXPECT_EQ(KvStorage::layout_for(QK::None, 64).kind, StorageKind::None);
}

TEST(KvCache, ConstructionBuildsEveryCodecLayoutAndRings) {
  // Every storage layout has its codec stores, so no cache type is refused at construction.
  for (KvQuant q : {KvQuant(QK::Rotor4Sym), KvQuant(QK::Iso3Sym), KvQuant(QK::IsoKOnly4), KvQuant(QK::RotorKOnly3),
                    KvQuant::mixed(8, 4, 64, 64)}) {
    auto cache = KvCache::with_quant_max_seq(q, 4096);
    ASSERT_TRUE(cache) << q.fmt() << ": " << cache.error().display();
  }
  // A new cache starts in the decode phase with nothing allocated, so a caller that has a prompt
  // to load must call enter_prefill first.
  KvCache fresh = none_cache(4096);
  EXPECT_EQ(fresh.offset(), 0);
  EXPECT_EQ(fresh.phase(), KvPhase::Decode);
  EXPECT_FALSE(fresh.decode_fp16_k());
  EXPECT_FALSE(fresh.rotating());
  EXPECT_EQ(fresh.resident_bytes(), 0u);
  // A window of zero means the same as no window: neither makes a ring.
  EXPECT_FALSE(KvCache::with_quant_max_seq_window(QK::None, 64, 0)->rotating());
  EXPECT_FALSE(KvCache::with_quant_max_seq_window(QK::None, 64, std::nullopt)->rotating());
  auto ring = KvCache::with_quant_max_seq_window(QK::None, 64, 512);
  ASSERT_TRUE(ring && ring->rotating());
  EXPECT_EQ(ring->rotating()->window, 512);
  EXPECT_EQ(ring->rotating()->keep, 0);
}

// Capacity rounds up to a power of two, at least 1, and is then clamped to the ceiling: 4097 gives
// 8192, or 6000 under a ceiling of 6000.
TEST(KvCapacity, GrowthRule) {
  struct Case {
    int64_t requested;
    std::optional<uint32_t> ceiling;
    uint32_t expected;
  };
  // The last two requests would round up to 2^31, which does not fit an int32, so they stop at
  // 2^30. The result can therefore be smaller than the request, and a caller may not take it as
  // proof that the rows fit.
  const Case cases[] = {{0, {}, 1},           {1, {}, 1},           {3, {}, 4},
                        {4097, {}, 8192},     {4097, 6000u, 6000},  {(1 << 30) + 5, {}, 1u << 30},
                        {INT32_MAX, {}, 1u << 30}};
  for (const Case& c : cases) EXPECT_EQ(grown_capacity(c.requested, c.ceiling), c.expected) << c.requested;
}

TEST(KvCapacity, DecodeGrowsToCeilingAndRefusalsKeepTheCache) {
  KvCache cache = none_cache(4096);
  // The offset is moved without writing rows, which puts the next one-row step exactly one past
  // the capacity. It needs 4097 rows, doubling gives 8192, and the ceiling cuts that to 6000.
  KvCacheTestPeer::set_offset(cache, 4096);
  auto step = random_array({1, 1, 1, 4}, 1);
  cache.set_ceiling(6000);
  ASSERT_TRUE(cache.update(step, step, Device::Cpu));
  EXPECT_EQ(cache.storage().max_seq, 6000u);
  EXPECT_EQ(cache.offset(), 4097);

  // Here the ceiling lies below what is already held. The step must be refused before the offset
  // moves, so that the caller still has a consistent cache of 4096 positions after the error.
  KvCache capped = none_cache(4096);
  KvCacheTestPeer::set_offset(capped, 4096);
  capped.set_ceiling(4000);
  common::LogCapture capture;
  auto refused = capped.update(step, step, Device::Cpu);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::KvCeilingExceeded);
  EXPECT_EQ(refused.error().cap_detail()->requested, 4097);
  EXPECT_EQ(capped.offset(), 4096);
  EXPECT_TRUE(capture.contains(common::LogLevel::Warn, "KV max-ctx ceiling exceeded \xE2\x80\x94 rejecting decode step"));

  // Eight rows fit the capacity of 8, so no growth is needed, yet the ceiling of 6 still refuses
  // them. The ceiling limits the rows held, not just the allocation, in prefill as well as in
  // decode.
  KvCache prefill = none_cache(8);
  prefill.set_ceiling(6);
  prefill.enter_prefill();
  auto chunk = random_array({1, 1, 8, 4}, 2);
  auto over = prefill.update(chunk, chunk, Device::Cpu);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Error::Kind::KvCeilingExceeded);
  EXPECT_EQ(prefill.offset(), 0);
}

// The hard cap is read once per process, so each case runs in a fresh process.
TEST(KvCapacity, HardCapFromEnvironment) {
  // The threadsafe style runs the test binary again for each death test instead of only forking,
  // so a cap already read by the parent cannot leak into a case.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;
    std::optional<int32_t> cap;
    const char* warning;
  };
  // Surrounding blanks and a leading plus are accepted, and a blank value counts as unset without
  // a warning. Zero and negative numbers parse but are out of range, which gives a different
  // warning from text that does not parse; 2147483648 is one above the int32 maximum and so falls
  // in the second group.
  const Case cases[] = {
      {" 4096 ", 4096, nullptr},
      {"+8192", 8192, nullptr},
      {"", std::nullopt, nullptr},
      {"   ", std::nullopt, nullptr},
      {"0", std::nullopt, "must be a positive i32"},
      {"-5", std::nullopt, "must be a positive i32"},
      {"12ab", std::nullopt, "failed to parse as i32"},
      {"-", std::nullopt, "failed to parse as i32"},
      {"2147483648", std::nullopt, "failed to parse as i32"},
  };
  // The variable is set inside the child, so the parent's environment stays as it was. Both checks
  // are folded into the exit code because expectations that fail in the child would not reach the
  // parent; the empty pattern accepts whatever the child prints.
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          setenv("TESSEL_KV_MAX_SEQ_HARD_CAP", c.value, 1);
          common::LogCapture capture;
          const bool cap_ok = kv_hard_cap() == c.cap;
          const bool warn_ok = c.warning ? capture.contains(common::LogLevel::Warn, c.warning)
                                         : !capture.contains(common::LogLevel::Warn, "");
          std::exit(cap_ok && warn_ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << c.value;
  }
  // The cap is inclusive: a step from 4095 to 4096 passes and the next one, asking for 4097, is
  // refused with the offset still at 4096. The prefill half reaches the same total in one chunk,
  // 4000 + 97 = 4097, and must leave its offset at 4000.
  EXPECT_EXIT(
      {
        setenv("TESSEL_KV_MAX_SEQ_HARD_CAP", "4096", 1);
        KvCache cache = none_cache(4096);
        KvCacheTestPeer::set_offset(cache, 4095);
        auto step = random_array({1, 1, 1, 4}, 3);
        const bool at_cap = cache.update(step, step, Device::Cpu).ok();
        auto over = cache.update(step, step, Device::Cpu);
        const bool refused = !over && over.error().kind() == Error::Kind::KvHardCapExceeded &&
                             over.error().cap_detail()->requested == 4097 && cache.offset() == 4096;
        KvCache prefill = none_cache(4096);
        KvCacheTestPeer::set_offset(prefill, 4000);
        prefill.enter_prefill();
        auto chunk = random_array({1, 1, 97, 4}, 4);
        auto chunk_over = prefill.update(chunk, chunk, Device::Cpu);
        const bool prefill_refused = !chunk_over && chunk_over.error().kind() == Error::Kind::KvHardCapExceeded &&
                                     prefill.offset() == 4000;
        std::exit(at_cap && refused && prefill_refused ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(KvCache, PrefillBuffersGrowAndKeepEarlierRows) {
  KvCache cache = none_cache(4096);
  cache.enter_prefill();
  auto first = random_array({1, 2, 100, 4}, 5);
  auto out = cache.update(first, first, Device::Cpu);
  ASSERT_TRUE(out);
  // The buffer is allocated at full capacity on the first chunk, while the arrays returned cover
  // only the 100 rows filled so far.
  EXPECT_EQ(cache.prefill_k()->shape()[2], 4096);
  EXPECT_EQ(out->first.shape()[2], 100);
  // 100 + 5000 rows exceed 4096, so the buffers grow to 8192. The earlier 100 rows have to be
  // carried into the new buffers, which the comparisons below check on both sides of the seam.
  auto second = random_array({1, 2, 5000, 4}, 6);
  common::LogCapture capture;
  out = cache.update(second, second, Device::Cpu);
  ASSERT_TRUE(out);
  EXPECT_TRUE(capture.contains(common::LogLevel::Info, "KV prefill buffer grow"));
  EXPECT_EQ(cache.storage().max_seq, 8192u);
  EXPECT_EQ(cache.prefill_k()->shape()[2], 8192);
  EXPECT_EQ(out->first.shape()[2], 5100);
  EXPECT_EQ(host(rows(out->first, 0, 100)), host(first));
  EXPECT_EQ(host(rows(out->second, 100, 5100)), host(second));

  // After the switch to decode the grown buffers are the mirror, and growth of raw buffers on a
  // resumed cache is refused.
  ASSERT_TRUE(cache.exit_prefill(Device::Cpu));
  EXPECT_FALSE(cache.prefill_k());
  EXPECT_EQ(cache.decode_fp16_k()->shape()[2], 8192);
  EXPECT_EQ(host(rows(*cache.decode_fp16_k(), 0, 100)), host(first));
  EXPECT_EQ(host(rows(*cache.decode_fp16_v(), 100, 5100)), host(second));
  cache.enter_prefill();
  // 5100 + 4000 = 9100 rows would need more than the 8192 available. The refusal must come before
  // the offset changes, so the 5100 rows stay usable.
  auto more = random_array({1, 2, 4000, 4}, 7);
  auto refused = cache.update(more, more, Device::Cpu);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("grow not legal after exit_prefill"), std::string::npos);
  EXPECT_EQ(cache.offset(), 5100);
}

TEST(KvCache, DecodeMirrorAllocatesOnceAndGrowsWithCapacity) {
  KvCache cache = none_cache(4096);
  // The mirror does not exist yet although the offset says 100. The first step allocates it at
  // full capacity and writes at row 100, not at row 0.
  KvCacheTestPeer::set_offset(cache, 100);
  auto step = random_array({1, 1, 1, 4}, 8);
  auto out = cache.update(step, step, Device::Cpu);
  ASSERT_TRUE(out);
  EXPECT_EQ(cache.decode_fp16_k()->shape()[2], 4096);
  EXPECT_EQ(out->first.shape()[2], 101);
  EXPECT_EQ(host(rows(out->first, 100, 101)), host(step));
  // Jumping to the end of the mirror forces the next step to double it to 8192. Row 100, written
  // before the growth, must still be there afterwards.
  KvCacheTestPeer::set_offset(cache, 4096);
  ASSERT_TRUE(cache.update(step, step, Device::Cpu));
  EXPECT_EQ(cache.decode_fp16_k()->shape()[2], 8192);
  EXPECT_EQ(host(rows(*cache.decode_fp16_k(), 100, 101)), host(step));

  // A mirror seeded for a shorter cache than its offset drops the phantom prefix.
  KvCache hydrated = none_cache(4096);
  KvCacheTestPeer::set_offset(hydrated, 5000);
  // The offset of 5000 lies beyond the 4096 rows asked for, and no mirror backs it. Counting
  // restarts from zero, so one appended row leaves an offset of 1. The mirror takes the dtype of
  // the incoming row, F16 here.
  auto v_only = hydrated.update_decode_fp16_v_only(random_array({1, 1, 1, 4}, 9, Dtype::F16), 4096, Device::Cpu);
  ASSERT_TRUE(v_only);
  EXPECT_EQ(hydrated.offset(), 1);
  EXPECT_EQ(hydrated.decode_fp16_v()->dtype(), Dtype::F16);
}

TEST(KvCache, StorageMismatchIsAnErrorNotAnAbort) {
  KvCache cache = none_cache(64);
  auto step = random_array({1, 1, 1, 4}, 10);
  KvCacheTestPeer::set_storage_kind(cache, StorageKind::Mixed);
  auto out = cache.update(step, step, Device::Cpu);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().display().find("Contract violation: KvCache::update called on a Mixed/RotKTq4V cache."),
            std::string::npos);
  KvCacheTestPeer::set_storage_kind(cache, StorageKind::IsoSym3);  // as if hydrated from an incompatible block
  cache.enter_prefill();
  ASSERT_TRUE(cache.update(step, step, Device::Cpu));
  // Prefill accepted the row in spite of the wrong storage kind; the mismatch comes out only when
  // the phase ends and the storage is matched against the cache type, which is None.
  const auto exited = cache.exit_prefill(Device::Cpu);
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().display(), "kv storage mismatch: expected None, got IsoSym3");
  // The phase has moved to decode even though the exit failed, so the phase alone does not tell a
  // caller that the exit succeeded.
  EXPECT_EQ(cache.phase(), KvPhase::Decode);
}

// Ring contents as the single value written per position.
std::vector<float> ring_positions(const Array& ring) { return host(ring); }

TEST(RotatingState, TrimAndTemporalOrder) {
  std::vector<float> positions = {0, 1, 2, 3, 4, 5, 6, 7};
  Array ring = from_floats(positions, {1, 1, 8, 1});
  Array extra = from_floats({8, 9}, {1, 1, 2, 1});
  // Three rows are dropped from the front and the extra rows are then appended. A count of zero or
  // below drops nothing, and the extra array may be absent.
  EXPECT_EQ(host(*RotatingState::trim(0, 3, ring, &extra, Device::Cpu)), (std::vector<float>{3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(host(*RotatingState::trim(0, 0, ring, &extra, Device::Cpu)),
            (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(host(*RotatingState::trim(0, -1, ring, nullptr, Device::Cpu)), positions);
  auto flat = from_floats({1, 2, 3}, {1, 1, 3});
  auto bad = RotatingState::trim(0, 1, flat, nullptr, Device::Cpu);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "mlx: RotatingKvCache::trim expected 4-D tensor, got ndim=3");

  RotatingState state;
  // A write position at the end of the ring means the slots are already in time order.
  state.write_pos = 8;
  EXPECT_EQ(host(*state.temporal_order(ring, Device::Cpu)), positions);
  // With 20 tokens seen the ring of 8 has wrapped, and the write position points at the oldest
  // row. Reading starts there, at slot 5, and continues from slot 0 up to slot 4.
  state.write_pos = 5;
  state.tokens_seen = 20;
  EXPECT_EQ(host(*state.temporal_order(ring, Device::Cpu)), (std::vector<float>{5, 6, 7, 0, 1, 2, 3, 4}));
  // Kept slots stay in front and take no part in the rotation: 0 and 1 come first, then 5 to 7,
  // then 2 to 4.
  state.keep = 2;
  EXPECT_EQ(host(*state.temporal_order(ring, Device::Cpu)), (std::vector<float>{0, 1, 5, 6, 7, 2, 3, 4}));
  state.keep = 0;
  // Only five tokens have been seen, so slots 5 to 7 were never filled and must be left out rather
  // than rotated to the front.
  state.tokens_seen = 5;
  EXPECT_EQ(host(*state.temporal_order(ring, Device::Cpu)), (std::vector<float>{0, 1, 2, 3, 4}));
}

TEST(RotatingState, RingAppendsInPlaceAndWraps) {
  auto cache = KvCache::with_quant_max_seq_window(QK::None, 64, 4);
  ASSERT_TRUE(cache);
  // With a window of 4, step 5 overwrites slot 0 and step 6 slot 1, which leaves 5, 6, 3, 4 in
  // slot order. Before the ring is full, an update returns only the rows written. The offset goes
  // on counting past the window.
  for (int t = 1; t <= 6; ++t) {
    Array step = from_floats({float(t)}, {1, 1, 1, 1});
    auto out = cache->update(step, step, Device::Cpu);
    ASSERT_TRUE(out);
    if (t == 3) {
      EXPECT_EQ(host(out->first), (std::vector<float>{1, 2, 3}));
    }
  }
  EXPECT_EQ(ring_positions(*cache->rotating()->ring_k), (std::vector<float>{5, 6, 3, 4}));
  EXPECT_EQ(cache->offset(), 6);

  auto chunked = KvCache::with_quant_max_seq_window(QK::None, 64, 4);
  // A chunk longer than the window is kept and returned whole, so its early rows are still there
  // to attend over in that step. The ring can thus hold more rows than its window for a while.
  auto chunk = random_array({1, 1, 10, 2}, 11);
  auto out = chunked->update(chunk, chunk, Device::Cpu);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->first.shape()[2], 10);
  EXPECT_EQ(chunked->rotating()->write_pos, 10);
  EXPECT_EQ(chunked->offset(), 10);
  // A ring has no separate raw prefill buffers, so this call leaves the phase as it is.
  chunked->enter_prefill();
  EXPECT_EQ(chunked->phase(), KvPhase::Decode);
}

// The buffer an array's rows live in.
const uint8_t* buffer_of(const tessel::mlx::Array& a) {
  // MLX arrays are lazy and have no data pointer until they are evaluated, so the evaluation must
  // come first.
  EXPECT_TRUE(a.eval());
  return tessel::tcr::array_data_uint8(tessel::tcr::array{a.raw()});
}

// A snapshot's raw rows, resumed once the run that wrote them is done, take the rest of the prompt
// in that run's buffer, with nothing copied; while the run goes on, or a longer copy of the rows
// still reads past the cut, they take it in a new buffer. Either way every copy keeps its rows.
TEST(KvCache, ResumedRawRowsAppendInTheBufferTheyShare) {
  auto prompt = random_array({1, 2, 12, 4}, 40);
  auto tail = random_array({1, 2, 20, 4}, 41);
  struct Case {
    const char* name;
    bool run_alive;     // the cache that wrote the rows is still held
    int32_t cut;        // the copy cut back to this many rows (0: whole)
    bool keep_longer;   // another copy of all the rows still held
    bool same_buffer;
  };
  const Case cases[] = {
      {"the run done", false, 0, false, true},
      {"the run done, a second copy held", false, 0, true, true},
      {"the run still holding its rows", true, 0, false, false},
      {"cut back, alone", false, 7, false, true},
      {"cut back, the whole copy held", false, 7, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<KvCache> run = none_cache(64);
    run->enter_prefill();
    ASSERT_TRUE(run->update(prompt, prompt, Device::Cpu));
    // The address is taken before the run may be released. Later it is only compared, never read
    // through, so it does not matter if the buffer is gone by then.
    const uint8_t* written_in = buffer_of(*run->prefill_k());
    auto copied = run->try_deep_clone();
    ASSERT_TRUE(copied);
    KvCache snapshot = std::move(copied).value();
    // Dropping the run gives up its hold on the buffer. This has to happen before the append,
    // because whether the buffer may be written in place is decided there.
    if (!c.run_alive) run.reset();
    std::optional<KvCache> longer;
    if (c.keep_longer) longer.emplace(snapshot.try_deep_clone().value());
    const int32_t kept = c.cut > 0 ? c.cut : 12;
    if (c.cut > 0) {
      ASSERT_TRUE(snapshot.truncate_to(c.cut));
    }
    EXPECT_EQ(snapshot.phase(), KvPhase::Prefill);

    auto out = snapshot.update(tail, tail, Device::Cpu);
    ASSERT_TRUE(out);
    // A second whole copy reads rows 0 to 11 and the append starts at row 12, so both can share
    // the buffer. After a cut to 7 the append would overwrite rows 7 to 11, which the longer copy
    // still reads, so it has to move to a new buffer.
    EXPECT_EQ(buffer_of(*snapshot.prefill_k()) == written_in, c.same_buffer);
    EXPECT_EQ(snapshot.prefill_k()->shape()[2], 64);
    EXPECT_EQ(host(rows(out->first, 0, kept)), host(rows(prompt, 0, kept)));
    EXPECT_EQ(host(rows(out->second, kept, kept + 20)), host(tail));
    if (longer) {
      EXPECT_EQ(host(rows(*longer->prefill_k(), 0, 12)), host(prompt));
    }
    if (run) {
      EXPECT_EQ(host(rows(*run->prefill_v(), 0, 12)), host(prompt));
    }
  }
}

TEST(KvCache, TruncateThenReappendEqualsAFreshCache) {
  auto prompt = random_array({1, 2, 12, 4}, 12);
  auto tail = random_array({1, 2, 3, 4}, 13);
  KvCache cache = none_cache(16);
  cache.enter_prefill();
  ASSERT_TRUE(cache.update(prompt, prompt, Device::Cpu));
  ASSERT_TRUE(cache.exit_prefill(Device::Cpu));
  // These three rows use other seeds than the tail appended later, so a leftover row that should
  // have been replaced would show up as a difference.
  for (int i = 0; i < 3; ++i) {
    auto step = random_array({1, 2, 1, 4}, 100 + i);
    ASSERT_TRUE(cache.update(step, step, Device::Cpu));
  }
  // The cache has no raw prefill rows, so truncation puts it back into decode even when the length
  // given equals the offset and nothing is cut. A length beyond the offset, 40 against 15, does
  // not extend the cache either.
  cache.enter_prefill();
  ASSERT_TRUE(cache.truncate_to(cache.offset()));
  EXPECT_EQ(cache.phase(), KvPhase::Decode);
  EXPECT_EQ(cache.offset(), 15);
  ASSERT_TRUE(cache.truncate_to(40));
  EXPECT_EQ(cache.offset(), 15);
  ASSERT_TRUE(cache.truncate_to(9));
  EXPECT_EQ(cache.offset(), 9);
  // The reference sees only the first 9 prompt rows. The truncated cache still has room in its
  // mirror where rows 9 to 14 were written, and none of them may appear in its later outputs.
  KvCache fresh = none_cache(16);
  fresh.enter_prefill();
  auto head = rows(prompt, 0, 9);
  ASSERT_TRUE(fresh.update(head, head, Device::Cpu));
  ASSERT_TRUE(fresh.exit_prefill(Device::Cpu));
  for (int i = 0; i < 3; ++i) {
    auto step = rows(tail, i, i + 1);
    auto a = cache.update(step, step, Device::Cpu);
    auto b = fresh.update(step, step, Device::Cpu);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(host(a->first), host(b->first));
    EXPECT_EQ(host(a->second), host(b->second));
  }
}

TEST(KvCache, RingTruncation) {
  // Not wrapped: positions are only uncounted.
  auto ring = KvCache::with_quant_max_seq_window(QK::None, 64, 512);
  auto chunk = random_array({1, 1, 300, 2}, 14);
  ASSERT_TRUE(ring->update(chunk, chunk, Device::Cpu));
  const int32_t write_pos = ring->rotating()->write_pos;
  ASSERT_TRUE(ring->truncate_to(280));
  EXPECT_EQ(ring->rotating()->tokens_seen, 280);
  EXPECT_EQ(ring->rotating()->write_pos, write_pos - 20);
  EXPECT_EQ(ring->offset(), 280);

  // Wrapped: cutting one position keeps a whole window, so the next step sees what a fresh
  // ring fed the same tokens sees.
  auto tokens = random_array({1, 1, 12, 2}, 15);
  // ASSERT_TRUE returns from this lambda only, so a failed step ends the feeding but not the test
  // around it.
  auto feed = [&](KvCache& cache, int32_t count) {
    for (int32_t t = 0; t < count; ++t) ASSERT_TRUE(cache.update(rows(tokens, t, t + 1), rows(tokens, t, t + 1), Device::Cpu));
  };
  auto wrapped = KvCache::with_quant_max_seq_window(QK::None, 64, 4);
  // After 10 tokens the ring holds tokens 6 to 9. Cutting to 9 drops token 9 and leaves 6, 7 and
  // 8; with the next token that makes a full window of 4, the same rows a ring fed only 9 tokens
  // would keep.
  feed(*wrapped, 10);
  ASSERT_TRUE(wrapped->truncate_to(9));
  auto fresh = KvCache::with_quant_max_seq_window(QK::None, 64, 4);
  feed(*fresh, 9);
  auto next = random_array({1, 1, 1, 2}, 16);
  for (int i = 0; i < 3; ++i) {
    auto a = wrapped->update(next, next, Device::Cpu);
    auto b = fresh->update(next, next, Device::Cpu);
    ASSERT_TRUE(a && b);
    // Rows are compared in time order because the two rings may hold the same rows in different
    // slots.
    auto ta = wrapped->rotating()->temporal_order(a->first, Device::Cpu);
    auto tb = fresh->rotating()->temporal_order(b->first, Device::Cpu);
    EXPECT_EQ(host(*ta), host(*tb)) << i;
  }

  // Cutting deeper than the ring can restore is refused and changes nothing.
  auto deep = KvCache::with_quant_max_seq_window(QK::None, 64, 4);
  // The ring holds tokens 6 to 9, so a cut to 7 would leave only token 6. The next step would also
  // need tokens 4 and 5, which have been overwritten, and only a new prefill can bring them back.
  feed(*deep, 10);
  const auto before = host(*deep->rotating()->ring_k);
  auto refused = deep->truncate_to(7);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("re-prefill this layer"), std::string::npos);
  EXPECT_EQ(deep->offset(), 10);
  EXPECT_EQ(host(*deep->rotating()->ring_k), before);
}

TEST(KvCache, DeepCopyIsIndependent) {
  KvCache cache = none_cache(8);
  cache.enter_prefill();
  auto prompt = random_array({1, 2, 4, 4}, 17);
  ASSERT_TRUE(cache.update(prompt, prompt, Device::Cpu));
  ASSERT_TRUE(cache.exit_prefill(Device::Cpu));
  auto first = random_array({1, 2, 1, 4}, 18);
  ASSERT_TRUE(cache.update(first, first, Device::Cpu));  // the mirror now spans the capacity
  cache.set_layer_index(3);
  cache.set_ceiling(64);
  auto copy = cache.try_deep_clone();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->offset(), 5);
  EXPECT_EQ(copy->layer_index(), 3u);
  EXPECT_EQ(copy->ceiling(), 64u);
  EXPECT_EQ(copy->resident_bytes(), cache.resident_bytes());
  // Taken after the clone and before the copy's steps. Those three steps fill the copy's capacity
  // of 8 exactly without growing it, so a write into a shared buffer would change these values.
  const auto original = host(*cache.decode_fp16_k());
  for (int i = 0; i < 3; ++i) {
    auto step = random_array({1, 2, 1, 4}, 200 + i);
    ASSERT_TRUE(copy->update(step, step, Device::Cpu));
  }
  EXPECT_EQ(cache.offset(), 5);
  EXPECT_EQ(host(*cache.decode_fp16_k()), original);
  EXPECT_EQ(copy->offset(), 8);

  auto ring = KvCache::with_quant_max_seq_window(QK::None, 64, 4);
  // Four rows fill the window exactly, and the copy must carry the ring's bookkeeping along with
  // its rows.
  ASSERT_TRUE(ring->update(prompt, prompt, Device::Cpu));
  auto ring_copy = ring->try_deep_clone();
  ASSERT_TRUE(ring_copy && ring_copy->rotating());
  EXPECT_EQ(ring_copy->rotating()->window, 4);
  EXPECT_EQ(ring_copy->rotating()->tokens_seen, 4);
}

// A prompt-cache snapshot is taken right after prefill: it holds the prompt's rows, not a whole
// context of them, and counts them; a copy that goes on with more prompt gets its room back.
TEST(KvCache, ACopyAfterPrefillHoldsAndCountsOnlyItsRows) {
  KvCache cache = none_cache(4096);
  cache.enter_prefill();
  auto prompt = random_array({1, 2, 10, 4}, 31);
  ASSERT_TRUE(cache.update(prompt, prompt, Device::Cpu));
  // One row takes 2 x 4 x 2 = 16 bytes, so 10 rows of keys and values come to 320. The count
  // follows the filled rows although the original's buffer has room for 4096.
  const uint64_t row_bytes = 2u * 4u * 2u;  // heads x head_dim x bf16
  EXPECT_EQ(cache.resident_bytes(), 2u * 10u * row_bytes);
  auto copy = cache.try_deep_clone();
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->prefill_k());
  EXPECT_EQ(copy->prefill_k()->shape()[2], 10);
  EXPECT_EQ(copy->resident_bytes(), 2u * 10u * row_bytes);

  // The original goes on into decode; the copy is unchanged.
  ASSERT_TRUE(cache.exit_prefill(Device::Cpu));
  auto step = random_array({1, 2, 1, 4}, 32);
  ASSERT_TRUE(cache.update(step, step, Device::Cpu));
  EXPECT_EQ(host(*copy->prefill_k()), host(prompt));

  // The copy takes more prompt: the same rows as one fresh cache fed both parts.
  auto more = random_array({1, 2, 6, 4}, 33);
  auto out = copy->update(more, more, Device::Cpu);
  ASSERT_TRUE(out) << out.error().display();
  // The copy held a buffer of just 10 rows, and appending 6 more gives it the full capacity again,
  // so later chunks need not enlarge it one by one.
  EXPECT_EQ(copy->prefill_k()->shape()[2], 4096);
  KvCache fresh = none_cache(4096);
  fresh.enter_prefill();
  ASSERT_TRUE(fresh.update(prompt, prompt, Device::Cpu));
  auto fresh_out = fresh.update(more, more, Device::Cpu);
  ASSERT_TRUE(fresh_out);
  EXPECT_EQ(host(out->first), host(fresh_out->first));
  EXPECT_EQ(host(out->second), host(fresh_out->second));

  // And into decode, where its mirror grows back to the capacity.
  ASSERT_TRUE(copy->exit_prefill(Device::Cpu));
  ASSERT_TRUE(fresh.exit_prefill(Device::Cpu));
  auto next = random_array({1, 2, 1, 4}, 34);
  auto a = copy->update(next, next, Device::Cpu);
  auto b = fresh.update(next, next, Device::Cpu);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(host(a->first), host(b->first));
  EXPECT_EQ(host(a->second), host(b->second));
}

// A copy of raw prefill rows cut back mid-prompt stays in prefill: the rows after the cut come
// from the prompt that resumes it, and the end of prefill then encodes what a fresh prefill of
// that prompt encodes. A cache without raw rows decodes from the cut (above).
TEST(KvCache, ARawCopyCutBackResumesItsPrefill) {
  // Without quantization the raw rows themselves become the mirror, while K8V8 encodes them at the
  // end of prefill. The second case shows whether rows from before the cut find their way into the
  // codes.
  for (const QK kind : {QK::None, QK::K8V8}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto made = KvCache::with_quant_max_seq(kind, 256);
    ASSERT_TRUE(made);
    KvCache cache = std::move(made).value();
    cache.enter_prefill();
    auto prompt = random_array({1, 2, 40, 64}, 41);
    ASSERT_TRUE(cache.update(prompt, prompt, Device::Cpu));
    auto copy = cache.try_deep_clone();
    ASSERT_TRUE(copy);
    ASSERT_TRUE(copy->truncate_to(24));
    EXPECT_EQ(copy->phase(), KvPhase::Prefill);
    EXPECT_EQ(copy->offset(), 24);
    // The 20 new rows start at row 24 and replace rows 24 to 39 of the old prompt in the copy,
    // ending at 44. The original cache must not see this.
    auto other = random_array({1, 2, 20, 64}, 42);
    auto resumed = copy->update(other, other, Device::Cpu);
    ASSERT_TRUE(resumed) << resumed.error().display();

    auto fresh_made = KvCache::with_quant_max_seq(kind, 256);
    ASSERT_TRUE(fresh_made);
    KvCache fresh = std::move(fresh_made).value();
    // The reference takes the same split, 24 rows and then 20, so the only difference between the
    // two caches is the cut itself.
    fresh.enter_prefill();
    auto head = rows(prompt, 0, 24);
    ASSERT_TRUE(fresh.update(head, head, Device::Cpu));
    auto expected = fresh.update(other, other, Device::Cpu);
    ASSERT_TRUE(expected);
    EXPECT_EQ(host(resumed->first), host(expected->first));
    EXPECT_EQ(host(resumed->second), host(expected->second));
    EXPECT_EQ(host(rows(*cache.prefill_k(), 0, 40)), host(prompt)) << "the original keeps its rows";

    ASSERT_TRUE(copy->exit_prefill(Device::Cpu));
    ASSERT_TRUE(fresh.exit_prefill(Device::Cpu));
    EXPECT_EQ(copy->resident_bytes(), fresh.resident_bytes());
    auto next = random_array({1, 2, 1, 64}, 43);
    auto a = copy->update(next, next, Device::Cpu);
    auto b = fresh.update(next, next, Device::Cpu);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(host(a->first), host(b->first));
    EXPECT_EQ(host(a->second), host(b->second));
  }
}

TEST(KvCache, ResidentBytesCountFilledRows) {
  // Each call makes a new array, so keys and values get separate mirrors. The rows are all zero
  // because only sizes are checked.
  auto mirror = [] { return std::move(tessel::mlx::ops::arith::zeros({1, 8, 4096, 128}, Dtype::Bf16, Device::Cpu)).value(); };
  KvCache cache = none_cache(4096).with_decode_fp16_seed(mirror(), mirror());
  // One row is 8 x 128 x 2 = 2048 bytes, so 100 rows take 204800 for keys and the same for values.
  // An offset past the mirror's end is clamped to its 4096 rows, and a negative one counts as
  // zero.
  KvCacheTestPeer::set_offset(cache, 100);
  EXPECT_EQ(cache.resident_bytes(), 2u * 204800);
  KvCacheTestPeer::set_offset(cache, 5000);
  EXPECT_EQ(cache.resident_bytes(), 2u * 8388608);
  KvCacheTestPeer::set_offset(cache, -3);
  EXPECT_EQ(cache.resident_bytes(), 0u);
  auto flat = std::move(tessel::mlx::ops::arith::zeros({4, 5, 6}, Dtype::F32, Device::Cpu)).value();
  // An array with three dimensions has no row axis to cut along, so it is counted whole: 4 x 5 x 6
  // x 4 = 480 bytes, whatever row count is passed.
  EXPECT_EQ(filled_seq_bytes(flat, 1), 480u);
}

TEST(LinearAttnCache, BytesCopyAndEvaluation) {
  LinearAttnCache empty;
  // A cache with no state yet has nothing to evaluate, and this counts as success; copying it
  // gives another empty one.
  EXPECT_TRUE(empty.eval_for_spill());
  EXPECT_EQ(empty.resident_bytes(), 0);
  auto empty_copy = empty.try_deep_clone();
  ASSERT_TRUE(empty_copy);
  EXPECT_FALSE(empty_copy->conv_state || empty_copy->delta_state);

  LinearAttnCache state;
  state.conv_state = std::move(tessel::mlx::ops::arith::zeros({1, 3, 8192}, Dtype::Bf16, Device::Cpu)).value();
  state.delta_state = std::move(tessel::mlx::ops::arith::zeros({1, 32, 128, 128}, Dtype::F32, Device::Cpu)).value();
  EXPECT_TRUE(state.eval_for_spill());
  // The convolution state takes 3 x 8192 x 2 = 49152 bytes and the delta state 32 x 128 x 128 x 4
  // = 2097152, together 2146304.
  EXPECT_EQ(state.resident_bytes(), 2146304);
  auto copy = state.try_deep_clone();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->resident_bytes(), 2146304);
  // Replacing the original's array with a tiny one must not change the size the copy reports,
  // since the copy holds its own state.
  state.delta_state = std::move(tessel::mlx::ops::arith::zeros({1, 1}, Dtype::F32, Device::Cpu)).value();
  EXPECT_EQ(copy->resident_bytes(), 2146304);
}

}  // namespace
