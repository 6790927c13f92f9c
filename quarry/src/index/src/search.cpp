// Keyword search over the full-text table and vector search over the stored vectors. Both
// split their work into ranges that run on a shared pool of threads; a hybrid search runs
// the ranges of both at once.

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "impl.h"
#include "quarry/core/text.h"
#include "quarry/core/parallel_for.h"

namespace quarry {
namespace {

// Below these sizes a range costs more to hand out than it saves.
constexpr size_t kRowsPerKeywordRange = 2000;
constexpr size_t kChunksPerVectorRange = 4096;

ParallelFor& search_pool() {
  static ParallelFor pool(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8));
  return pool;
}

size_t range_count(size_t rows, size_t per_range) {
  return std::clamp<size_t>(rows / per_range, 1, search_pool().size());
}

IndexResult<void> prepare_keyword(IndexDb::Impl& impl, KeywordPass& pass) {
  const int64_t version = TRY(impl.data_version());
  if (!impl.token_counts.fresh(version, impl.write_generation)) {
    impl.word_rows.clear();
    TRY_VOID(impl.token_counts.load(impl.conn, version, impl.write_generation));
  }
  // Every match holds every word, so a word whose rows were counted before bounds the
  // matches: a query with a rare one needs no ranges handed out to other threads.
  size_t matches = impl.token_counts.rowids().size();
  for (const auto& word : pass.words()) {
    if (auto known = impl.word_rows.find(word); known != impl.word_rows.end())
      matches = std::min(matches, static_cast<size_t>(std::max<int64_t>(known->second, 0)));
  }
  pass.plan(impl.token_counts, range_count(matches, kRowsPerKeywordRange), impl.word_rows);
  return {};
}

struct VectorPass {
  VectorStore::Query query;
  uint32_t limit = 0;
  size_t chunks = 0;
  std::vector<std::vector<VectorStore::Ranked>> ranges;

