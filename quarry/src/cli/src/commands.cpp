// The commands that are short sequences of index calls: search and config; scan hands over.

#include <algorithm>
#include <cstdio>

#include "common/log.h"
#include "quarry/core/text.h"
#include "quarry/cli/dispatch.h"
#include "quarry/cli/scan_command.h"
#include "quarry/embed/embedder.h"
#include "quarry/index/index_db.h"
#include "quarry/paths/paths.h"
#include "quarry/retrieve/hybrid.h"

namespace quarry::cli {
namespace {

// Looks for the database before opening it, so a first-time user is told to scan. Opening
// read-only means a search cannot create or change an index.
Result<IndexDb> open_existing_index(const Config& config) {
  const std::filesystem::path db_path = TRY(expand_tilde(config.index.database_path));
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(db_path, ec)))
    return common::fail(Error("no index yet — run `quarry scan` first"));
  return TRY(IndexDb::open_read_only(db_path));
}

// The embedder is given the "models" folder inside the index folder.
Result<std::unique_ptr<Embedder>> build_embedder(const Config& config) {
  const std::filesystem::path index_dir = TRY(config.index_dir());
  return make_embedder(config, index_dir / "models");
}

void print_hits(const std::vector<SearchHit>& hits, std::ostream& out) {
  if (hits.empty()) {
    out << "no results\n";
    return;
  }
  out << hits.size() << " result(s)\n";
  for (const auto& hit : hits) {
    // Names and texts come from the documents: whatever control sequences they hold are shown,
    // never sent to the terminal as such.
    out << "[chunk " << hit.chunk_id << "] " << text::terminal_safe(hit.rel_path);
    if (hit.doc_type) out << " (" << text::terminal_safe(*hit.doc_type) << ")";
    if (hit.score) {
      char score[32];
      std::snprintf(score, sizeof score, "%.3f", static_cast<double>(*hit.score));
      out << " score=" << score;
    }
    std::string text = hit.snippet;
    // Line breaks become spaces first, so a snippet of several lines stays on one indented line
    // below its heading.
    std::replace(text.begin(), text.end(), '\n', ' ');
    out << "\n  " << text::terminal_safe(text) << "\n";
  }
}

}  // namespace

// Chooses between keyword, semantic and combined search. The query is checked before the index is
// opened, so a bad one fails without touching the database.
Result<void> run_search_command(const Invocation& inv) {
  const auto& cmd = std::get<SearchCmd>(inv.cli.command);
  const Config& config = inv.loaded.config;
  std::string query;
  for (const auto& word : cmd.query) query += (query.empty() ? "" : " ") + word;
  TRY_VOID(check_query(query));
  IndexDb db = TRY(open_existing_index(config));
  // The option wins over the configured limit, and both are held to 1 through kSearchLimitMax: 0
  // gives 1 and 500 gives 100.
  const uint32_t limit = std::clamp<uint32_t>(cmd.limit.value_or(config.retrieval.result_limit), 1, kSearchLimitMax);
  RetrievalConfig retrieval = config.retrieval;
  // hybrid_search reads its limit from the configuration, so the copy carries the clamped value;
  // the other searches take it directly.
  retrieval.result_limit = limit;

  std::vector<SearchHit> hits;
  // Comes first because keyword search needs neither stored vectors nor an embedder.
  if (cmd.keyword) {
    hits = TRY(db.search(query, limit));
  } else if (TRY(db.count("embeddings")) == 0) {
    // An index without vectors cannot answer a purely semantic search, so that fails; a plain
    // search goes on with keywords after a warning.
    if (cmd.semantic)
      return common::fail(Error("no embeddings stored yet — run `quarry scan` without --no-embed"));
    common::log(common::LogLevel::Warn, "quarry::cli",
                "semantic search is off (the index holds no vectors): keyword matches only; `quarry scan` "
                "says why when it cannot embed");
    hits = TRY(hybrid_search(db, query, std::nullopt, retrieval));
  } else {
    auto embedder = TRY(build_embedder(config));
    // The vector travels with the id of the embedder that made it.
    QueryVector vector{TRY(embedder->embed_query(query)), embedder->id()};
    hits = cmd.semantic ? TRY(semantic_search(db, vector, limit))
                        : TRY(hybrid_search(db, query, vector, retrieval));
  }
  print_hits(hits, inv.out);
  return {};
}

// `path` prints only the location. `show` prints the loaded configuration as TOML, and secrets are
// redacted before rendering so they do not reach the output.
Result<void> run_config_command(const Invocation& inv) {
  const auto& cmd = std::get<ConfigCmd>(inv.cli.command);
  if (cmd.action == ConfigAction::Path) {
    inv.out << inv.loaded.path.string() << "\n";
    return {};
  }
  auto text = inv.loaded.config.redacted().to_toml_pretty();
  if (!text.ok()) {
    return common::fail(std::move(text)
                            .error()
                            .context("could not serialize configuration")
                            .context("could not render configuration"));
  }
  inv.out << *text;
  return {};
}

// Supplies this build's enrichment pass with its default time limit; run_scan decides whether to
// use it.
Result<void> run_scan_command(const Invocation& inv) {
  return run_scan(inv.loaded.config, std::get<ScanCmd>(inv.cli.command), inv.out, scan_enrich_pass());
}

}  // namespace quarry::cli
