// The markdown champions page.

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "common/unicode_case.h"
#include "fixed_text.h"
#include "utf8_text.h"
#include "tessel/metrics/export.h"

namespace tessel::metrics {
namespace {

// The page's fixed opening. The peer server that needs an API key is listed without one:
// the page is committed and shared, and a key does not belong in it.
constexpr std::string_view kPreamble =
    "<!-- GENERATED FILE — do not hand-edit. Run: tessel metrics export --markdown > BENCHMARK_CHAMPIONS.md -->\n"
    "# BENCHMARK_CHAMPIONS — best observed metrics per (model, backend, quant)\n"
    "\n"
    "**Append-only highest-record table.** Each cell holds the BEST observed metric across all runs. Update only if "
    "new metric is **strictly higher** (decode_tps, prefill_tps) or **strictly lower** (TTFT, peak_rss). Even +0.1% "
    "wins update the cell.\n"
    "\n"
    "**Never delete rows.** Never overwrite with worse numbers.\n"
    "\n"
    "## Scope (2026-05-09)\n"
    "\n"
    "**In scope**: Gemma + Qwen + Vedade families only. 9 models.\n"
    "\n"
    "**Out of scope (excluded by user direction 2026-05-09)**:\n"
    "- `mlx-community__Laguna-XS.2-mxfp8` (Laguna arch — out-of-tree custom arch)\n"
    "- `mlx-community__DR-Venus-4B-RL-mlx-8Bit` (Qwen3 dense, redundant with Vedade/medgemma)\n"
    "\n"
    "These models are dropped from the table, regression smokes, and future optimization tasks (#126-#133).\n"
    "\n"
    "## Methodology\n"
    "\n"
    "- **Context**: 4096-token prompt (`Tollgate/prompts/longctx_4k.json`), 8192 max-ctx server config, 32 max_tokens "
    "decode (server cap respected), 2 runs per cell (cold + warm), warm = 2nd run.\n"
    "- **Hardware**: M5 Max 128 GB, macOS 25.4.0, single MLX process at a time.\n"
    "- **Metric units**: TPS = tokens/second; TTFT = milliseconds; RSS = megabytes.\n"
    "- **Cells**:\n"
    "  - Numeric value = best observed metric.\n"
    "  - `x` = backend supports the (model, quant) but produces incorrect output (gibberish, empty, GPU timeout).\n"
    "  - `N/A` = backend does not support this (model, quant) combination structurally (e.g. ollama doesn't have "
    "z-lab/PARO checkpoints).\n"
    "  - `-` = not yet measured.\n"
    "- **Source-of-truth**: `metrics/runs.db` (SQLite). Cited per update in commit messages.\n"
    "\n"
    "## Update protocol\n"
    "\n"
    "1. Run bench. Capture decode_tps_warm, prefill_tps, ttft_cold, ttft_warm, peak_rss for each (model × backend × "
    "weight_quant × kv_quant) cell.\n"
    "2. Recorder appends to `observations`; the `bests` VIEW picks the champion per cell.\n"
    "3. Regenerate this file: `tessel metrics export --markdown --scope config/scope.toml > BENCHMARK_CHAMPIONS.md`.\n"
    "4. Commit message format: `bench(records): <model> <backend> <quant> +X% <metric>` if a record was beaten.\n"
    "\n"
    "## Backends\n"
    "\n"
    "| Code | Path / Description |\n"
    "|---|---|\n"
    "| `tessel` | `<TESSEL_ROOT>/target/release/tessel serve` |\n"
    "| `mlx-lm` | `<mlx-lm>/.venv/bin/python -m mlx_lm.server` |\n"
    "| `mlx-lm-tq` | `<mlx-lm-turboquant>/.venv/bin/python -m mlx_lm.server` |\n"
    "| `oMLX` | `<oMLX>/...` (needs an API key, not shown here) |\n"
    "| `ollama` | `ollama serve` (system app) |\n"
    "| `paroquant` | `<paroquant>/.venv/bin/python -m paroquant.cli.serve` (venv inside the cloned repo) |\n"
    "\n"
    "## Quant families\n"
    "\n"
    "| Code | Description |\n"
    "|---|---|\n"
    "| `affine 8b` | Per-group int8 affine, group_size=64 |\n"
    "| `affine 4b` | Per-group int4 affine, group_size=64 |\n"
    "| `2-bit ternary` | TheStage-style ternary 2-bit |\n"
    "| `mxfp8 g32` | Microscaling FP8, group_size=32 |\n"
    "| `paroquant int4` | Z-Lab pairwise-rotation INT4 (z-lab/*-PARO) |\n"
    "| `kv-k8v4` | KV-cache: K=q8_0, V=TurboQuant 4-bit |\n"
    "| `kv-k8v8` | KV-cache: K=q8_0, V=q8_0 |\n"
    "| `kv-planar` | KV-cache: K=q8_0, V=PlanarQuant 4-bit |\n"
    "\n"
    "---\n"
    "\n";

// How a backend is shown and where its rows stand in a model's table; other codes are shown
// as stored and come after these.
struct BackendRow {
  // The code as it stands in the database rows, compared byte for byte.
  std::string_view code;
  std::string_view shown;
};
// The position in this array is the sort rank, so moving a line moves that backend in the tables.
constexpr std::array<BackendRow, 6> kBackendRows = {{
    {"tessel", "tessel"},
    {"mlx_lm", "mlx-lm"},
    {"mlx_lm_tq", "mlx-lm-tq"},
    {"omlx", "oMLX"},
    {"ollama", "ollama"},
    {"paroquant", "paroquant"},
}};

// One numeric column: its heading, the metric that fills it and the decimals passed to fixed_text.
struct MetricColumn {
  std::string_view heading;
  std::string_view metric;
  int decimals;
};
// The metric texts must equal the stored names exactly; a misspelt one raises no error and fills
// its column with "-". Adding or removing a column also means changing kTableSeparator and the
// count of N/A cells in render_model_table.
constexpr std::array<MetricColumn, 5> kMetricColumns = {{
    {"Decode TPS warm", "decode_tps_warm", 2},
    {"Prefill TPS", "prefill_tps", 0},
    {"TTFT cold (ms)", "ttft_cold_ms", 0},
    {"TTFT warm (ms)", "ttft_warm_ms", 0},
    {"Peak RSS (MB)", "peak_rss_mb", 0},
}};

// Ten columns: two for the backend and KV quantization, five metrics, two KV figures aligned
// right, and the update note.
constexpr std::string_view kTableSeparator = "|---|---|---:|---:|---:|---:|---:|---:|---:|---|\n";
// Only a note that begins with this text is suppressed; the same text further in is shown.
constexpr std::string_view kLegacyNoteMarker = "legacy_run_key=";
constexpr size_t kNoteExcerptChars = 80;
constexpr double kBytesPerGb = 1073741824.0;  // 2^30, though the column says GB

// For example, "omlx" gives 3 and a code missing from the table gives 6, which places it after the
// known ones.
size_t backend_rank(std::string_view code) {
  for (size_t i = 0; i < kBackendRows.size(); ++i)
    if (kBackendRows[i].code == code) return i;
  return kBackendRows.size();
}

std::string backend_shown(std::string_view code) {
  const size_t rank = backend_rank(code);
  return std::string(rank < kBackendRows.size() ? kBackendRows[rank].shown : code);
}

// The stored value "none" means an unquantized cache, which the page calls bf16 KV; other values
// are shown unchanged.
std::string kv_shown(std::string_view kv_quant) { return kv_quant == "none" ? "bf16 KV" : std::string(kv_quant); }

using Identity = std::pair<std::string, std::string>;  // (model_namespace, model)

// A model as the page shows it, built from a scope entry or from the rows themselves, so that the
// rendering code needs no second path.
struct ResolvedModel {
  std::string label;
  std::string arch;
  std::string weight_quant_display;
  std::vector<Identity> identities;  // the model's own first, then its aliases
  std::vector<Unsupported> unsupported;
};

std::string label_of(std::string_view model_namespace, std::string_view model) {
  return std::string(model_namespace) + "__" + std::string(model);
}

// With a scope, its entries decide which models appear and in what order: a listed model without
// rows still gets a section, and rows of unlisted identities get none. Without one, each identity
// found in the rows becomes a model of its own.
std::vector<ResolvedModel> resolve_models(const std::vector<BestRow>& rows, const ScopeFile* scope) {
  std::vector<ResolvedModel> models;
  // Tests for a missing scope, not an empty one; a scope that lists no models gives a page without
  // model sections.
  if (scope) {
    for (const ScopeModel& m : scope->model) {
      ResolvedModel r{label_of(m.namespace_, m.name), m.arch, m.weight_quant_display, {{m.namespace_, m.name}}, m.unsupported};
      for (const Alias& alias : m.aliases) r.identities.emplace_back(alias.namespace_, alias.name);
      models.push_back(std::move(r));
    }
    return models;
  }
  // The set removes repeats and puts the models in byte order of namespace and then name.
  std::set<Identity> seen;
  for (const BestRow& row : rows) seen.emplace(row.cell.model_namespace, row.cell.model);
  for (const Identity& id : seen) models.push_back({label_of(id.first, id.second), "unknown", "unknown", {id}, {}});
  return models;
}

// The smallest KV-cache size per (model_namespace, model, ctx_max, kv_quant), whatever the
// backend, weight quantization or prompt.
using KvKey = std::tuple<std::string, std::string, int64_t, std::string>;
using KvBytes = std::map<KvKey, double>;

// These sizes are collected over the full list because a model's ratio may need a size measured on
// another backend.
KvBytes kv_bytes_of(const std::vector<BestRow>& rows) {
  KvBytes sizes;
  for (const BestRow& row : rows) {
    if (row.metric != "kv_cache_bytes") continue;
    KvKey key{row.cell.model_namespace, row.cell.model, row.cell.ctx_max, row.cell.kv_quant};
    // try_emplace stores the first size of a key and otherwise returns the one present, which is
    // then lowered if needed: 900 followed by 700 leaves 700.
    auto [at, fresh] = sizes.try_emplace(std::move(key), row.value);
    if (!fresh) at->second = std::min(at->second, row.value);
  }
  return sizes;
}

// The positions of each identity's rows, so that a model's tables read only its own rows
// instead of the whole list once per model.
using RowIndex = std::map<Identity, std::vector<size_t>>;

// Positions are appended while walking the list forward, so each identity's list is ascending.
RowIndex index_rows(const std::vector<BestRow>& rows) {
  RowIndex index;
  for (size_t i = 0; i < rows.size(); ++i) index[{rows[i].cell.model_namespace, rows[i].cell.model}].push_back(i);
  return index;
}

// A model's rows of all its identities, in the order of the full list.
std::vector<const BestRow*> rows_of(const ResolvedModel& model, const std::vector<BestRow>& rows, const RowIndex& index) {
  std::vector<size_t> positions;
  for (const Identity& id : model.identities) {
    auto found = index.find(id);
    if (found != index.end()) positions.insert(positions.end(), found->second.begin(), found->second.end());
  }
  // The lists of several identities were joined one after another; sorting restores the order of
  // the full list, which decides ties later on.
  std::sort(positions.begin(), positions.end());
  // An alias that repeats the model's own identity or another alias would bring in the same rows
  // twice.
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::vector<const BestRow*> out;
  out.reserve(positions.size());
  // The pointers refer to elements of the caller's vector, which must stay alive and unchanged
  // while they are in use.
  for (size_t i : positions) out.push_back(&rows[i]);
  return out;
}

using PairKey = std::pair<std::string, std::string>;  // (backend, kv_quant)
using PairRows = std::map<std::string, const BestRow*>;  // by metric name

// The smallest KV size of the model's identities at a context and KV quantization.
std::optional<double> kv_size(const ResolvedModel& model, const KvBytes& sizes, int64_t ctx_max, const std::string& kv_quant) {
  // Stays empty when no identity has a size for this context and quantization, which is shown as
  // "-".
  std::optional<double> smallest;
  for (const Identity& id : model.identities) {
    auto found = sizes.find(KvKey{id.first, id.second, ctx_max, kv_quant});
    if (found != sizes.end() && (!smallest || found->second < *smallest)) smallest = found->second;
  }
  return smallest;
}

// The first 80 characters of a note, trimmed of white space and trailing ";"; empty for
// none, for an empty note and for the marker of legacy imports.
std::string note_excerpt(const std::optional<std::string>& notes) {
  if (!notes || notes->empty() || notes->starts_with(kLegacyNoteMarker)) return {};
  // The prefix is cut before trimming, so the result can be shorter than 80 characters even for a
  // long note.
  std::string_view excerpt = common::trim_unicode_whitespace(utf8_prefix(*notes, kNoteExcerptChars));
  while (!excerpt.empty() && excerpt.back() == ';') excerpt.remove_suffix(1);
  // Removing semicolons can uncover white space, so it is trimmed again: "warm run ;;" becomes
  // "warm run " and then "warm run".
  return std::string(common::trim_unicode_whitespace(excerpt));
}

// Needs at least one kept row, since newest is used without a check. It looks at the champions of
// all metrics of the pair, so the date and run can come from a metric that has no column.
std::string updated_cell(const PairRows& kept) {
  const BestRow* newest = nullptr;
  for (const auto& [metric, row] : kept)
    if (!newest || row->ts_utc > newest->ts_utc) newest = row;
  // Takes the part before the T; a timestamp without one is shown whole.
  const std::string date = newest->ts_utc.substr(0, newest->ts_utc.find('T'));
  const std::string excerpt = note_excerpt(newest->notes);
  return date + " `" + newest->run_id + "`" + (excerpt.empty() ? "" : " — " + excerpt);
}

// Writes the opening bar but not the closing one, so each row must end with a last cell that adds
// the bar and the newline.
void append_cell(std::string& out, std::string_view text) {
  out += "| ";
  out += text;
  out += ' ';
}

// Builds one model's table in three steps: reduce the rows to the best one per backend, KV
// quantization and metric, write a line for each pair, then add the backends that do not run the
// model. The count in rendered_cells carries on from model to model.
std::string render_model_table(const ResolvedModel& model, const std::vector<const BestRow*>& rows, const KvBytes& sizes,
                               size_t& rendered_cells) {
  std::map<PairKey, PairRows> pairs;
  for (const BestRow* row : rows) {
    // A reference to the map's slot, so assigning to kept updates the map. A new slot holds null,
    // which marks the first row of that metric.
    const BestRow*& kept = pairs[{row->cell.backend, row->cell.kv_quant}][row->metric];
    if (!kept) {
      kept = row;
    } else if (row->direction == "lower_better" ? row->value < kept->value : row->value > kept->value) {
      // The comparison is strict, so on a tie the earlier row stays. With "lower_better", 120
      // followed by 95 keeps 95; any other direction text counts as higher being better.
      kept = row;
    }
  }
  // Sorts pointers to the map's entries rather than copies; they stay valid because the map is not
  // changed after this point.
  std::vector<const std::pair<const PairKey, PairRows>*> ordered;
  for (const auto& entry : pairs) ordered.push_back(&entry);
  // The map is in (backend, kv_quant) byte order already; the rank goes first.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return backend_rank(a->first.first) < backend_rank(b->first.first); });

  std::string out = "| Backend | KV-quant ";
  for (const MetricColumn& column : kMetricColumns) append_cell(out, column.heading);
  out += "| KV GB | reduction vs bf16 | Updated |\n";
  out += kTableSeparator;

  for (const auto* entry : ordered) {
    const auto& [backend, kv_quant] = entry->first;
    const PairRows& kept = entry->second;
    append_cell(out, backend_shown(backend));
    append_cell(out, kv_shown(kv_quant));
    for (const MetricColumn& column : kMetricColumns) {
      auto found = kept.find(std::string(column.metric));
      if (found == kept.end()) {
        append_cell(out, "-");
        continue;
      }
      append_cell(out, fixed_text(found->second->value, column.decimals));
      // Counts measured values in the metric columns only; dashes, N/A and the KV figures are left
      // out.
      ++rendered_cells;
    }
    // Both KV figures use one context size, taken from the kept metric that comes first by name,
    // so the ratio below compares sizes at the same context.
    const int64_t context = kept.begin()->second->cell.ctx_max;
    const std::optional<double> kv = kv_size(model, sizes, context, kv_quant);
    // The unquantized size of the same model at that context, from whichever backend measured the
    // smallest.
    const std::optional<double> reference = kv_size(model, sizes, context, "none");
    append_cell(out, kv ? fixed_text(*kv / kBytesPerGb, 3) + " GB" : "-");
    // A fraction of the unquantized size, not a saving: half the bytes give 0.5, and an
    // unquantized row is compared with itself. A missing or zero reference gives "-" and avoids
    // dividing by zero.
    append_cell(out, kv && reference && *reference > 0 ? fixed_text(*kv / *reference, 2) + "x" : "-");
    out += "| " + updated_cell(kept) + " |\n";
  }

  for (const Unsupported& u : model.unsupported) {
    // Measured rows win over the scope file, so a backend listed as unsupported is left out here
    // once it has a result. The comparison uses stored codes, so the scope file has to say mlx_lm,
    // not mlx-lm.
    const bool measured = std::any_of(ordered.begin(), ordered.end(), [&](const auto* e) { return e->first.first == u.backend; });
    if (measured) continue;
    append_cell(out, backend_shown(u.backend));
    append_cell(out, "–");
    // Seven cells cover the five metric columns and the two KV columns.
    for (int i = 0; i < 7; ++i) append_cell(out, "N/A");
    out += "| " + u.reason.value_or("not applicable") + " |\n";
  }
  return out;
}

// Compares the best warm decode speed of any backend with tessel's own best. Without such a row
// the value cells show "-", but the model keeps its line.
std::string summary_row(const ResolvedModel& model, const std::vector<const BestRow*>& rows) {
  const BestRow* best = nullptr;
  const BestRow* tessel = nullptr;
  for (const BestRow* row : rows) {
    if (row->metric != "decode_tps_warm") continue;
    // Higher is taken as better without reading the direction, as only decode_tps_warm gets this
    // far. On a tie the earlier row is named as the holder.
    if (!best || row->value > best->value) best = row;
    if (row->cell.backend == "tessel" && (!tessel || row->value > tessel->value)) tessel = row;
  }
  std::string gap = "-";
  if (best && tessel && best->value > 0) {
    // Never above zero, because best also covers tessel's rows: a best of 50 against 45 for tessel
    // gives -10, and a record held by tessel gives 0.
    const double g = (tessel->value - best->value) / best->value * 100;
    // Differences under 0.005 percent are written as a plain 0%, so a negligible gap carries no
    // sign or decimals.
    gap = std::fabs(g) < 0.005 ? "0%" : fixed_text(g, 1, true) + "%";
  }
  std::string out;
  append_cell(out, model.label);
  append_cell(out, best ? fixed_text(best->value, 2) : "-");
  append_cell(out, best ? backend_shown(best->cell.backend) + " (" + kv_shown(best->cell.kv_quant) + ")" : "-");
  append_cell(out, tessel ? fixed_text(tessel->value, 2) : "-");
  append_cell(out, gap);
  out += "| " + (tessel ? kv_shown(tessel->cell.kv_quant) : std::string("-")) + " |\n";
  return out;
}

// The two counts differ in kind: the first is the number of rows given, including those the scope
// leaves out, and the second is the number of metric values printed.
std::string provenance(std::string_view exported_at, size_t best_rows, size_t rendered_cells) {
  return "## Provenance\n\n- Exported at: `" + std::string(exported_at) + "`\n- Distinct champions (bests rows): " +
         std::to_string(best_rows) + "\n- Table cells rendered: " + std::to_string(rendered_cells) + "\n";
}

}  // namespace

// The export time comes in as an argument, so this function reads neither the clock nor the
// database.
std::string render_champions_page(const std::vector<BestRow>& rows, const ScopeFile* scope, std::string_view exported_at) {
  std::string page;
  page.reserve(16384);
  page += kPreamble;
  // Without rows the page ends early, and even the models of a given scope are not listed.
  if (rows.empty()) {
    page += "*No observations in database.*\n\n";
    page += provenance(exported_at, 0, 0);
    return page;
  }

  const KvBytes sizes = kv_bytes_of(rows);
  const RowIndex index = index_rows(rows);
  const std::vector<ResolvedModel> models = resolve_models(rows, scope);
  // Holds the rows of models[i] at the same index i, gathered once because both the tables and the
  // summary read them.
  std::vector<std::vector<const BestRow*>> model_rows;
  model_rows.reserve(models.size());
  for (const ResolvedModel& model : models) model_rows.push_back(rows_of(model, rows, index));

  // Must be filled by the tables before the provenance section prints it.
  size_t rendered_cells = 0;
  page += "## Records\n\n";
  for (size_t i = 0; i < models.size(); ++i) {
    const ResolvedModel& model = models[i];
    page += "### `" + model.label + "` (" + model.arch + ", " + model.weight_quant_display + ")\n\n";
    page += render_model_table(model, model_rows[i], sizes, rendered_cells);
    page += '\n';
  }

  page +=
      "---\n\n## Champion summary (auto-generated)\n\n"
      "Per metric × model: which backend holds the record, with the tessel gap.\n\n"
      "| Model | Best decode TPS | Backend | tessel best | Gap | tessel best KV |\n"
      "|---|---:|---|---:|---|---|\n";
  for (size_t i = 0; i < models.size(); ++i) page += summary_row(models[i], model_rows[i]);
  page += '\n';
  page += provenance(exported_at, rows.size(), rendered_cells);
  return page;
}

// Reads the rows first and the clock second; an error from either is returned and no page is made.
Result<std::string> export_markdown(Connection& conn, const ScopeFile* scope) {
  const std::vector<BestRow> rows = TRY(all_bests(conn));
  const std::string now = TRY(now_iso8601());
  return render_champions_page(rows, scope, now);
}

}  // namespace tessel::metrics
