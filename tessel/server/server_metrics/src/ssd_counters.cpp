/*
 * Accumulates SSD-tier figures for the whole process: bytes and evictions by namespace, and
 * latency histograms for spills and hydrations. register_ssd_prom_hooks connects the kv_ssd hooks
 * to the one shared SsdTierCounters, whose mutex guards every update and the copy that snapshot
 * returns.
 */
#include "tessel/server/server_metrics/ssd_counters.h"

#include "tessel/kv-ssd/hooks.h"

namespace tessel::server {

// Takes no lock itself; SsdTierCounters calls it with its mutex held.
void LatencyHistogram::record(uint64_t duration_us) {
  sum += duration_us;
  ++count;
  bool counted = false;
  for (size_t i = 0; i < kBoundsUs.size(); ++i) {
    // Buckets are cumulative and bounds inclusive: once one bound fits, every later bucket is
    // raised too. This relies on kBoundsUs ascending.
    counted = counted || duration_us <= kBoundsUs[i];
    if (counted) ++buckets[i];
  }
  if (!counted) ++overflow;
}

void SsdTierCounters::update_bytes_used(std::string_view name_space, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = accum_.bytes_used.find(name_space);
  if (it == accum_.bytes_used.end()) it = accum_.bytes_used.emplace(std::string(name_space), 0).first;
  // Replaces the old figure, as this is a current size, whereas evictions below are added up.
  it->second = bytes;
}

void SsdTierCounters::increment_evict_total(std::string_view name_space, uint64_t blocks) {
  std::lock_guard lock(mutex_);
  auto it = accum_.evict_total.find(name_space);
  if (it == accum_.evict_total.end()) it = accum_.evict_total.emplace(std::string(name_space), 0).first;
  it->second += blocks;
}

void SsdTierCounters::record_spill(uint64_t duration_us) {
  std::lock_guard lock(mutex_);
  accum_.spill.record(duration_us);
}

void SsdTierCounters::record_hydrate(uint64_t duration_us) {
  std::lock_guard lock(mutex_);
  accum_.hydrate.record(duration_us);
}

SsdTierAccum SsdTierCounters::snapshot() const {
  std::lock_guard lock(mutex_);
  return accum_;
}

// The function-local static is built on first use, and C++ makes that initialisation thread-safe.
SsdTierCounters& ssd_tier_accum() {
  static SsdTierCounters counters;
  return counters;
}

void register_ssd_prom_hooks() {
  // The lambdas capture nothing and reach the counters through ssd_tier_accum, so they hold no
  // reference that could dangle.
  kv_ssd::spill_hook().set([](uint64_t duration_us, uint64_t) { ssd_tier_accum().record_spill(duration_us); });
  kv_ssd::hydrate_hook().set([](uint64_t duration_us, uint64_t) { ssd_tier_accum().record_hydrate(duration_us); });
  kv_ssd::bytes_used_hook().set(
      [](std::string_view name_space, uint64_t bytes) { ssd_tier_accum().update_bytes_used(name_space, bytes); });
  kv_ssd::evictions_hook().set(
      [](std::string_view name_space, uint64_t blocks) { ssd_tier_accum().increment_evict_total(name_space, blocks); });
}

}  // namespace tessel::server
