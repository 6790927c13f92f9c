#pragma once
// The SSD tier behind a text family's prompt cache: a spiller per cache as its spill sink and a
// hydrator as its hydrate source, for any entry type built on TextEntry.

#include <memory>
#include <optional>
#include <utility>

#include "tessel/kv-ssd/hydrate.h"
#include "tessel/kv-ssd/spill.h"
#include "tessel/models/prompt_cache/ssd_hooks.h"
#include "tessel/models/text_generation/snapshot_hydrator.h"

namespace tessel::models {

// The spill thread as the prompt cache's spill sink sees it.
class SpillerHandle {
 public:
  explicit SpillerHandle(kv_ssd::SsdSpiller spiller) : spiller_(std::move(spiller)) {}
  const std::string& model_id() const { return spiller_.model_id(); }
  uint64_t layout_key() const { return spiller_.layout_key(); }
  template <class Cache, class Linear>
  void try_spill(SpillJob<Cache, Linear, KvQuantKey> job) {
    kv_ssd::SpillJob out;
    out.model_id = std::move(job.model_id);
    out.caches = std::move(job.caches);
    out.linear = std::move(job.linear_states);
    out.kv_quant = job.kv_quant.quant;
    out.hash = job.key;
    out.layout_key = job.layout_key;
    out.keep_stored = job.keep_stored;
    spiller_.try_spill(std::move(out));
  }
  bool wait_written(std::chrono::steady_clock::time_point deadline) const { return spiller_.wait_written(deadline); }
  bool holds(uint64_t key) const { return spiller_.holds(key); }

 private:
  kv_ssd::SsdSpiller spiller_;
};

template <class E>
class KvSsdBackend final : public SsdTierBackend<E> {
 public:
  // budget: the namespace's (held by the spill thread); model_key: the loaded model's identity,
  // stamped on hydrated entries; model: what a block must fit to be hydrated.
  KvSsdBackend(std::optional<uint64_t> budget, uint64_t model_key, std::optional<kv_ssd::ModelShape> model = std::nullopt)
      : budget_(budget), model_key_(model_key), model_(model) {}

  std::unique_ptr<SpillSink<E>> spawn_spiller(const AttachParams<KvQuantKey>& params) override {
    kv_ssd::SpillOptions options;
    options.budget_bytes = budget_;
    return std::make_unique<SsdSpillSink<E, SpillerHandle>>(
        SpillerHandle(kv_ssd::SsdSpiller::spawn(params.ns, params.layout_key, device_of(params), std::move(options))));
  }

  Result<std::unique_ptr<SsdHydrate<E>>> open_hydrator(const AttachParams<KvQuantKey>& params) override {
    auto opened = kv_ssd::SsdHydrator::open(params.ns, params.kv_quant.quant, params.layout_key, device_of(params), model_);
    if (!opened.ok()) return common::fail(std::move(opened).error());
    auto hydrator = std::make_shared<kv_ssd::SsdHydrator>(std::move(opened).value());
    StoredPrefixLookup lookup = [hydrator](std::span<const uint32_t> tokens) -> Result<std::optional<StoredPrefix>> {
      std::optional<kv_ssd::HydratedBlock> hit = TRY(hydrator->lookup_seeded(tokens));
      if (!hit) return std::optional<StoredPrefix>();
      return std::optional<StoredPrefix>(StoredPrefix{std::move(hit->tokens), std::move(hit->caches),
                                                      std::move(hit->linear), std::move(hit->block_hashes)});
    };
    return std::unique_ptr<SsdHydrate<E>>(
        std::make_unique<SnapshotHydrator<E>>(std::move(lookup), params.kv_quant.quant, model_key_));
  }

 private:
  // The attach parameters carry the device as their flag: set for the GPU.
  static mlx::Device device_of(const AttachParams<KvQuantKey>& params) {
    return params.flag ? mlx::Device::Gpu : mlx::Device::Cpu;
  }

  std::optional<uint64_t> budget_;
  uint64_t model_key_;
  std::optional<kv_ssd::ModelShape> model_;
};

}  // namespace tessel::models
