#pragma once
// Per-request telemetry on its way to the metrics database: one MetricEvent per sample, handed
// to the drainer through a bounded channel that never makes the request wait. A full channel
// drops the event and counts it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tessel/server/async/channel.h"

namespace tessel::server {

enum class MetricKind : uint8_t {
  KvCacheBytes,
  TtftWarmMs,
  PromptCacheHits,
  PromptCacheMisses,
  PromptCacheBytes,
  PromptCacheBlockHits,
  PromptCacheBlockMisses,
  PromptCachePartialHits,
  PromptCacheHotCacheHits,
  PromptCacheHotCacheEvictions,
  PromptCacheSsdHits,
  ItlStats,  // p50, p95 and mean step
  QueueWaitMs,
  QueueDepth,
  MetalPeakAllocMb,
  PromptTokensLive,
  CompletionTokensLive,
  ItlP99Ms,
  ItlSpikes,
  Count,  // the number of kinds
};

struct ItlValues {
  double p50_ms = 0;
  double p95_ms = 0;
  double step_mean_ms = 0;
};

// ItlStats carries ItlValues, ItlP99Ms a double; every other kind one unsigned count.
using MetricValue = std::variant<uint64_t, double, ItlValues>;

struct MetricEvent {
  std::string model_id;
  std::string kv_quant;  // the request's cache type as text; "none" when the emitter does not know it
  std::string ts_utc;    // "%Y-%m-%dT%H:%M:%SZ"
  MetricKind kind = MetricKind::KvCacheBytes;
  MetricValue value = uint64_t{0};
  uint64_t ctx_max = 0;  // the context limit in force for the request
};

inline constexpr size_t kDrainerChannelCapacity = 256;

// The sending side of the drainer; copies share the channel and the dropped-events counter.
class DrainerHandle {
 public:
  // A handle without a drainer: every emit is a silent no-op.
  DrainerHandle() = default;
  explicit DrainerHandle(async::Sender<MetricEvent> tx) : tx_(std::move(tx)) {}

  // Hands the event over without waiting. A full channel drops and counts it (a warning on
  // the 1st, 65th, 129th ... drop); a closed channel or no drainer drops it silently.
  void try_emit(MetricEvent event) const;

  uint64_t dropped() const { return dropped_->load(std::memory_order_relaxed); }
  // The shared count itself, for the drainer's own reports (holding it keeps no channel open).
  std::shared_ptr<const std::atomic<uint64_t>> dropped_counter() const { return dropped_; }
  bool has_drainer() const { return tx_.has_value(); }

 private:
  mutable std::optional<async::Sender<MetricEvent>> tx_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// The drainer's channel: the handle to share and the receiving end for the drainer task.
std::pair<DrainerHandle, async::Receiver<MetricEvent>> make_drainer_channel(size_t capacity = kDrainerChannelCapacity);

}  // namespace tessel::server
