/*
 * Holds one process-wide choice of index kind and builds indexes from it. The choice is an empty
 * optional until the first install fills it, and install and read take the same mutex before
 * touching it. An index keeps the kind it was built with, so an install affects only indexes built
 * after it.
 */
#include <mutex>

#include "common/log.h"
#include "tessel/models/prefix_index/prefix_index.h"

namespace tessel::models {
namespace {

std::mutex& kind_mutex() {
  static std::mutex m;
  return m;
}
// Callers hold kind_mutex() for as long as they use the returned reference.
std::optional<PrefixIndexKind>& kind_cell() {
  static std::optional<PrefixIndexKind> kind;
  return kind;
}

}  // namespace

std::string_view prefix_index_kind_debug(PrefixIndexKind kind) {
  return kind == PrefixIndexKind::Radix ? "Radix" : "Linear";
}

void install_prefix_index_kind(PrefixIndexKind kind) {
  std::lock_guard lock(kind_mutex());
  auto& cell = kind_cell();
  if (!cell) {
    cell = kind;
    common::log(common::LogLevel::Info, "tessel_models::prefix_index", "prefix-index strategy installed",
                {{"kind", std::string(prefix_index_kind_debug(kind))}});
    return;
  }
  // Asking again for the kind already stored is silent; only a differing kind warns.
  if (*cell != kind) {
    common::log(common::LogLevel::Warn, "tessel_models::prefix_index",
                "install_prefix_index_kind called more than once; keeping the first value",
                {{"existing", std::string(prefix_index_kind_debug(*cell))},
                 {"requested", std::string(prefix_index_kind_debug(kind))}});
  }
}

std::optional<PrefixIndexKind> installed_prefix_index_kind() {
  std::lock_guard lock(kind_mutex());
  return kind_cell();
}

std::unique_ptr<PrefixIndex> build_active_index() {
  // An empty optional never equals Radix, so with nothing installed this falls through to the
  // linear index.
  if (installed_prefix_index_kind() == PrefixIndexKind::Radix) return std::make_unique<RadixTree>();
  return std::make_unique<LinearScan>();
}

}  // namespace tessel::models
