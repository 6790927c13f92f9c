/*
 * Holds the process-wide SSD tier configuration and clears out cache folders left in the old
 * layout. The configuration sits in one mutex-guarded slot that can be filled a single time, with
 * a config or with an explicit nothing, and readers get a copy of it. The wipe does not use the
 * slot: it scans the direct subfolders of a root, opens each candidate's index read-only to judge
 * its tables, and removes those that match. Filesystem errors in the wipe skip a folder or end the
 * scan, and the outcome still reports what was dropped.
 */
#include "tessel/kv-ssd/ssd_tier.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>

#include "common/lazy_log.h"
#include "common/log.h"
#include "common/sqlite.h"
#include "common/utf8.h"

namespace tessel::kv_ssd {
namespace {

namespace fs = std::filesystem;
using common::LogField;
using common::LogLevel;

constexpr const char* kTarget = "tessel_kv_ssd::ssd_tier";
constexpr double kGib = 1024.0 * 1024.0 * 1024.0;

struct ConfigSlot {
  std::mutex mutex;
  // Kept apart from config because an installed nullopt (tier off) also uses up the one install.
  bool filled = false;
  std::optional<SsdTierConfig> config;
};

ConfigSlot& slot() {
  static ConfigSlot s;
  return s;
}

bool has_table(common::sqlite::Connection& db, const char* name) {
  auto statement =
      db.prepare(std::string("SELECT 1 FROM sqlite_master WHERE type='table' AND name='") + name + "'");
  if (!statement.ok()) return false;
  auto row = statement.value().step();
  return row.ok() && row.value();
}

// Whether the folder's index is the pre-release layout; an index that cannot be opened or read
// is not.
bool is_pre_release_namespace(const fs::path& folder) {
  std::error_code ec;
  const fs::path index = folder / "index.db";
  if (!fs::is_regular_file(fs::symlink_status(index, ec))) return false;
  // The symlink_status test above and SQLITE_OPEN_NOFOLLOW here both decline a linked index.db, so
  // a folder is not judged by a database that lives elsewhere.
  auto db = common::sqlite::Connection::open(index.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
  if (!db.ok()) return false;
  // A schema_version table marks a newer index, so only kv_blocks without it counts as the old
  // layout.
  if (has_table(db.value(), "schema_version")) return false;
  return has_table(db.value(), "kv_blocks");
}

// Counts direct children only, leaving out links and subfolders. A file whose size cannot be read
// adds nothing and a folder that cannot be opened gives 0, so the figure may be below what removal
// frees.
uint64_t regular_file_bytes(const fs::path& folder) {
  uint64_t sum = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    const auto status = it->symlink_status(status_ec);
    if (status_ec || !fs::is_regular_file(status)) continue;
    const uint64_t size = it->file_size(status_ec);
    if (status_ec) continue;
    // Tests the room left before adding, since unsigned addition would wrap; the sum sticks at the
    // maximum.
    sum =
        size > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max() : sum + size;
  }
  return sum;
}

std::string folder_name(const fs::path& folder) {
  const std::string name = folder.filename().string();
  return common::is_valid_utf8(name) ? name : "?";
}

std::string names_text(const std::vector<std::string>& names) {
  std::string text = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += ", ";
    text += "\"" + names[i] + "\"";
  }
  return text + "]";
}

}  // namespace

uint64_t gib_to_bytes(double gib) {
  // Written as a negated comparison so that NaN gives 0 as well as zero and negatives.
  if (!(gib > 0)) return 0;
  const double bytes = std::floor(gib * kGib);
  // The literal is 2^64, which a double holds exactly, unlike the uint64_t maximum; casting a
  // value this large would be undefined. For 1.5 GiB, bytes is 1610612736 and passes straight
  // through.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes);
}

bool install_config(std::optional<SsdTierConfig> config) {
  ConfigSlot& s = slot();
  {
    std::lock_guard lock(s.mutex);
    if (s.filled) {
      common::log(LogLevel::Error, "tessel::ssd_tier",
                  "install_config called more than once \xE2\x80\x94 refusing to re-install; keeping the "
                  "first config");
      return false;
    }
    s.filled = true;
    s.config = config;
  }
  // Logs from the parameter, outside the lock, so readers of the slot do not wait on logging.
  if (config) {
    common::log(
        LogLevel::Info, kTarget, "SSD prompt-cache tier ENABLED",
        {LogField::number("per_namespace_budget_bytes", config->per_namespace_budget_bytes),
         LogField::number("per_namespace_budget_gib",
                          static_cast<double>(config->per_namespace_budget_bytes) / kGib),
         LogField::number("global_budget_bytes", config->global_budget_bytes),
         LogField::number("global_budget_gib", static_cast<double>(config->global_budget_bytes) / kGib),
         {"default_namespace", config->default_namespace.value_or("(model_id)")}});
  } else {
    COMMON_LOG(LogLevel::Debug, kTarget, "SSD prompt-cache tier OFF");
  }
  return true;
}

// Gives nullopt both before any install and after one that turned the tier off.
std::optional<SsdTierConfig> installed_config() {
  ConfigSlot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.config;
}

WipeOutcome wipe_pre_release_v1_namespaces(const fs::path& kv_root) {
  WipeOutcome outcome;
  std::error_code ec;
  // The root itself must be a real folder too: a link there could point anywhere.
  const auto root_status = fs::symlink_status(kv_root, ec);
  if (ec || !fs::is_directory(root_status)) return outcome;

  fs::directory_iterator it(kv_root, ec);
  if (ec) {
    common::log(LogLevel::Warn, kTarget, "ssd-cache wipe scan failed; skipping",
                {{"kv_root", kv_root.string()}, {"error", ec.message()}});
    return outcome;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path folder = it->path();
    std::error_code status_ec;
    // Linked folders fail this test because the link itself is examined, so nothing outside the
    // root is taken for a namespace.
    if (!fs::is_directory(it->symlink_status(status_ec)) || status_ec) continue;
    if (!is_pre_release_namespace(folder)) continue;

    // Measured first, as the files are gone after remove_all.
    const uint64_t bytes = regular_file_bytes(folder);
    std::error_code remove_ec;
    // remove_all removes links it meets as links; it never descends through them.
    fs::remove_all(folder, remove_ec);
    if (remove_ec) {
      common::log(LogLevel::Warn, kTarget, "ssd-cache wipe failed for namespace",
                  {{"namespace", folder.string()}, {"error", remove_ec.message()}});
      continue;
    }
    outcome.dropped.push_back(folder_name(folder));
    outcome.dropped_bytes = bytes > std::numeric_limits<uint64_t>::max() - outcome.dropped_bytes
                                ? std::numeric_limits<uint64_t>::max()
                                : outcome.dropped_bytes + bytes;
  }
  if (outcome.dropped.empty()) {
    COMMON_LOG(LogLevel::Debug, kTarget, "ssd-cache wipe pass \xE2\x80\x94 nothing to drop",
               {{"event", "ssd_cache_pre_release_wipe"},
                {"namespaces", "[]"},
                LogField::number("dropped_bytes", 0)});
  } else {
    common::log(LogLevel::Info, kTarget, "dropped pre-release v1 namespaces",
                {{"event", "ssd_cache_pre_release_wipe"},
                 {"namespaces", names_text(outcome.dropped)},
                 LogField::number("dropped_bytes", outcome.dropped_bytes),
                 {"reason", "pre-release schema upgrade"}});
  }
  return outcome;
}

}  // namespace tessel::kv_ssd
