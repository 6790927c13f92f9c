#pragma once
// The two hooks that join a prompt cache to the SSD tier: a sink that receives every slot the
// cache evicts for room or count, and a source that rebuilds a prompt's longest stored prefix
// on a RAM miss. Without them the cache is RAM-only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "tessel/core/error.h"

namespace tessel::models {

// One cached snapshot.
template <class E>
struct Slot {
  E entry;
  uint64_t last_used = 0;  // cache clock at admission or last match
  uint64_t slot_uid = 0;   // unique within one cache, from 1
};

template <class E>
class SpillSink {
 public:
  virtual ~SpillSink() = default;
  // The slot is dropped right after the call: the sink copies what it keeps. Must return
  // promptly and never block.
  virtual void spill(const Slot<E>& slot) = 0;
  // The process is stopping and the slot stays: as spill, but it may wait a little (a stop
  // has nothing else to do).
  virtual void spill_at_stop(const Slot<E>& slot) { spill(slot); }
  // Waits until what was handed over is written, or the deadline; whether it all was.
  virtual bool wait_written(std::chrono::steady_clock::time_point) { return true; }
};

template <class E>
class SsdHydrate {
 public:
  virtual ~SsdHydrate() = default;
  // The longest stored prefix of the prompt rebuilt as an entry marked hydrated, nothing, or
  // an error.
  virtual Result<std::optional<E>> hydrate(std::span<const uint32_t> tokens) = 0;
};

}  // namespace tessel::models
