#include "durations.h"
#include "tessel/kv-ssd/spill.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "tessel/core/paths.h"
#include "tessel/kv-ssd/block_io.h"
#include "tessel/kv-ssd/hooks.h"
#include "tessel/kv-ssd/ssd_index.h"
#include "tessel/metrics/events.h"

namespace tessel::kv_ssd {

namespace fs = std::filesystem;
using common::LogField;
using common::LogLevel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "tessel_kv_ssd::spill";
// How many blocks a spill may evict to fit on a full disk before it is dropped.
constexpr int kRoomAttempts = 8;

}  // namespace

std::string hash_text(uint64_t hash) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

namespace {

// Whether the hash already has its block on disk; its row is marked used, as a read would.
bool holds_block(SsdKvIndex& index, const fs::path& dir, uint64_t hash_value, uint64_t layout_key) {
  const std::string hash = hash_text(hash_value);
  auto row = index.get(hash, layout_key);
  std::error_code ec;
  if (!row.ok() || !row.value() || !fs::exists(block_path(dir, hash), ec)) return false;
  auto touched = index.touch(hash, layout_key);
  if (common::log_enabled(LogLevel::Debug))
    common::log(LogLevel::Debug, kTarget, "kv-spill: block already on disk, kept",
                {{"hash", hash}, LogField::boolean("touched", touched.ok())});
  return true;
}

}  // namespace

// The queue between the generating side and the spill thread.
struct SsdSpiller::Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable written;  // a job finished, or the thread ended
  std::deque<SpillJob> jobs;
  size_t writing = 0;  // jobs taken off the queue and not yet finished
  bool senders_gone = false;
  bool thread_gone = false;
};

namespace {

struct Drain {
  std::shared_ptr<SsdSpiller::Queue> queue;
  std::string ns;
  mlx::Device device;
  SpillOptions options;

  // The next job, or nothing once the queue is empty and its sender gone.
  std::optional<SpillJob> next() {
    std::unique_lock lock(queue->mutex);
    queue->wake.wait(lock, [&] { return !queue->jobs.empty() || queue->senders_gone; });
    if (queue->jobs.empty()) return std::nullopt;
    SpillJob job = std::move(queue->jobs.front());
    queue->jobs.pop_front();
    queue->writing += 1;
    return job;
  }

  void done() {
    {
      std::lock_guard lock(queue->mutex);
      queue->writing -= 1;
    }
    queue->written.notify_all();
  }

  void finish() {
    {
      std::lock_guard lock(queue->mutex);
      queue->thread_gone = true;
      queue->jobs.clear();
    }
    queue->written.notify_all();
  }

  // The namespace's index, or nothing while another connection holds it past the busy wait; a
  // lock is passing, so the thread opens again at the next job instead of giving the spill up.
  // Any other failure (not a database, another schema) disables the spill for good.
  IndexResult<std::optional<SsdKvIndex>> open_index() {
    auto opened = SsdKvIndex::open(ns);
    if (opened.ok()) return std::optional<SsdKvIndex>(std::move(opened).value());
    if (!opened.error().busy()) return common::fail(std::move(opened).error());
    common::log(LogLevel::Warn, kTarget, "kv-spill: index busy, opening it again at the next job",
                {{"namespace", ns}, {"error", opened.error().text()}});
    return std::optional<SsdKvIndex>{};
  }

  void run() {
    const fs::path dir = tessel::paths::kv_cache_dir(ns);
    auto opened = open_index();
    if (!opened.ok()) return disabled(opened.error());
    std::optional<SsdKvIndex> index = std::move(opened).value();
    common::log(LogLevel::Info, kTarget, "kv-spill: drain thread started", {{"namespace", ns}, {"dir", dir.string()}});
    while (std::optional<SpillJob> job = next()) {
      if (!index) {
        auto again = open_index();
        if (!again.ok()) {
          done();
          return disabled(again.error());
        }
        index = std::move(again).value();
        if (!index) {
          done();  // this job is lost, as one that found the queue full
          continue;
        }
      }
      if (options.before_write) options.before_write(*job);
      if (!job->keep_stored || !holds_block(*index, dir, job->hash, job->layout_key)) write(*index, dir, *job);
      done();
    }
    if (common::log_enabled(LogLevel::Debug))
      common::log(LogLevel::Debug, kTarget, "kv-spill: drain thread exiting (all senders dropped)", {{"namespace", ns}});
    finish();
  }

