#pragma once
// Runs written through the recorder, with what was written kept beside them, so that tests
// of the read side compute what they expect from the inserted values.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "tessel/metrics/query.h"
#include "tessel/metrics/recorder.h"
#include "tessel/metrics/registry.h"

namespace tessel::metrics::testing {

// One run of one cell; the prompt is named and given by body.
struct SeedRun {
  std::string backend = "tessel";
  std::string model_namespace = "mlx-community";
  std::string model = "m";
  std::string weight_quant = "4bit";
  std::string kv_quant = "none";
  int64_t ctx_max = 8192;
  std::string prompt = "p";
  std::string ts_utc = "2026-05-01T10:00:00Z";
  std::optional<std::string> git_sha;
  std::optional<std::string> backend_version = "0.3.0";
  std::string hardware_tag = "hw";
  std::optional<std::string> description;
  std::optional<std::string> notes;
  std::vector<std::pair<std::string, double>> metrics;
};

// One observation as written, with the ids the recorder gave it.
struct Written {
  int64_t id = 0;
  Cell cell;
  std::string metric;
  double value = 0;
  std::string direction;
  std::string unit;
  std::string run_id;
  SeedRun run;
};

inline constexpr std::string_view kInsertedBy = "seed@1";

class Seeder {
 public:
  explicit Seeder(Connection& conn) : recorder_(conn, std::string(kInsertedBy), true) {}

  // Records the run (it must be valid) and returns the ids of its rows.
  std::vector<int64_t> add(const SeedRun& run) {
    RunRecord r = valid_record();
    r.backend = run.backend;
    r.backend_version = run.backend_version;
    r.model_namespace = run.model_namespace;
    r.model = run.model;
    r.weight_quant = run.weight_quant;
    r.kv_quant = run.kv_quant;
    r.ctx_max = run.ctx_max;
    r.prompt = PromptByBody{run.prompt, run.prompt, {}, {}};
    r.ts_utc = run.ts_utc;
    r.git_sha = run.git_sha;
    r.hardware_tag = run.hardware_tag;
    r.description = run.description;
    r.notes = run.notes;
    r.metrics.clear();
    for (const auto& [name, value] : run.metrics) r.metrics.push_back({name, value, {}});
    auto outcome = recorder_.record_run(r);
    EXPECT_TRUE(outcome.ok()) << outcome.error().message();
    if (!outcome.ok()) return {};
    for (size_t i = 0; i < run.metrics.size(); ++i) {
      Written w;
      w.id = outcome->observation_ids[i];
      w.cell = Cell{run.backend, run.model_namespace, run.model, run.weight_quant, run.kv_quant, run.ctx_max, outcome->prompt_id};
      w.metric = run.metrics[i].first;
      w.value = run.metrics[i].second;
      const MetricUnit spec = lookup(w.metric).value();
      w.direction = std::string(direction_text(spec.direction));
      w.unit = std::string(spec.unit);
      w.run_id = outcome->run_id;
      w.run = run;
      written_.push_back(std::move(w));
    }
    return outcome->observation_ids;
  }

  const std::vector<Written>& written() const { return written_; }

  const Written& by_id(int64_t id) const {
    for (const Written& w : written_)
      if (w.id == id) return w;
    ADD_FAILURE() << "no observation " << id;
    return written_.front();
  }

  // The best row a written observation forms.
  BestRow best_row(int64_t id) const {
    const Written& w = by_id(id);
    return BestRow{w.id,          w.cell,        w.metric,           w.value,          w.unit,
                   w.direction,   w.run_id,      w.run.ts_utc,       w.run.git_sha,    w.run.backend_version,
                   w.run.hardware_tag, w.run.description, w.run.notes, std::string(kInsertedBy)};
  }

  // Whether a is better than b by their metric's direction.
  static bool better(const Written& a, const Written& b) {
    return a.direction == "higher_better" ? a.value > b.value : a.value < b.value;
  }

  // The best of the observations that pass `keep`, the newer on a tie (as the view breaks
  // ties); null when none does.
  template <class Keep>
  const Written* best_of(Keep keep) const {
    const Written* kept = nullptr;
    for (const Written& w : written_) {
      if (!keep(w)) continue;
      if (!kept || better(w, *kept) || (w.value == kept->value && w.run.ts_utc > kept->run.ts_utc)) kept = &w;
    }
    return kept;
  }

  // The best observation of every cell and metric: the rows of the view.
  std::vector<const Written*> bests() const {
    std::vector<const Written*> rows;
    for (const Written& w : written_)
      if (best_of([&](const Written& o) { return o.cell == w.cell && o.metric == w.metric; }) == &w) rows.push_back(&w);
    return rows;
  }

 private:
  Recorder recorder_;
  std::vector<Written> written_;
};

}  // namespace tessel::metrics::testing
