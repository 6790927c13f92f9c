#pragma once
// The server's live view of the SSD KV tier: footprint and evictions per namespace, and the
// spill and hydrate latencies as histograms. One process-wide accumulator, fed through the
// tier's report slots and read by GET /metrics. Nothing is ever reset or removed.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tessel::server {

struct LatencyHistogram {
  // Upper bounds of the buckets, in microseconds.
  static constexpr std::array<uint64_t, 9> kBoundsUs = {100, 500, 1000, 5000, 10000, 50000, 100000, 500000, 1000000};

  std::array<uint64_t, 9> buckets{};  // cumulative: an observation counts in every bucket at or above it
  uint64_t overflow = 0;              // observations above the last bound (in no bucket)
  uint64_t sum = 0;                   // microseconds
  uint64_t count = 0;                 // every observation, the overflow included

  void record(uint64_t duration_us);
};

struct SsdTierAccum {
  std::map<std::string, uint64_t, std::less<>> bytes_used;   // last footprint reported per namespace
  std::map<std::string, uint64_t, std::less<>> evict_total;  // blocks evicted per namespace
  LatencyHistogram spill;
  LatencyHistogram hydrate;
};

class SsdTierCounters {
 public:
  void update_bytes_used(std::string_view name_space, uint64_t bytes);
  void increment_evict_total(std::string_view name_space, uint64_t blocks);
  void record_spill(uint64_t duration_us);
  void record_hydrate(uint64_t duration_us);
  // A copy taken under the lock.
  SsdTierAccum snapshot() const;

 private:
  mutable std::mutex mutex_;
  SsdTierAccum accum_;
};

// The process-wide accumulator, created on first use.
SsdTierCounters& ssd_tier_accum();

// Fills the SSD tier's four report slots with the accumulator's operations (the byte counts
// of spills and hydrations are not used). Run once at start; slots already filled keep theirs.
void register_ssd_prom_hooks();

}  // namespace tessel::server
