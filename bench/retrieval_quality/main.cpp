// Retrieval quality of quarry's three search modes on a labelled set: recall@5 and MRR@10 of
// keyword, vector and hybrid search, one line per mode, with the published embedding model.
//
//   python3 bench/retrieval_quality/make_man_corpus.py /tmp/man-set      # the set, from man pages
//   retrieval_quality_bench /tmp/man-set [--threads 4] [--model all-MiniLM-L6-v2] [--models DIR]
//
// The set folder holds docs/ (the documents) and queries.tsv ("query<TAB>path below docs/").
// The index is built once into SET/index and reused while docs/ is unchanged. The model comes
// from DIR/<model>, downloaded there by quarry's own code when missing (default DIR: the shared
// model cache of the real-model checks, organisation folder included).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "quarry/bert/catalogue.h"
#include "quarry/cli/scan_command.h"
#include "quarry/embed/embedded_provider.h"
#include "quarry/ingest/ingest.h"
#include "quarry/retrieve/hybrid.h"
#include "testkit/real_model.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Query {
  std::string text;
  std::string answer;  // path below docs/
};

std::vector<Query> read_queries(const fs::path& file) {
  std::vector<Query> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    out.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return out;
}

// 1-based position of the answer's first chunk among the hits; 0 when it is not there.
size_t rank_of(const std::vector<quarry::SearchHit>& hits, const std::string& answer) {
  for (size_t i = 0; i < hits.size(); ++i)
    if (hits[i].rel_path == answer) return i + 1;
  return 0;
}

struct Tally {
  const char* mode;
  size_t queries = 0, in_top5 = 0, empty = 0;
  double reciprocal = 0;
  void add(size_t rank, bool no_hits) {
    ++queries;
    if (rank >= 1 && rank <= 5) ++in_top5;
    if (rank >= 1 && rank <= 10) reciprocal += 1.0 / double(rank);
    if (no_hits) ++empty;
  }
  void print() const {
    std::printf("%-8s recall@5 %.3f  MRR@10 %.3f  (%zu queries, %zu with no hit)\n", mode,
                queries ? double(in_top5) / double(queries) : 0.0, queries ? reciprocal / double(queries) : 0.0,
                queries, empty);
  }
};

int fail(const std::string& what) {
  std::fprintf(stderr, "retrieval_quality_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: retrieval_quality_bench SET [--threads N] [--model NAME] [--models DIR]");
  const fs::path set = argv[1];
  size_t threads = 4;
  std::string model = "all-MiniLM-L6-v2";
  std::optional<fs::path> models;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--threads") threads = std::strtoul(argv[i + 1], nullptr, 10);
    else if (flag == "--model") model = argv[i + 1];
    else if (flag == "--models") models = argv[i + 1];
    else return fail("unknown option " + flag);
  }
  const quarry::bert::ModelSpec* entry = quarry::bert::find_model(model);
  if (entry == nullptr) return fail("unknown model " + model);
  if (!models) models = testkit::model_cache_dir() / fs::path(std::string(entry->repo_id)).parent_path();
  const std::vector<Query> queries = read_queries(set / "queries.tsv");
  if (queries.empty()) return fail("no queries in " + (set / "queries.tsv").string());
  common::set_min_log_level(common::LogLevel::Warn);

  quarry::Config config;
  config.source.root = (set / "docs").string();
  config.index.database_path = (set / "index" / "index.sqlite").string();
  config.embeddings.model = model;
  config.llm.enrich = false;
  quarry::cli::ScanCmd scan;
  scan.no_embed = true;
  scan.no_enrich = true;
  std::ostringstream summary;
  auto start = Clock::now();
  if (auto scanned = quarry::cli::run_scan(config, scan, summary); !scanned.ok())
    return fail("scan failed: " + scanned.error().display());
  std::printf("scan: %s in %.1f s\n", summary.str().substr(0, summary.str().find('\n')).c_str(),
              std::chrono::duration<double>(Clock::now() - start).count());

  quarry::bert::LoadOptions load;
  load.encoder.threads = threads;
  auto embedder = quarry::load_embedded_provider(config.embeddings, *models, load);
  if (!embedder.ok()) return fail(embedder.error().display());
  auto db = quarry::IndexDb::open(config.index.database_path);
  if (!db.ok()) return fail("could not open the index");
  start = Clock::now();
  auto embedded = quarry::embed_missing(*db, **embedder);
  if (!embedded.ok()) return fail("embedding failed: " + embedded.error().display());
  std::printf("embedded %llu chunks in %.1f s on %zu threads (%s)\n", static_cast<unsigned long long>(*embedded),
              std::chrono::duration<double>(Clock::now() - start).count(), threads, (*embedder)->id().c_str());

  Tally keyword{"keyword"}, vector{"vector"}, hybrid{"hybrid"};
  const quarry::RetrievalConfig retrieval = config.retrieval;
  // Where hybrid and vector search part: the answer in one's top five and not in the other's.
  size_t hybrid_only = 0, vector_only = 0;
  // Hybrid search with fewer keyword candidates, to show what the keyword list adds and takes.
  const uint32_t fewer[] = {10, 5};
  std::vector<Tally> sweeps;
  for (uint32_t n : fewer) sweeps.push_back(Tally{n == 10 ? "hybrid, 10 keyword candidates" : "hybrid, 5 keyword candidates"});
  for (const Query& q : queries) {
    auto by_words = db->search(q.text, retrieval.result_limit);
    auto query_vector = (*embedder)->embed_query(q.text);
    if (!by_words.ok() || !query_vector.ok()) return fail("search failed for " + q.text);
    const quarry::QueryVector qv{*query_vector, (*embedder)->id()};
    auto by_meaning = quarry::semantic_search(*db, qv, retrieval.result_limit);
    auto fused = quarry::hybrid_search(*db, q.text, qv, retrieval);
    if (!by_meaning.ok() || !fused.ok()) return fail("search failed for " + q.text);
    keyword.add(rank_of(*by_words, q.answer), by_words->empty());
    vector.add(rank_of(*by_meaning, q.answer), by_meaning->empty());
    hybrid.add(rank_of(*fused, q.answer), fused->empty());
    const size_t h = rank_of(*fused, q.answer), v = rank_of(*by_meaning, q.answer);
    if (h >= 1 && h <= 5 && !(v >= 1 && v <= 5)) ++hybrid_only;
    if (v >= 1 && v <= 5 && !(h >= 1 && h <= 5)) ++vector_only;
    for (size_t i = 0; i < sweeps.size(); ++i) {
      quarry::RetrievalConfig narrower = retrieval;
      narrower.fts_candidates = fewer[i];
      auto swept = quarry::hybrid_search(*db, q.text, qv, narrower);
      if (!swept.ok()) return fail("search failed for " + q.text);
      sweeps[i].add(rank_of(*swept, q.answer), swept->empty());
    }
  }
  keyword.print();
  vector.print();
  hybrid.print();
  std::printf("answer in the top five of hybrid only: %zu queries; of vector only: %zu\n", hybrid_only, vector_only);
  for (const Tally& t : sweeps) t.print();
  return 0;
}