  size_t tasks() const { return ranges.size(); }
  void run_task(const VectorStore& store, size_t task) {
    ranges[task] = store.top_in(query, limit, task * chunks / tasks(), (task + 1) * chunks / tasks());
  }
};

IndexResult<VectorPass> prepare_vector(IndexDb::Impl& impl, const std::vector<float>& query, uint32_t limit,
                                       std::optional<std::string_view> model) {
  const int64_t version = TRY(impl.data_version());
  if (!impl.vectors.fresh(version, impl.write_generation))
    TRY_VOID(impl.vectors.load(impl.conn, version, impl.write_generation));
  VectorPass pass;
  pass.query = impl.vectors.prepare(query, model);
  pass.limit = limit;
  pass.chunks = impl.vectors.chunk_count();
  if (pass.query.usable && limit != 0)
    pass.ranges.resize(range_count(pass.chunks, kChunksPerVectorRange));
  return pass;
}

IndexResult<std::vector<SearchHit>> finish_vector(IndexDb::Impl& impl, VectorPass& pass) {
  std::vector<SearchHit> hits;
  auto scored = impl.vectors.merge(std::move(pass.ranges), pass.limit);
  hits.reserve(scored.size());
  auto stmt = TRY(impl.conn.cached(
      "SELECT c.id, c.document_id, f.rel_path, d.title, d.doc_type, c.seq, c.is_summary, c.text "
      "FROM chunks c JOIN documents d ON d.id = c.document_id JOIN files f ON f.id = d.file_id WHERE c.id = ?1"));
  for (const auto& s : scored) {
    TRY_VOID(stmt.reset());
    TRY_VOID(stmt.bind(1, s.chunk_id));
    if (!TRY(stmt.step())) continue;
    hits.push_back(SearchHit{stmt.int64(0), stmt.int64(1), stmt.text(2), stmt.optional_text(3),
                             stmt.optional_text(4), stmt.int64(5), stmt.int64(6) != 0, truncate_snippet(stmt.text(7)),
                             s.score});
  }
  return hits;
}

// Runs count tasks as one step of the pool, task i on connection i % connections; the first
// failure of a task is the result. Connections are opened before the step: opening one is
// not safe from several threads at once.
IndexResult<void> run_step(IndexDb::Impl& impl, size_t count, size_t connections,
                           const std::function<IndexResult<void>(size_t, sqlite::Connection&)>& task) {
  std::vector<sqlite::Connection*> conns;
  for (size_t i = 0; i < std::min(count, connections); ++i) conns.push_back(TRY(impl.range_connection(i)));
  std::vector<std::optional<IndexError>> failures(count);
  search_pool().run(count, [&](size_t i) {
    if (auto done = task(i, *conns[i % conns.size()]); !done.ok()) failures[i] = done.error();
  });
  for (auto& failure : failures)
    if (failure) return common::fail(std::move(*failure));
  return {};
}

// The keyword pass's two steps; the vector ranges, when given, run beside the first. Vector
// tasks need no connection: they follow the keyword tasks and read the in-memory vectors.
IndexResult<std::vector<SearchHit>> run_keyword(IndexDb::Impl& impl, KeywordPass& keyword, VectorPass* vector) {
  const size_t keyword_tasks = keyword.tasks();
  const size_t vector_tasks = vector ? vector->tasks() : 0;
  TRY_VOID(run_step(impl, keyword_tasks + vector_tasks, keyword_tasks, [&](size_t task, sqlite::Connection& conn) {
    if (task < keyword_tasks) return keyword.run_task(task, conn);
    vector->run_task(impl.vectors, task - keyword_tasks);
    return IndexResult<void>();
  }));
  keyword.rank();
  // Kept for the searches to come; a cache that grew large starts again.
  if (impl.word_rows.size() > 100'000) impl.word_rows.clear();
  impl.word_rows.merge(keyword.counted_rows());
  TRY_VOID(run_step(impl, keyword.snippet_tasks(), keyword.snippet_tasks(),
                    [&](size_t task, sqlite::Connection& conn) { return keyword.run_snippet_task(task, conn); }));
  return keyword.hits();
}

}  // namespace

Result<void> check_query(std::string_view query) {
  if (const size_t chars = text::char_count(query); chars > kMaxQueryChars)
    return common::fail(Error("query too long: " + std::to_string(chars) + " characters, at most " +
                              std::to_string(kMaxQueryChars) + " are searched"));
  if (query_words(query, kMaxQueryWords + 1).size() > kMaxQueryWords)
    return common::fail(Error("query has more than " + std::to_string(kMaxQueryWords) +
                              " different words; search with fewer"));
  return {};
}

std::string sanitize_fts_query(std::string_view query) {
  std::string out;
  for (const auto& word : query_words(query)) out += (out.empty() ? "" : " ") + quote_phrase(word);
  return out;
}

std::string truncate_snippet(std::string_view input) {
  size_t pos = 0;
  for (size_t n = 0; n < 200; ++n) {
    if (pos >= input.size()) return std::string(input);
    text::decode_at(input, pos);
  }
  if (pos >= input.size()) return std::string(input);
  return std::string(input.substr(0, pos)) + "…";
}

IndexResult<int64_t> IndexDb::Impl::data_version() {
  auto stmt = TRY(conn.cached("PRAGMA data_version"));
  return TRY(stmt.step()) ? stmt.int64(0) : int64_t{0};
}

IndexResult<sqlite::Connection*> IndexDb::Impl::range_connection(size_t i) {
  if (i == 0) return &conn;
  while (readers.size() < i)
    readers.push_back(std::make_unique<sqlite::Connection>(
        TRY(open_connection(path, mode == OpenMode::ReadWrite ? OpenMode::ReadOnly : mode))));
  return readers[i - 1].get();
}

IndexResult<std::vector<SearchHit>> IndexDb::search(std::string_view query, uint32_t limit) {
  KeywordPass pass(query, limit);
  if (pass.empty()) return std::vector<SearchHit>();
  TRY_VOID(prepare_keyword(*impl_, pass));
  return run_keyword(*impl_, pass, nullptr);
}

IndexResult<std::vector<SearchHit>> IndexDb::vector_search(const std::vector<float>& query, uint32_t limit,
                                                           std::optional<std::string_view> model) {
  VectorPass pass = TRY(prepare_vector(*impl_, query, limit, model));
  search_pool().run(pass.tasks(), [&](size_t task) { pass.run_task(impl_->vectors, task); });
  return finish_vector(*impl_, pass);
}

IndexResult<IndexDb::Candidates> IndexDb::search_both(std::string_view query, uint32_t keyword_limit,
                                                      const std::vector<float>& vector, uint32_t vector_limit,
                                                      std::optional<std::string_view> model) {
  KeywordPass keyword(query, keyword_limit);
  VectorPass vectors = TRY(prepare_vector(*impl_, vector, vector_limit, model));
  Candidates out;
  if (keyword.empty()) {
    search_pool().run(vectors.tasks(), [&](size_t task) { vectors.run_task(impl_->vectors, task); });
  } else {
    TRY_VOID(prepare_keyword(*impl_, keyword));
    out.keyword = TRY(run_keyword(*impl_, keyword, &vectors));
  }
  out.vector = TRY(finish_vector(*impl_, vectors));
  return out;
}

}  // namespace quarry
