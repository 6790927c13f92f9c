/*
 * Serves a prompt from the SSD tier: it hashes the prompt's blocks, finds the longest prefix with
 * an index row, rebuilds that block's layers and readies them for decoding. Opening fixes the
 * seed, layout key and model shape that later lookups use. A rebuilt block must fit the prompt and
 * the model before its caches are cut to the prefix. A block that fails to rebuild or fit loses
 * its index row and the caller gets a miss, while a sound block that cannot serve is kept. Only a
 * failed index query comes back as an error.
 */
#include "durations.h"
#include "tessel/kv-ssd/hydrate.h"

#include <chrono>

#include "common/log.h"
#include "tessel/kv-quant/iso_store.h"
#include "tessel/kv-ssd/block_io.h"
#include "tessel/kv-ssd/hooks.h"
#include "tessel/kv-ssd/spill.h"
#include "tessel/metrics/events.h"
#include "tessel/models/prefix_index/block_hashes.h"

namespace tessel::kv_ssd {

namespace fs = std::filesystem;
using common::LogField;
using common::LogLevel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "tessel_kv_ssd::hydrate";

// Heads and head dimension a rebuilt layer holds, when it says.
std::optional<std::pair<int32_t, int32_t>> heads_and_dim(const kv_quant::KvCache& cache) {
  // The sources are tried in turn: the codec store, the paged store, then the decoded fp16 keys.
  // All are read as [B, H, S, D], hence entries 1 and 3. Nothing comes back when none applies, and
  // misfit() then skips the comparison for that layer.
  const kv_quant::KvStorage& st = cache.storage();
  if (st.k_store) return std::pair{st.k_store->shape()[1], st.k_store->shape()[3]};
  if (st.paged_k && st.paged_k->shape().size() == 4) return std::pair{st.paged_k->shape()[1], st.paged_k->shape()[3]};
  if (cache.decode_fp16_k() && cache.decode_fp16_k()->ndim() == 4) {
    const auto s = cache.decode_fp16_k()->shape();
    return std::pair{s[1], s[3]};
  }
  return std::nullopt;
}

// Why a block that read back cleanly still cannot serve this prompt on this model, if it cannot.
std::optional<std::string> misfit(const HydratedLayers& layers, size_t prefix_len, const std::optional<ModelShape>& model) {
  // This check needs no model. A block of 100 tokens cannot serve a 128-token prefix, while one of
  // 150 can, since its caches are cut back later.
  if (layers.seq_len < 0 || static_cast<size_t>(layers.seq_len) < prefix_len)
    return "block holds " + std::to_string(layers.seq_len) + " tokens, the prefix needs " + std::to_string(prefix_len);
  if (!model) return std::nullopt;
  // A zero in a model field means there is nothing to compare against, so that check is passed
  // over here and below.
  if (model->max_context > 0 && layers.seq_len > model->max_context)
    return "block holds " + std::to_string(layers.seq_len) + " tokens, the model's context is " +
           std::to_string(model->max_context);
  if (model->layers > 0 && layers.caches.size() != model->layers)
    return "block has " + std::to_string(layers.caches.size()) + " layers, the model " + std::to_string(model->layers);
  for (const kv_quant::KvCache& cache : layers.caches) {
    const auto hd = heads_and_dim(cache);
    const bool heads_differ = model->kv_heads > 0 && hd && hd->first != model->kv_heads;
    const bool dim_differs = model->head_dim > 0 && hd && hd->second != model->head_dim;
    if (heads_differ || dim_differs)
      return "block layers hold " + std::to_string(hd->first) + " heads of " + std::to_string(hd->second) +
             ", the model " + std::to_string(model->kv_heads) + " of " + std::to_string(model->head_dim);
  }
  return std::nullopt;
}

// Recurrent states cannot be cut back to the prefix the block's hash stands for: a block whose
// states run past it (as the spills of hybrid prompts that ended off a block boundary once were)
// is sound, but serves no prompt its hash finds.
bool states_past_prefix(const HydratedLayers& layers, size_t prefix_len) {
  return !layers.linear.empty() && static_cast<size_t>(layers.seq_len) != prefix_len;
}

// A block spilled from a longer prompt holds more than the prefix its hash stands for: each
// cache is cut back to the prefix, then given the decode mirror the end of a prefill leaves.
Result<void> prepare_for_decode(std::vector<kv_quant::KvCache>& caches, int32_t prefix_len, mlx::Device device) {
  for (kv_quant::KvCache& cache : caches) {
    // A cache already at or below the prefix is left at its length. The cut comes before the
    // mirror is seeded, so the mirror is made from the shortened stores.
    if (cache.offset() > prefix_len) TRY_VOID(cache.truncate_to(prefix_len));
    TRY_VOID(cache.seed_mirror_from_stores(device));
  }
  return {};
}

}  // namespace

