// quarry index benchmark: builds an index of synthetic chunks with 384-float vectors and
// prints insert throughput and p50/p95 latency of keyword, vector and hybrid search.
//
//   quarry_index_bench [chunks=100000] [queries=200]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "quarry/index/index_db.h"
#include "quarry/retrieve/hybrid.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run cannot bend a measurement.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Percentiles {
  double p50, p95;
};

// Takes its samples by value, so sorting leaves the caller's list in measured order. The rank is
// cut down to a whole index: with 200 samples p50 reads index 100 and p95 index 190. There must be
// at least one sample, because the cap is size minus one.
Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  return {at(0.50), at(0.95)};
}

// Nothing checks for repeats, so a short word can occur twice in the list under different weights.
std::vector<std::string> make_vocabulary(std::mt19937& rng, size_t n) {
  std::vector<std::string> words;
  std::uniform_int_distribution<int> len(3, 10), letter('a', 'z');
  for (size_t i = 0; i < n; ++i) {
    std::string w;
    for (int k = len(rng); k > 0; --k) w += static_cast<char>(letter(rng));
    words.push_back(w);
  }
  return words;
}

// Normally distributed components scaled to length 1 give directions spread evenly over the
// sphere. The squares must all be summed before the first division, hence two loops.
std::vector<float> random_unit_vector(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dim);
  float ss = 0;
  for (float& x : v) {
    x = normal(rng);
    ss += x * x;
  }
  for (float& x : v) x /= std::sqrt(ss);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0, not as the default; the default applies only when the
  // argument is absent.
  const size_t total_chunks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t queries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  constexpr size_t kChunksPerFile = 100;
  constexpr size_t kDim = 384;
  const std::string model = "bench/random-384";

  // The process id keeps benchmarks running side by side in separate folders; the removal below
  // clears what an earlier process with the same id may have left.
  auto folder = std::filesystem::temp_directory_path() / ("quarry-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  auto opened = quarry::IndexDb::open(folder / "index.sqlite");
  if (!opened.ok()) {
    std::fprintf(stderr, "error: %s\n", opened.error().message().c_str());
    return 1;
  }
  quarry::IndexDb db = std::move(*opened);

  // One seeded generator feeds the vocabulary, the chunks and then the queries, so equal arguments
  // repeat the same data. Adding or moving a draw changes everything drawn after it.
  std::mt19937 rng(42);
  auto vocabulary = make_vocabulary(rng, 20000);
  // Zipf-like word choice so that keyword queries hit realistic posting-list sizes.
  std::vector<double> weights(vocabulary.size());
  // Word i gets weight 1/(i+1), so word 0 is drawn twice as often as word 1 and 100 times as often
  // as word 99. The distribution normalizes the weights itself.
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
  std::discrete_distribution<size_t> pick_word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> words_per_chunk(80, 160);

  double insert_ms = 0, embed_ms = 0;
  size_t inserted = 0;
  if (!db.ensure_embedding_model(model).ok()) return 1;
  // Each pass builds and stores one file: 250 chunks become files of 100, 100 and 50.
  for (size_t file = 0; inserted < total_chunks; ++file) {
    std::vector<quarry::chunk::ChunkPiece> pieces;
    std::vector<std::pair<std::string, std::vector<float>>> vectors;
    for (size_t c = 0; c < kChunksPerFile && inserted + pieces.size() < total_chunks; ++c) {
      quarry::chunk::ChunkPiece p;
      for (int w = words_per_chunk(rng); w > 0; --w) {
        if (!p.text.empty()) p.text += ' ';
        p.text += vocabulary[pick_word(rng)];
      }
      // Sequence numbers start again at 0 in each file.
      p.seq = static_cast<int64_t>(c);
      p.content_hash = quarry::chunk::content_hash(p.text);
      // The vector is tied to its chunk by content hash, not by file or position. Hash and vector
      // must be taken before the piece is moved away below.
      vectors.emplace_back(p.content_hash, random_unit_vector(rng, kDim));
      pieces.push_back(std::move(p));
    }
    // The clock starts once the pieces and vectors exist, so generating text stays out of the
    // throughput. Chunks and vectors are timed apart, and both results are checked only after both
    // timings.
    auto start = Clock::now();
    auto r = db.upsert_indexed_file("docs/file" + std::to_string(file) + ".txt", "text", 1000, 1, "sha", std::nullopt,
                                    std::nullopt, pieces, 1);
    insert_ms += ms_since(start);
    start = Clock::now();
    auto s = db.store_embeddings(model, vectors);
    embed_ms += ms_since(start);
    if (!r.ok() || !s.ok()) {
      std::fprintf(stderr, "error: insert failed\n");
      return 1;
    }
    inserted += pieces.size();
  }
  std::printf("chunks                 %zu (dim %zu)\n", inserted, kDim);
  std::printf("insert chunks          %.0f chunks/s (%.1f s)\n", inserted / (insert_ms / 1000), insert_ms / 1000);
  std::printf("store vectors          %.0f vectors/s (%.1f s)\n", inserted / (embed_ms / 1000), embed_ms / 1000);

  std::vector<std::string> keyword_queries;
  std::vector<std::vector<float>> vector_queries;
  for (size_t i = 0; i < queries; ++i) {
    // The remainder folds the 20000 words onto the first 2000, which carry the largest weights:
    // index 4003 becomes 3. Both words of a query can be the same.
    keyword_queries.push_back(vocabulary[pick_word(rng) % 2000] + " " + vocabulary[pick_word(rng) % 2000]);
    vector_queries.push_back(random_unit_vector(rng, kDim));
  }

  auto start = Clock::now();
  // This search runs alone so that the one-time load it pays for does not land in the first vector
  // sample of the loop below.
  if (!db.vector_search(vector_queries[0], 30, model).ok()) return 1;
  std::printf("vector cache load      %.1f ms (first query)\n", ms_since(start));

  quarry::RetrievalConfig config;
  std::vector<double> keyword_ms, vector_ms, hybrid_ms;
  // The three searches take turns on the same query i, so their figures compare like with like. A
  // failure ends the run, so no list comes out shorter than the others.
  for (size_t i = 0; i < queries; ++i) {
    start = Clock::now();
    if (!db.search(keyword_queries[i], 30).ok()) return 1;
    keyword_ms.push_back(ms_since(start));
    start = Clock::now();
    if (!db.vector_search(vector_queries[i], 30, model).ok()) return 1;
    vector_ms.push_back(ms_since(start));
    start = Clock::now();
    if (!quarry::hybrid_search(db, keyword_queries[i], quarry::QueryVector{vector_queries[i], model}, config).ok()) return 1;
    hybrid_ms.push_back(ms_since(start));
  }
  for (auto [name, samples] : {std::pair{"keyword search", &keyword_ms}, std::pair{"vector search", &vector_ms},
                               std::pair{"hybrid search", &hybrid_ms}}) {
    auto p = percentiles(*samples);
    std::printf("%-22s p50 %.2f ms  p95 %.2f ms\n", name, p.p50, p.p95);
  }
  // What a second process (the MCP service beside the watcher) pays after the index changed.
  {
    auto second = quarry::IndexDb::open(folder / "index.sqlite");
    if (!second.ok()) return 1;
    // The clock starts after the open, so the figure covers the new handle's first vector search
    // and not the opening.
    start = Clock::now();
    if (!second->vector_search(vector_queries[0], 30, model).ok()) return 1;
    std::printf("vector load, new handle %.1f ms\n", ms_since(start));
  }
  // Only the variable's presence counts; even an empty value keeps the folder.
  if (std::getenv("QUARRY_BENCH_KEEP") == nullptr) std::filesystem::remove_all(folder);
  else std::printf("index kept in %s\n", folder.c_str());
  return 0;
}