  void disabled(const SsdKvIndexError& error) {
    common::log(LogLevel::Warn, kTarget, "kv-spill: index open failed, spill disabled",
                {{"namespace", ns}, {"error", error.text()}});
    while (next()) done();
    finish();
  }

  void write(SsdKvIndex& index, const fs::path& dir, const SpillJob& job) {
    const std::string hash = hash_text(job.hash);
    const fs::path path = block_path(dir, hash);
    const Clock::time_point t0 = Clock::now();
    auto attempt = [&]() -> Result<BlockWriteStats> {
      if (options.write_error)
        if (std::optional<Error> error = options.write_error(job)) return common::fail(std::move(*error));
      std::vector<const kv_quant::KvStorage*> storages;
      for (const kv_quant::KvCache& c : job.caches) storages.push_back(&c.storage());
      const std::vector<DecodeSeed> seeds = TRY(none_bf16_payloads(job.caches));
      return serialize_block_refs_timed(path, device, job.model_id, job.kv_quant, storages, seeds, job.linear);
    };
    // A full disk takes the namespace's least recently used blocks, one at a time, until the new
    // block fits: the newest prompt is the likeliest to return, the oldest block the least.
    auto written = attempt();
    for (int freed = 0; !written.ok() && is_out_of_space(written.error()) && freed < kRoomAttempts; ++freed) {
      if (!make_room(index, hash)) break;
      written = attempt();
    }
    if (!written.ok()) {
      common::log(LogLevel::Warn, kTarget, "kv-spill: serialize failed, dropping job",
                  {{"hash", hash}, {"path", path.string()}, {"error", written.error().display()}});
      std::error_code ec;
      fs::remove(path, ec);
      return;
    }
    const BlockWriteStats stats = written.value();
    const Clock::time_point t1 = Clock::now();
    auto recorded = index.record(hash, job.layout_key, path.string(), job.model_id, job.kv_quant.fmt(), stats.bytes);
    if (!recorded.ok()) {
      common::log(LogLevel::Warn, kTarget, "kv-spill: index record failed, dropping job",
                  {{"hash", hash}, LogField::number("layout_key", static_cast<int64_t>(job.layout_key)),
                   {"path", path.string()}, {"error", recorded.error().text()}});
      // A block no row names would only take disk space: nothing can find it.
      std::error_code ec;
      fs::remove(path, ec);
      return;
    }
    const uint64_t dur_index_us = micros_since(t1);
    const uint64_t dur_us = micros_since(t0);
    if (common::log_enabled(LogLevel::Debug))
      common::log(LogLevel::Debug, kTarget, "kv-spill: block written + indexed",
                  {{"hash", hash}, {"path", path.string()}, LogField::number("byte_size", stats.bytes),
                   LogField::number("dur_us", dur_us), LogField::number("dur_serialize_us", stats.dur_serialize_us),
                   LogField::number("dur_write_us", stats.dur_write_us), LogField::number("dur_index_us", dur_index_us)});
    if (const auto recorder = metrics::EventRecorder::shared()) {
      const std::string notes = "{\"bytes\":" + std::to_string(stats.bytes) +
                                ",\"dur_serialize_us\":" + std::to_string(stats.dur_serialize_us) +
                                ",\"dur_write_us\":" + std::to_string(stats.dur_write_us) +
                                ",\"dur_index_us\":" + std::to_string(dur_index_us) + "}";
      auto event = recorder->record({job.model_id, "", "ssd_tier", "ssd_spill", "us", notes, static_cast<double>(dur_us)});
      if (!event.ok())
        common::log(LogLevel::Warn, kTarget, "kv-spill: event recorder failed (non-fatal)",
                    {{"hash", hash}, {"error", event.error().message()}});
    }
    spill_hook()(dur_us, stats.bytes);
    if (options.budget_bytes) hold_budget(index, *options.budget_bytes);
  }

