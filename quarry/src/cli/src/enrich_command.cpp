// `enrich` and `watch`, and the enrichment pass that `scan` runs.

#include "common/log.h"
#include "quarry/cli/dispatch.h"
#include "quarry/cli/scan_command.h"
#include "quarry/embed/embedder.h"
#include "quarry/enrich/enrich.h"
#include "quarry/ingest/ingest.h"
#include "quarry/paths/paths.h"
#include "quarry/watch/watch.h"

namespace quarry::cli {

// Enriches first and embeds second, because the summaries that enrichment stores are themselves
// chunks that need vectors.
Result<void> run_enrich_command(const Invocation& inv) {
  const auto& cmd = std::get<EnrichCmd>(inv.cli.command);
  const Config& config = inv.loaded.config;
  const std::filesystem::path db_path = TRY(expand_tilde(config.index.database_path));
  std::error_code ec;
  // `symlink_status` doesn't follow links, so a dangling symlink counts as present and goes on to
  // `open`. A path that can't be examined counts as missing, since the error goes into `ec`
  // instead of being thrown.
  if (!std::filesystem::exists(std::filesystem::symlink_status(db_path, ec)))
    return common::fail(Error("no index yet — run `quarry scan` first"));
  IndexDb db = TRY(IndexDb::open(db_path));
  const EnrichReport report = TRY(enrich_pending(db, config, cmd.force, cmd.limit.value_or(kNoEnrichLimit), std::nullopt));
  // Returns before an embedder is made, so a pass that achieved nothing doesn't also wait on a
  // model. The summary still goes to the output; the reason goes into the error.
  if (report.nothing_could_be_enriched()) {
    inv.out << report.summary() << "\n";
    return common::fail(Error(report.stop_reason.empty() ? "no document could be enriched"
                                                         : "no document could be enriched: " + report.stop_reason));
  }
  auto embedder = TRY(make_embedder(config, TRY(config.index_dir()) / "models"));
  const uint64_t embedded = TRY(embed_missing(db, *embedder));
  inv.out << report.summary() << ", " << embedded << " summary chunk(s) embedded\n";
  return {};
}

Result<void> run_watch_command(const Invocation& inv) { return run_watch(inv.loaded.config); }

namespace {

// Whole seconds are shown as seconds and anything else stays in milliseconds: 30000 gives "30 s",
// 1500 gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds ms) {
  return ms.count() % 1000 == 0 ? std::to_string(ms.count() / 1000) + " s" : std::to_string(ms.count()) + " ms";
}

}  // namespace

// Builds the callback that `run_scan` calls after its own embedding step. The limit is captured by
// value because the callback outlives this call. An empty optional means there is nothing to
// report, and `run_scan` then prints no enrichment line.
EnrichPass scan_enrich_pass(std::chrono::milliseconds time_limit) {
  return [time_limit](IndexDb& db, const Config& config, std::ostream& note) -> Result<std::optional<std::string>> {
    EnrichTools tools;
    tools.bounds.budget = time_limit;
    tools.bounds.deadline = time_limit;
    // Capturing by reference is fine here: `tools` lives only for this call, as long as `note`
    // does. `std::endl` flushes, so the user reads the notice before the wait begins.
    tools.on_start = [&](size_t batch, const std::string& endpoint) {
      note << "enrichment: asking the language model at " << endpoint << " about " << batch
          << " document(s), for at most " << seconds_text(time_limit) << " (`quarry scan --no-enrich` skips this)"
          << std::endl;
    };
    const EnrichReport report = TRY(enrich_pending(db, config, false, kNoEnrichLimit, std::nullopt, tools));
    if (report.enriched == 0 && report.failed == 0 && report.left == 0) return std::optional<std::string>();
    std::string line = report.summary();
    // With 12 documents left after a 90000 ms limit, the line goes on "; 12 document(s) still wait
    // for enrichment after 90 s". Any other stop adds its own reason instead, if it has one.
    if (report.left > 0) {
      line += "; " + std::to_string(report.left) + " document(s) still wait for enrichment";
      if (report.stop == EnrichStop::Bounded) {
        line += " after " + seconds_text(time_limit) +
                " — `quarry enrich` works through them without a time limit, and the watcher does in the "
                "background";
      } else if (!report.stop_reason.empty()) {
        line += ": " + report.stop_reason;
      }
      line += "; `quarry scan --no-enrich` skips this step";
    }
    return std::optional<std::string>(std::move(line));
  };
}

}  // namespace quarry::cli
