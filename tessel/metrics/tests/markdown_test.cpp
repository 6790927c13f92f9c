/*
 * Checks the Markdown champions page as whole text, so a change in rounding, row order or wording
 * breaks a comparison. A fixed set of runs is seeded into a temporary database, its best rows are
 * read back, and the renderer turns them into a page with or without a scope file. The preamble is
 * checked once by itself, and the other tests strip it and compare what follows. Expected text
 * depends on insertion order, because run ids are rewritten from observation ids after seeding.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "seed.h"
#include "tessel/metrics/export.h"

namespace tessel::metrics {
namespace {

using testing::SeedRun;
using testing::Seeder;
using testing::TempDb;

// Passed to the renderer as the export time, so the Provenance line is the same on each run. The
// path that stamps its own time has to be matched by a pattern instead.
constexpr std::string_view kExportedAt = "2026-05-10T12:00:00Z";

// Fields not named here, such as the weight quantization, keep the SeedRun defaults, and callers
// override them on the returned value before adding it. The order of the metrics matters, since
// each one becomes an observation with the next id.
SeedRun run_of(const char* backend, const char* name_space, const char* model, const char* kv_quant, const char* ts,
               std::vector<std::pair<std::string, double>> metrics) {
  SeedRun run;
  run.backend = backend, run.model_namespace = name_space, run.model = model, run.kv_quant = kv_quant, run.ts_utc = ts;
  run.metrics = std::move(metrics);
  return run;
}

// Models with every kind of cell: merged weight quantizations, an alias, KV sizes, notes,
// ranked and unranked backends, a model without tessel, and gaps around zero.
void seed_fixture(TempDb& db) {
  // Ids are handed out in the order of the add calls, one per metric: this run takes 1 to 6, the
  // next 7 and 8, and so on up to 24. Inserting a run or metric in the middle shifts each later
  // run-N in both golden pages.
  Seeder seeder(db.conn);
  const char* qwen = "Qwen3-8B";
  seeder.add(run_of("tessel", "mlx-community", qwen, "none", "2026-05-01T10:00:00Z",
                    {{"decode_tps_warm", 40.1}, {"ttft_cold_ms", 350.4}, {"kv_cache_bytes", 2147483648.0},
                     {"prefill_tps", 1500.4}, {"ttft_warm_ms", 80}, {"peak_rss_mb", 4000.4}}));
  // Differs from the first run only in weight quantization as far as the cell goes, so both stay
  // in the bests, yet the page shows them as one row. Decode takes 42.346 over 40.1 and prints
  // 42.35; cold TTFT takes 298.6 over 350.4 and prints 299. Prefill, warm TTFT and RSS come from
  // the first run.
  SeedRun eight_bit = run_of("tessel", "mlx-community", qwen, "none", "2026-05-02T10:00:00Z",
                             {{"decode_tps_warm", 42.346}, {"ttft_cold_ms", 298.6}});
  eight_bit.weight_quant = "8bit";
  seeder.add(eight_bit);
  // A quarter of the uncompressed cache: 536870912 bytes print as 0.500 GB, and against 2147483648
  // bytes, printed as 2.000 GB, the reduction is 0.25x. Its note does not appear on the page.
  SeedRun k8v4 = run_of("tessel", "mlx-community", qwen, "k8v4", "2026-05-03T10:00:00Z",
                        {{"decode_tps_warm", 45}, {"kv_cache_bytes", 536870912.0}});
  k8v4.notes = "legacy_run_key=x1";
  seeder.add(k8v4);
  SeedRun long_note = run_of("mlx_lm", "mlx-community", qwen, "none", "2026-05-04T10:00:00Z", {{"decode_tps_warm", 50}});
  // The page drops the leading space and cuts the tail, so this note covers both trimming and
  // shortening.
  long_note.notes = std::string(" ") + std::string(9, '0') + std::string(90, 'x');  // 100 characters
  seeder.add(long_note);
  // One decode value per backend, chosen so that speed and display order disagree: llama_cpp with
  // 25 is listed before vllm with 26, which shows that rows of different backends are not sorted
  // by speed.
  for (const auto& [backend, value] : std::vector<std::pair<const char*, double>>{
           {"vllm", 26}, {"paroquant", 30}, {"llama_cpp", 25}, {"omlx", 31}, {"mlx_lm_tq", 33}})
    seeder.add(run_of(backend, "mlx-community", qwen, "none", "2026-05-01T09:00:00Z", {{"decode_tps_warm", value}}));
  // The same model under a second name. Without a scope it gets its own section; with the fixture
  // scope its rows join the main model, where 70 ms beats 80 ms for warm TTFT but 41 loses to
  // 42.346 for decode.
  SeedRun alias = run_of("tessel", "hf", "Qwen/Qwen3-8B", "none", "2026-05-05T10:11:12Z",
                         {{"ttft_warm_ms", 70}, {"decode_tps_warm", 41}});
  alias.notes = "tuned; ";
  seeder.add(alias);
  // A compressed cache with no uncompressed run of the same model to compare with, so the page
  // shows 1.000 GB and a dash for the reduction. The note holds separators only and must leave no
  // dangling dash after the run id.
  SeedRun other = run_of("ollama", "ns", "m", "k8v4", "2026-05-06T10:00:00Z", {{"decode_tps_warm", 20}, {"kv_cache_bytes", 1073741824.0}});
  other.notes = ";;";
  seeder.add(other);
  // Here tessel holds the record, so the summary gap is a plain 0%, although mlx_lm is close
  // behind at 59.9.
  seeder.add(run_of("tessel", "ns", "e", "none", "2026-05-06T10:00:00Z", {{"decode_tps_warm", 60}}));
  seeder.add(run_of("mlx_lm", "ns", "e", "none", "2026-05-06T10:00:00Z", {{"decode_tps_warm", 59.9}}));
  // A gap that rounds to nothing but is still a loss: (99.96 - 100) / 100 is -0.04%, printed as
  // -0.0%. The sign keeps it apart from the 0% of a record holder.
  seeder.add(run_of("tessel", "ns", "f", "none", "2026-05-06T10:00:00Z", {{"decode_tps_warm", 99.96}}));
  seeder.add(run_of("mlx_lm", "ns", "f", "none", "2026-05-06T10:00:00Z", {{"decode_tps_warm", 100}}));
  // Gives each observation a predictable run id for the golden text. It has to come after the last
  // add, or later rows would keep the ids they were written with.
  db.exec("UPDATE observations SET run_id = 'run-' || id");
}

// Models are listed out of their order values (3, 1, 2) so that the page proves it sorts by them.
// Models e and f are left out and must vanish from the page, while d has no observations and must
// still appear. The mlx_lm entry under Qwen3-8B names a backend that does have data, and the
// measured row wins over an N/A row.
ScopeFile fixture_scope() {
  return ScopeFile::parse(R"(
[[model]]
namespace = "ns"
name = "m"
arch = "llama"
weight_quant_display = "q4"
order = 3

[[model]]
namespace = "mlx-community"
name = "Qwen3-8B"
arch = "qwen3"
weight_quant_display = "4-bit"
order = 1
aliases = [{namespace = "hf", name = "Qwen/Qwen3-8B"}]
unsupported = [{backend = "ollama", reason = "no MLX build"}, {backend = "mlx_lm"}]

[[model]]
namespace = "ns"
name = "d"
arch = "gemma"
weight_quant_display = "8-bit"
order = 2
unsupported = [{backend = "vllm"}, {backend = "omlx", reason = "crashes"}]
)")
      .value();
}

// The page after its preamble.
std::string body_of(const std::string& page) {
  // The same rule also separates the records from the summary, so the first match is the one that
  // ends the preamble. A page without it is returned whole, which makes the comparison fail with
  // the full text in view.
  const std::string end_of_preamble = "\n---\n\n";
  const size_t at = page.find(end_of_preamble);
  return at == std::string::npos ? page : page.substr(at + end_of_preamble.size());
}

TEST(ChampionsPage, PreambleIsSixtyOneLinesWithoutAKey) {
  const std::string page = render_champions_page({}, nullptr, kExportedAt);
  // The added 5 keeps the rule and its own newline but not the blank line after it, so the last
  // line read is the rule itself, at index 60.
  const std::string preamble = page.substr(0, page.find("\n---\n\n") + 5);
  std::vector<std::string> lines;
  std::istringstream in(preamble);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 61u);
  EXPECT_EQ(lines[0],
            "<!-- GENERATED FILE — do not hand-edit. Run: tessel metrics export --markdown > BENCHMARK_CHAMPIONS.md -->");
  EXPECT_EQ(lines[1], "# BENCHMARK_CHAMPIONS — best observed metrics per (model, backend, quant)");
  EXPECT_EQ(lines[43].rfind("| `oMLX` | `<oMLX>/...` (", 0), 0u) << lines[43];
  // No line of the preamble may mention a key name or carry four digits right before a closing
  // parenthesis.
  EXPECT_FALSE(std::regex_search(preamble, std::regex("api_key|[0-9]{4}\\)"))) << lines[43];
  EXPECT_EQ(lines[60], "---");
}

TEST(ChampionsPage, EmptyDatabaseWithOrWithoutScope) {
  TempDb db;
  const ScopeFile scope = fixture_scope();
  // The notice replaces the records even when a scope is given: the N/A rows of model d do not
  // appear on a page without observations.
  for (const ScopeFile* s : {static_cast<const ScopeFile*>(nullptr), &scope}) {
    auto page = export_markdown(db.conn, s);
    ASSERT_TRUE(page.ok()) << page.error().message();
    // regex_match has to cover the whole body, so extra text at either end fails. Only the time is
    // left open, since export_markdown is given none.
    EXPECT_TRUE(std::regex_match(body_of(*page), std::regex("\\*No observations in database\\.\\*\n\n## Provenance\n\n"
                                                            "- Exported at: `[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z`\n"
                                                            "- Distinct champions \\(bests rows\\): 0\n"
                                                            "- Table cells rendered: 0\n")))
        << body_of(*page);
  }
}

TEST(ChampionsPage, GoldenPageWithoutScope) {
  TempDb db;
  seed_fixture(db);
  const std::string page = render_champions_page(all_bests(db.conn).value(), nullptr, kExportedAt);
  // Only tessel measured an uncompressed cache for Qwen3-8B, yet the other backends show the same
  // 2.000 GB: the size is shared by model and KV quantization. In the summary 45 against 50 gives
  // (45 - 50) / 50 = -10.0%. The 19 rendered cells are the filled ones from decode to RSS: 2 for
  // the alias, 1 + 5 + 6 for Qwen3-8B, 2 for e, 2 for f and 1 for m. KV size and reduction are not
  // counted.
  EXPECT_EQ(body_of(page), R"golden(## Records

### `hf__Qwen/Qwen3-8B` (unknown, unknown)

| Backend | KV-quant | Decode TPS warm | Prefill TPS | TTFT cold (ms) | TTFT warm (ms) | Peak RSS (MB) | KV GB | reduction vs bf16 | Updated |
|---|---|---:|---:|---:|---:|---:|---:|---:|---|
| tessel | bf16 KV | 41.00 | - | - | 70 | - | - | - | 2026-05-05 `run-18` — tuned |

### `mlx-community__Qwen3-8B` (unknown, unknown)

| Backend | KV-quant | Decode TPS warm | Prefill TPS | TTFT cold (ms) | TTFT warm (ms) | Peak RSS (MB) | KV GB | reduction vs bf16 | Updated |
|---|---|---:|---:|---:|---:|---:|---:|---:|---|
| tessel | k8v4 | 45.00 | - | - | - | - | 0.500 GB | 0.25x | 2026-05-03 `run-9` |
| tessel | bf16 KV | 42.35 | 1500 | 299 | 80 | 4000 | 2.000 GB | 1.00x | 2026-05-02 `run-7` |
| mlx-lm | bf16 KV | 50.00 | - | - | - | - | 2.000 GB | 1.00x | 2026-05-04 `run-11` — 000000000xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx |
| mlx-lm-tq | bf16 KV | 33.00 | - | - | - | - | 2.000 GB | 1.00x | 2026-05-01 `run-16` |
| oMLX | bf16 KV | 31.00 | - | - | - | - | 2.000 GB | 1.00x | 2026-05-01 `run-15` |
| paroquant | bf16 KV | 30.00 | - | - | - | - | 2.000 GB | 1.00x | 2026-05-01 `run-13` |
| llama_cpp | bf16 KV | 25.00 | - | - | - | - | 2.000 GB | 1.00x | 2026-05-01 `run-14` |
| vllm | bf16 KV | 26.00 | - | - | - | - | 2.000 GB | 1.00x | 2026-05-01 `run-12` |

### `ns__e` (unknown, unknown)

| Backend | KV-quant | Decode TPS warm | Prefill TPS | TTFT cold (ms) | TTFT warm (ms) | Peak RSS (MB) | KV GB | reduction vs bf16 | Updated |
|---|---|---:|---:|---:|---:|---:|---:|---:|---|
| tessel | bf16 KV | 60.00 | - | - | - | - | - | - | 2026-05-06 `run-21` |
| mlx-lm | bf16 KV | 59.90 | - | - | - | - | - | - | 2026-05-06 `run-22` |

### `ns__f` (unknown, unknown)

| Backend | KV-quant | Decode TPS warm | Prefill TPS | TTFT cold (ms) | TTFT warm (ms) | Peak RSS (MB) | KV GB | reduction vs bf16 | Updated |
|---|---|---:|---:|---:|---:|---:|---:|---:|---|
| tessel | bf16 KV | 99.96 | - | - | - | - | - | - | 2026-05-06 `run-23` |
| mlx-lm | bf16 KV | 100.00 | - | - | - | - | - | - | 2026-05-06 `run-24` |

### `ns__m` (unknown, unknown)

| Backend | KV-quant | Decode TPS warm | Prefill TPS | TTFT cold (ms) | TTFT warm (ms) | Peak RSS (MB) | KV GB | reduction vs bf16 | Updated |
|---|---|---:|---:|---:|---:|---:|---:|---:|---|
| ollama | k8v4 | 20.00 | - | - | - | - | 1.000 GB | - | 2026-05-06 `run-19` |

---

## Champion summary (auto-generated)

Per metric × model: which backend holds the record, with the tessel gap.

| Model | Best decode TPS | Backend | tessel best | Gap | tessel best KV |
|---|---:|---|---:|---|---|
| hf__Qwen/Qwen3-8B | 41.00 | tessel (bf16 KV) | 41.00 | 0% | bf16 KV |
| mlx-community__Qwen3-8B | 50.00 | mlx-lm (bf16 KV) | 45.00 | -10.0% | k8v4 |
| ns__e | 60.00 | tessel (bf16 KV) | 60.00 | 0% | bf16 KV |
| ns__f | 100.00 | mlx-lm (bf16 KV) | 99.96 | -0.0% | bf16 KV |
| ns__m | 20.00 | ollama (k8v4) | - | - | - |

## Provenance

- Exported at: `2026-05-10T12:00:00Z`
- Distinct champions (bests rows): 24
- Table cells rendered: 19
)golden");
}

TEST(ChampionsPage, GoldenPageWithScope) {
  TempDb db;
  seed_fixture(db);
  const ScopeFile scope = fixture_scope();
  const std::string page = render_champions_page(all_bests(db.conn).value(), &scope, kExportedAt);
  // The merged bf16 row now shows 70 ms and is dated by run-17, the alias observation that won
  // that column, with its note. Unsupported backends without data get N/A rows in the order of the
  // scope file, with "not applicable" where no reason is given. Rendered cells fall to 13, which
  // is 1 + 5 + 6 for Qwen3-8B and 1 for m, because N/A cells do not count. The 24 best rows are
  // counted before the scope filters them.
  EXPECT_EQ(body_of(page), R"golden(## Records

### `mlx-community__Qwen3-8B` (qwen3, 4-bit)

| Backend | KV-quant | Decode TPS warm | Prefill TPS | TTFT cold (ms) | TTFT warm (ms) | Peak RSS (MB) | KV GB | reduction vs bf16 | Updated |
|---|---|---:|---:|---:|---:|---:|---:|---:|---|
| tessel | k8v4 | 45.00 | - | - | - | - | 0.500 GB | 0.25x | 2026-05-03 `run-9` |
| tessel | bf16 KV | 42.35 | 1500 | 299 | 70 | 4000 | 2.000 GB | 1.00x | 2026-05-05 `run-17` — tuned |
| mlx-lm | bf16 KV | 50.00 | - | - | - | - | 2.000 GB | 1.00x | 2026-05-04 `run-11` — 000000000xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx |
| mlx-lm-tq | bf16 KV | 33.00 | - | - | - | - | 2.000 GB | 1.00x | 2026-05-01 `run-16` |
| oMLX | bf16 KV | 31.00 | - | - | - | - | 2.000 GB | 1.00x | 2026-05-01 `run-15` |
| paroquant | bf16 KV | 30.00 | - | - | - | - | 2.000 GB | 1.00x | 2026-05-01 `run-13` |
| llama_cpp | bf16 KV | 25.00 | - | - | - | - | 2.000 GB | 1.00x | 2026-05-01 `run-14` |
| vllm | bf16 KV | 26.00 | - | - | - | - | 2.000 GB | 1.00x | 2026-05-01 `run-12` |
| ollama | – | N/A | N/A | N/A | N/A | N/A | N/A | N/A | no MLX build |

### `ns__d` (gemma, 8-bit)

| Backend | KV-quant | Decode TPS warm | Prefill TPS | TTFT cold (ms) | TTFT warm (ms) | Peak RSS (MB) | KV GB | reduction vs bf16 | Updated |
|---|---|---:|---:|---:|---:|---:|---:|---:|---|
| vllm | – | N/A | N/A | N/A | N/A | N/A | N/A | N/A | not applicable |
| oMLX | – | N/A | N/A | N/A | N/A | N/A | N/A | N/A | crashes |

### `ns__m` (llama, q4)

| Backend | KV-quant | Decode TPS warm | Prefill TPS | TTFT cold (ms) | TTFT warm (ms) | Peak RSS (MB) | KV GB | reduction vs bf16 | Updated |
|---|---|---:|---:|---:|---:|---:|---:|---:|---|
| ollama | k8v4 | 20.00 | - | - | - | - | 1.000 GB | - | 2026-05-06 `run-19` |

---

## Champion summary (auto-generated)

Per metric × model: which backend holds the record, with the tessel gap.

| Model | Best decode TPS | Backend | tessel best | Gap | tessel best KV |
|---|---:|---|---:|---|---|
| mlx-community__Qwen3-8B | 50.00 | mlx-lm (bf16 KV) | 45.00 | -10.0% | k8v4 |
| ns__d | - | - | - | - | - |
| ns__m | 20.00 | ollama (k8v4) | - | - | - |

## Provenance

- Exported at: `2026-05-10T12:00:00Z`
- Distinct champions (bests rows): 24
- Table cells rendered: 13
)golden");

  // A scope without models: no tables, no summary rows, every best row still counted.
  const ScopeFile empty;
  // The headings and the empty summary table remain here, unlike the page of an empty database,
  // which has a notice in their place.
  EXPECT_EQ(body_of(render_champions_page(all_bests(db.conn).value(), &empty, kExportedAt)),
            "## Records\n\n---\n\n## Champion summary (auto-generated)\n\n"
            "Per metric × model: which backend holds the record, with the tessel gap.\n\n"
            "| Model | Best decode TPS | Backend | tessel best | Gap | tessel best KV |\n"
            "|---|---:|---|---:|---|---|\n\n"
            "## Provenance\n\n- Exported at: `2026-05-10T12:00:00Z`\n- Distinct champions (bests rows): 24\n"
            "- Table cells rendered: 0\n");
}

}  // namespace
}  // namespace tessel::metrics