  // Removes the namespace's least recently used block to make room for `hash`; false when there
  // is none to remove.
  bool make_room(SsdKvIndex& index, const std::string& hash) {
    auto total = index.total_bytes();
    if (!total.ok() || total.value() == 0) return false;
    auto evicted = index.evict_lru_until(total.value() - 1);
    if (!evicted.ok() || evicted.value().empty()) return false;
    for (const fs::path& file : evicted.value()) {
      std::error_code ec;
      fs::remove(file, ec);
    }
    common::log(LogLevel::Info, kTarget, "kv-spill: disk full, evicted the least recently used block to make room",
                {{"namespace", ns}, {"hash", hash}, LogField::number("evicted", evicted.value().size())});
    evictions_hook()(ns, evicted.value().size());
    return true;
  }

  // Spills go on while a server runs: the namespace is brought back within its budget here,
  // least recently used blocks first (the block just written is the most recent).
  void hold_budget(SsdKvIndex& index, uint64_t budget) {
    auto evicted = index.evict_lru_until(budget);
    if (!evicted.ok()) {
      common::log(LogLevel::Warn, kTarget, "kv-spill: budget eviction failed",
                  {{"namespace", ns}, {"error", evicted.error().text()}});
      return;
    }
    if (evicted.value().empty()) return;
    for (const fs::path& file : evicted.value()) {
      std::error_code ec;
      fs::remove(file, ec);
    }
    common::log(LogLevel::Info, kTarget, "kv-spill: evicted blocks over budget",
                {{"namespace", ns}, LogField::number("evicted", evicted.value().size()),
                 LogField::number("budget_bytes", budget)});
    evictions_hook()(ns, evicted.value().size());
    if (auto total = index.total_bytes(); total.ok()) bytes_used_hook()(ns, total.value());
  }
};

}  // namespace

SsdSpiller SsdSpiller::spawn(std::string cache_namespace, uint64_t layout_key, mlx::Device device, SpillOptions options) {
  SsdSpiller spiller;
  spiller.queue_ = std::make_shared<Queue>();
  spiller.namespace_ = cache_namespace;
  spiller.layout_key_ = layout_key;
  try {
    std::thread thread([drain = Drain{spiller.queue_, std::move(cache_namespace), device, std::move(options)}]() mutable {
      pthread_setname_np(pthread_self(), "tessel-kv-spill");
      drain.run();
    });
    thread.detach();
  } catch (const std::system_error&) {
    spiller.queue_->thread_gone = true;
  }
  return spiller;
}

SsdSpiller& SsdSpiller::operator=(SsdSpiller&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
    namespace_ = std::move(other.namespace_);
    layout_key_ = other.layout_key_;
  }
  return *this;
}

SsdSpiller::~SsdSpiller() { close(); }

void SsdSpiller::close() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->senders_gone = true;
  }
  queue_->wake.notify_all();
  queue_.reset();
}

void SsdSpiller::try_spill(SpillJob job) {
  const std::string hash = hash_text(job.hash);
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->thread_gone) {
      common::log(LogLevel::Warn, kTarget, "kv-spill: drain thread gone, dropping spill job", {{"hash", hash}});
      return;
    }
    if (queue_->jobs.size() >= kQueueCapacity) {
      common::log(LogLevel::Warn, kTarget, "kv-spill: channel full, dropping spill job (disk can't keep up)",
                  {{"hash", hash}});
      return;
    }
    queue_->jobs.push_back(std::move(job));
  }
  queue_->wake.notify_one();
}

bool SsdSpiller::holds(uint64_t hash) const {
  auto index = SsdKvIndex::open(namespace_);
  return index.ok() && holds_block(index.value(), tessel::paths::kv_cache_dir(namespace_), hash, layout_key_);
}

bool SsdSpiller::wait_written(Clock::time_point deadline) const {
  if (!queue_) return true;
  std::unique_lock lock(queue_->mutex);
  return queue_->written.wait_until(lock, deadline, [&] {
    return queue_->thread_gone || (queue_->jobs.empty() && queue_->writing == 0);
  });
}

}  // namespace tessel::kv_ssd