uint64_t block_hash_seed(const kv_quant::KvQuant& quant, uint64_t layout_key) {
  // The salt and the layout key both enter the seed, so the same tokens hash differently under
  // another quantization or layout and do not find each other's blocks.
  return 0xcbf29ce484222325ull ^ quant.cache_key_salt() ^ layout_key;
}

Result<SsdHydrator> SsdHydrator::open(std::string cache_namespace, const kv_quant::KvQuant& quant, uint64_t layout_key,
                                      mlx::Device device, std::optional<ModelShape> model) {
  // The index is opened while cache_namespace still holds its text; it is moved into the hydrator
  // further down.
  auto index = SsdKvIndex::open(cache_namespace);
  if (!index.ok()) return common::fail(Error::mlx("ssd-hydrate index open: " + index.error().text()));
  SsdHydrator h(std::move(index).value());
  h.namespace_ = std::move(cache_namespace);
  h.quant_ = quant;
  h.layout_key_ = layout_key;
  h.seed_ = block_hash_seed(quant, layout_key);
  h.device_ = device;
  h.model_ = model;
  return h;
}

Result<std::optional<HydratedBlock>> SsdHydrator::lookup_seeded(std::span<const uint32_t> tokens) {
  const std::vector<uint64_t> hashes = tessel::models::chained_block_hashes_seeded(tokens, seed_);
  // A prompt with no block hashes is a plain miss and never reaches the index.
  if (hashes.empty()) return std::optional<HydratedBlock>{};
  // The clock starts after hashing, so dur_us covers the index queries, the read, the rebuild and
  // the touch, but not the hashing.
  const Clock::time_point t0 = Clock::now();
  std::optional<KvBlockRow> row;
  size_t block_count = 0;
  // Longest prefix first: with three hashes it asks for the third, second, then first. The
  // decrement still runs after a hit, so the matching length is kept in block_count and not taken
  // from n.
  for (size_t n = hashes.size(); n >= 1 && !row; --n) {
    auto found = index_.get(hash_text(hashes[n - 1]), layout_key_);
    if (!found.ok()) return common::fail(Error::mlx("ssd-hydrate index lookup: " + found.error().text()));
    if (found.value()) {
      row = std::move(found).value();
      block_count = n;
    }
  }
  if (!row) return std::optional<HydratedBlock>{};
  const uint64_t dur_lookup_us = micros_since(t0);
  const size_t prefix_len = block_count * kBlockTokens;

  // Only the namespace's own file for the hash is ever opened or deleted.
  const fs::path own = block_path(index_.folder(), row->hash);
  // A row naming any other path counts as corrupt: its row is removed, but the file it names is
  // neither read nor deleted.
  const bool own_path = own.string() == row->path;
  std::error_code ec;
  const uint64_t bytes_read = own_path ? static_cast<uint64_t>(fs::file_size(own, ec)) : 0;
  uint64_t dur_read_us = 0;
  // Kept apart from the error result because an error leads to deletion, which a sound block must
  // not suffer.
  bool unservable = false;
  // The lambda catches the early returns of TRY, so a failure at any stage lands in rebuilt and
  // reaches the cleanup below, not the caller.
  auto rebuilt = [&]() -> Result<HydratedLayers> {
    if (!own_path) return common::fail(Error::mlx("KV block: index row names '" + row->path + "', not " + own.string()));
    const KvBlockReader reader = TRY(KvBlockReader::open(own, namespace_, quant_));
    dur_read_us = reader.dur_read_us();
    HydratedLayers layers = TRY(reader.hydrate(quant_, device_));
    if (auto why = misfit(layers, prefix_len, model_)) return common::fail(Error::mlx("KV block: " + *why));
    unservable = states_past_prefix(layers, prefix_len);
    // Returns before the caches are cut: the recurrent states would still stand at the longer
    // length and no longer match them.
    if (unservable) return layers;
    const Clock::time_point t_prepare = Clock::now();
    TRY_VOID(prepare_for_decode(layers.caches, static_cast<int32_t>(prefix_len), device_));
    // Preparation time is added to what the reader already counted as finalizing, so the two are
    // reported as one figure.
    layers.dur_finalize_us += micros_since(t_prepare);
    return layers;
  }();
  if (!rebuilt.ok()) {
    common::log(LogLevel::Warn, kTarget, "ssd-hydrate: corrupt block, deleting file + index row, falling back to prefill",
                {{"hash", row->hash}, LogField::number("layout_key", row->layout_key), {"error", rebuilt.error().display()}});
    // A file or a link in the block's place goes; a folder there is not the tier's to remove.
    if (own_path && !fs::is_directory(fs::symlink_status(own, ec))) fs::remove(own, ec);
    // The row goes even when the path was foreign or a folder kept the file from being removed;
    // otherwise the next lookup of this prefix would find the same bad row.
    if (auto removed = index_.remove(row->hash, static_cast<uint64_t>(row->layout_key)); !removed.ok())
      common::log(LogLevel::Warn, kTarget, "ssd-hydrate: index row delete failed",
                  {{"hash", row->hash}, LogField::number("layout_key", row->layout_key),
                   {"error", removed.error().text()}});
    return std::optional<HydratedBlock>{};
  }
  if (unservable) {
    // Kept, and not touched: the next spill of the prefix replaces it, else it is the first to go.
    common::log(LogLevel::Info, kTarget,
                "ssd-hydrate: block's recurrent states run past its prefix, so it cannot serve; prefilling",
                {{"hash", row->hash}, LogField::number("prefix_len", prefix_len),
                 LogField::number("seq_len", rebuilt.value().seq_len)});
    return std::optional<HydratedBlock>{};
  }
  HydratedLayers layers = std::move(rebuilt).value();

  const Clock::time_point t_touch = Clock::now();
  // Runs once the block is known to serve. A failure is logged and the block is still returned, as
  // the caches are already in memory.
  if (auto touched = index_.touch(row->hash, static_cast<uint64_t>(row->layout_key)); !touched.ok())
    common::log(LogLevel::Warn, kTarget, "ssd-hydrate: touch failed", {{"hash", row->hash}, {"error", touched.error().text()}});
  const uint64_t dur_touch_us = micros_since(t_touch);
  const uint64_t dur_us = micros_since(t0);
  common::log(LogLevel::Info, kTarget, "ssd-hydrate: RAM miss served from SSD tier",
              {{"hash", row->hash}, {"path", row->path}, LogField::number("block_count", block_count),
               LogField::number("prefix_len", prefix_len), LogField::number("bytes_read", bytes_read),
               LogField::number("dur_us", dur_us), LogField::number("dur_lookup_us", dur_lookup_us),
               LogField::number("dur_read_us", dur_read_us), LogField::number("dur_dequant_us", layers.dur_dequant_us),
               LogField::number("dur_finalize_us", layers.dur_finalize_us), LogField::number("dur_touch_us", dur_touch_us)});
  if (const auto recorder = metrics::EventRecorder::shared()) {
    auto event = recorder->record_ssd_hydrate({namespace_, bytes_read, dur_us, dur_lookup_us, dur_read_us,
                                               layers.dur_dequant_us, layers.dur_finalize_us, dur_touch_us, block_count});
    if (!event.ok())
      common::log(LogLevel::Warn, kTarget, "ssd-hydrate: event recorder failed (non-fatal)",
                  {{"hash", row->hash}, {"path", row->path}, {"error", event.error().message()}});
  }
  hydrate_hook()(dur_us, bytes_read);

  HydratedBlock out;
  // Tokens and hashes are trimmed to the prefix served. If a five-block prompt matched at
  // block_count 2, the result holds two hashes and 2 × kBlockTokens tokens, and the rest is left
  // to prefill.
  out.tokens.assign(tokens.begin(), tokens.begin() + static_cast<ptrdiff_t>(prefix_len));
  out.caches = std::move(layers.caches);
  out.linear = std::move(layers.linear);
  out.block_hashes.assign(hashes.begin(), hashes.begin() + static_cast<ptrdiff_t>(block_count));
  return std::optional<HydratedBlock>(std::move(out));
}

}  // namespace tessel::kv_ssd
