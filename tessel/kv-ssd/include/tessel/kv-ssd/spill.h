#pragma once
// The background spiller: snapshots the RAM prompt cache evicts are handed over without waiting
// and written, one at a time on a thread of their own ("tessel-kv-spill"), as block files in a
// namespace folder, each recorded in the namespace's index. The queue holds 16 jobs; a job that
// does not fit is dropped (a lost spill only costs a later prefill). With a budget, the thread
// brings its namespace back within it after each recorded block.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/kv-quant/kvcache.h"
#include "tessel/kv-quant/linear_attn.h"
#include "tessel/kv-quant/quant.h"
#include "tessel/mlx/array.h"

namespace tessel::kv_ssd {

// One evicted snapshot: independent, evaluated copies of its caches.
struct SpillJob {
  std::string model_id;  // the spiller's namespace
  std::vector<kv_quant::KvCache> caches;
  std::vector<kv_quant::LinearAttnCache> linear;
  kv_quant::KvQuant kv_quant;
  uint64_t hash = 0;  // the chained hash of the snapshot's last full block
  uint64_t layout_key = 0;
  // A block already recorded for the hash holds the same prefix: kept, and the write (hundreds
  // of megabytes on a large model) skipped. Unset, the new block replaces it.
  bool keep_stored = false;
};

struct SpillOptions {
  // The namespace's byte budget, held after each recorded block; absent: no limit here.
  std::optional<uint64_t> budget_bytes;
  // Called on the spill thread before each job is written (tests hold the writer with it).
  std::function<void(const SpillJob&)> before_write;
  // Called before each attempt to write a job's block; an error it returns stands for the
  // write's own (tests stand in a full disk with it). Absent: the write runs as it is.
  std::function<std::optional<Error>(const SpillJob&)> write_error;
};

class SsdSpiller {
 public:
  static constexpr size_t kQueueCapacity = 16;

  // Starts the spill thread for the namespace. Never fails: without a thread, every job is
  // dropped as "drain thread gone".
  static SsdSpiller spawn(std::string cache_namespace, uint64_t layout_key, mlx::Device device,
                          SpillOptions options = {});

  SsdSpiller(SsdSpiller&&) noexcept = default;
  SsdSpiller& operator=(SsdSpiller&&) noexcept;
  // The thread finishes the jobs already queued, then ends.
  ~SsdSpiller();

  // Queues the job, or drops it with a warning when 16 are waiting or the thread is gone.
  void try_spill(SpillJob job);

  // Waits until every job queued so far is written (or dropped), or the deadline passes;
  // whether the queue was drained.
  bool wait_written(std::chrono::steady_clock::time_point deadline) const;

  // Whether the namespace holds the block of this hash (under this spiller's layout), marking
  // it used; false when the index cannot tell. Lets a flush skip copying a snapshot at all.
  bool holds(uint64_t hash) const;

  const std::string& model_id() const { return namespace_; }
  uint64_t layout_key() const { return layout_key_; }

  struct Queue;

 private:
  SsdSpiller() = default;
  void close();

  std::shared_ptr<Queue> queue_;
  std::string namespace_;
  uint64_t layout_key_ = 0;
};

// 16 lowercase hexadecimal digits.
std::string hash_text(uint64_t hash);

}  // namespace tessel::kv_ssd
