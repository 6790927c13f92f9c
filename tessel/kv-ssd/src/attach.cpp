/*
 * Turns a model's shape and the tier configuration into an attachment record, bringing the model's
 * namespace on disk into order on the way. Control runs from prepare_attach, which needs an
 * installed configuration, to prepare_attach_with, which derives the layout key, namespace and
 * budget and then calls maintain. Maintenance first drops index rows whose files are missing, then
 * removes files without a row, and only then evicts to the budget. Its failures are logged or
 * passed over, and the attachment is returned regardless.
 */
#include "tessel/kv-ssd/attach.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "common/log.h"
#include "tessel/kv-ssd/hooks.h"
#include "tessel/kv-ssd/spill.h"
#include "tessel/kv-ssd/ssd_index.h"
#include "tessel/models/prefix_index/block_hashes.h"

namespace tessel::kv_ssd {

namespace fs = std::filesystem;
using common::LogField;
using common::LogLevel;

namespace {

constexpr const char* kTarget = "tessel_kv_ssd::ssd_tier";

// Whether a temporary file's name (".tmp<pid>-<random>") names a writer process that no longer
// exists. This process's own files, and names without a process id, are left to their age.
bool written_by_a_dead_process(const std::string& name) {
  // The search starts at 4, just past ".tmp", which the caller has already checked. For
  // ".tmp1234-aB3xYz" the dash is at 8 and the digits at 4 to 7 give 1234. At most nine digits are
  // taken, so the number stays below 1000000000 and fits a 32-bit pid_t.
  const size_t dash = name.find('-', 4);
  if (dash == std::string::npos || dash == 4 || dash > 4 + 9) return false;
  long pid = 0;
  for (size_t i = 4; i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    pid = pid * 10 + (name[i] - '0');
  }
  // Zero must not reach kill, where it addresses the caller's whole process group instead of one
  // process.
  if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
  // Signal 0 delivers nothing and only tests for existence. Any error but ESRCH, such as EPERM for
  // another user's process, means the process is there. A process id that has been reused also
  // looks alive, and the file then waits for the age rule.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes what nothing can reach: temporary files of crashed writers and block files without
// a row, each once it is old enough that no live writer can still be finishing it, or at once
// for a temporary file whose writer process is gone (killed mid-spill).
uint64_t sweep_orphans(SsdKvIndex& index, const std::string& ns) {
  auto named = index.block_paths();
  // Without the list of rows, each block file would look unnamed and could be deleted, so a failed
  // query ends the sweep.
  if (!named.ok()) return 0;
  const std::set<std::string> rows(named.value().begin(), named.value().end());
  const auto cutoff = fs::file_time_type::clock::now() - kOrphanAge;
  uint64_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(index.folder(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    // is_regular_file follows links, so a link to a regular file passes the first test and needs
    // the second to be left alone.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const std::string name = it->path().filename().string();
    const bool temporary = name.rfind(".tmp", 0) == 0;
    // Rows are matched by path text, so block_paths() has to spell a path just as iterating
    // index.folder() does.
    const bool unnamed_block = it->path().extension() == ".kvb" && !rows.count(it->path().string());
    if (!temporary && !unnamed_block) continue;
    const auto written = it->last_write_time(entry_ec);
    const bool writer_gone = temporary && written_by_a_dead_process(name);
    // A file whose age cannot be read is kept, unless its writer is known to be gone.
    if (!writer_gone && (entry_ec || written > cutoff)) continue;
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  if (removed > 0)
    common::log(LogLevel::Info, kTarget, "ssd-tier removed orphaned files at startup",
                {{"namespace", ns}, LogField::number("removed", removed)});
  return removed;
}

void maintain(const std::string& ns, std::optional<uint64_t> budget) {
  auto opened = SsdKvIndex::open(ns);
  if (!opened.ok()) {
    common::log(LogLevel::Warn, kTarget, "ssd-tier startup index open failed; skipping maintenance",
                {{"namespace", ns}, {"error", opened.error().text()}});
    return;
  }
  SsdKvIndex index = std::move(opened).value();
  auto pruned = index.prune_missing();
  if (!pruned.ok())
    common::log(LogLevel::Warn, kTarget, "ssd-tier prune_missing failed", {{"namespace", ns}, {"error", pruned.error().text()}});
  else if (pruned.value() > 0)
    common::log(LogLevel::Info, kTarget, "ssd-tier pruned missing blocks at startup",
                {{"namespace", ns}, LogField::number("pruned", pruned.value())});
  sweep_orphans(index, ns);
  // A failed query counts as 0 bytes, in the log and in the usage hook alike.
  auto total = [&] {
    auto t = index.total_bytes();
    return t.ok() ? t.value() : 0;
  };
  const uint64_t before = total();
  uint64_t evicted_count = 0;
  bool evicted_ok = true;
  if (budget) {
    // The index hands back the files of the evicted blocks, and deleting them is left to the loop
    // below.
    auto evicted = index.evict_lru_until(*budget);
    if (!evicted.ok()) {
      evicted_ok = false;
      common::log(LogLevel::Warn, kTarget, "ssd-tier evict_lru_until failed",
                  {{"namespace", ns}, {"error", evicted.error().text()}});
    } else {
      for (const fs::path& file : evicted.value()) {
        std::error_code ec;
        // fs::remove returning false without an error means the file was already absent, which
        // deserves no warning.
        if (!fs::remove(file, ec) && ec)
          common::log(LogLevel::Warn, kTarget, "ssd-tier evicted-block file remove failed",
                      {{"path", file.string()}, {"error", ec.message()}});
      }
      evicted_count = evicted.value().size();
    }
  }
  if (evicted_ok) {
    common::log(LogLevel::Info, kTarget, "ssd-tier startup evict-to-budget complete",
                {{"namespace", ns}, LogField::number("budget_bytes", budget.value_or(0)),
                 LogField::number("bytes_before", before), LogField::number("bytes_after", total()),
                 LogField::number("evicted", evicted_count)});
    if (evicted_count > 0) evictions_hook()(ns, evicted_count);
  }
  // Usage is reported even when eviction failed or no budget is set.
  bytes_used_hook()(ns, total());
}

}  // namespace

// Hashes the fields joined by colons, so "a:1:12:64:" and "a:11:2:64:" remain different texts.
// Changing the order, the separator or the output of quant.fmt() changes the key for an otherwise
// identical model.
uint64_t layout_key(std::string_view arch, uint64_t n_layers, uint64_t n_kv_heads, uint64_t head_dim,
                    const kv_quant::KvQuant& quant) {
  const std::string text = std::string(arch) + ":" + std::to_string(n_layers) + ":" + std::to_string(n_kv_heads) + ":" +
                           std::to_string(head_dim) + ":" + quant.fmt();
  return tessel::models::fnv1a64(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Zero means no limit on either side, so the smaller non-zero value wins: 20 and 50 give 20, 0 and
// 50 give 50, and 0 and 0 give no budget, for which maintain skips eviction.
std::optional<uint64_t> namespace_budget(const SsdTierConfig& config) {
  const uint64_t p = config.per_namespace_budget_bytes, g = config.global_budget_bytes;
  if (p == 0 && g == 0) return std::nullopt;
  if (p == 0) return g;
  if (g == 0) return p;
  return std::min(p, g);
}

std::optional<SsdAttach> prepare_attach_with(const SsdTierConfig& config, std::string_view arch,
                                             std::string_view model_id, const std::optional<kv_quant::KvQuant>& quant,
                                             uint64_t n_layers, uint64_t n_kv_heads, uint64_t head_dim,
                                             mlx::Device device) {
  // The quantization is part of the layout key, so no key can be formed without it.
  if (!quant) {
    common::log(LogLevel::Warn, kTarget, "SSD tier requested but kv_quant unresolved; skipping attach",
                {{"arch", std::string(arch)}, {"model_id", std::string(model_id)}});
    return std::nullopt;
  }
  SsdAttach attach;
  attach.kv_quant = *quant;
  attach.layout_key = layout_key(arch, n_layers, n_kv_heads, head_dim, *quant);
  attach.device = device;
  common::log(LogLevel::Info, kTarget, "layout_key resolved for SSD tier",
              {{"event", "ssd_layout_key_resolved"}, {"arch", std::string(arch)}, LogField::number("n_layers", n_layers),
               LogField::number("n_kv_heads", n_kv_heads), LogField::number("head_dim", head_dim),
               {"kv_quant", quant->fmt()}, {"layout_key", hash_text(attach.layout_key)}});
  attach.ns = config.default_namespace.value_or(std::string(model_id));
  attach.budget_bytes = namespace_budget(config);
  maintain(attach.ns, attach.budget_bytes);
  return attach;
}

std::optional<SsdAttach> prepare_attach(std::string_view arch, std::string_view model_id,
                                        const std::optional<kv_quant::KvQuant>& quant, uint64_t n_layers,
                                        uint64_t n_kv_heads, uint64_t head_dim, mlx::Device device) {
  const std::optional<SsdTierConfig> config = installed_config();
  if (!config) return std::nullopt;
  return prepare_attach_with(*config, arch, model_id, quant, n_layers, n_kv_heads, head_dim, device);
}

}  // namespace tessel::kv_ssd
