// Keyword search with the full-text table's BM25 computed outside the per-row length lookups.
// The arithmetic below repeats the table's own bm25() step for step (k1 = 1.2, b = 0.75, the
// same IDF floor, in doubles and in the same order), so scores, and the order of rows with
// equal scores (smaller rowid first), are exactly those of ORDER BY rank.

#include "keyword_search.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <unordered_set>

#include "common/sqlite.h"
#include "quarry/core/text.h"

namespace quarry {
namespace {

// SQLite hands a bound pointer back only when the type string matches, so run_task() and
// row_terms_function() must both use this constant. Any other argument reads as null and ends in
// an error.
constexpr const char* kRowTermsPointer = "quarry_row_terms";

// A varint of the full-text table's records: big-endian groups of seven bits, the high bit
// saying another byte follows; a ninth byte carries eight bits.
uint64_t read_varint(std::span<const uint8_t> bytes) {
  // Bytes 0x81 0x05 give (1 << 7) | 5 = 133. Empty input gives 0, and input that stops early gives
  // the bits read so far.
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size() && i < 9; ++i) {
    if (i == 8) return (value << 8) | bytes[i];
    value = (value << 7) | (bytes[i] & 0x7F);
    if ((bytes[i] & 0x80) == 0) break;
  }
  return value;
}

// quarry_row_terms(chunks_fts, pointer): records the current row's length and the number of
// occurrences of each query phrase into the RowTerms the pointer names. Returns NULL.
void row_terms_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                        sqlite3_value** argv) {
  auto* out = argc == 1 ? static_cast<RowTerms*>(sqlite3_value_pointer(argv[0], kRowTermsPointer)) : nullptr;
  if (out == nullptr) {
    sqlite3_result_error(ctx, "quarry_row_terms needs its collector", -1);
    return;
  }
  int rc = SQLITE_OK;
  // The totals describe the whole table, not the range, so they are fetched on the first matching
  // row and kept for the rest.
  if (!out->have_totals) {
    sqlite3_int64 rows = 0, tokens = 0;
    rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    out->table_rows = rows;
    out->table_tokens = tokens;
    out->have_totals = true;
  }
  const auto phrases = static_cast<size_t>(api->xPhraseCount(fts));
  // Runs on the first row only. Each word goes through the table's own tokenizer, and those
  // yielding no token are skipped: for the words "tax", "--" and "2023", phrase_word becomes {0,
  // 2}, which must equal the table's count of 2 phrases. A mismatch stops the query, since rank()
  // would otherwise give phrases the row counts of the wrong words.
  if (out->phrases == 0 && phrases != 0) {
    for (size_t w = 0; w < out->words->size(); ++w) {
      const std::string& word = (*out->words)[w];
      int tokens = 0;
      rc = api->xTokenize(fts, word.data(), static_cast<int>(word.size()), &tokens,
                          [](void* count, int, const char*, int, int, int) {
                            ++*static_cast<int*>(count);
                            return SQLITE_OK;
                          });
      if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
      }
      if (tokens > 0) out->phrase_word.push_back(w);
    }
    if (out->phrase_word.size() != phrases) {
      sqlite3_result_error(ctx, "the query's phrases do not match its words", -1);
      return;
    }
    out->phrases = phrases;
  }
  for (size_t p = 0; p < phrases; ++p) {
    Fts5PhraseIter iter;
    int column = 0, offset = 0;
    uint32_t n = 0;
    rc = api->xPhraseFirst(fts, static_cast<int>(p), &iter, &column, &offset);
    // The iterator reports a negative column once the phrase has no more occurrences in the row.
    for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) ++n;
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    // Added even when it is 0, because rank() finds a row's numbers by a fixed stride of one entry
    // per phrase.
    out->frequencies.push_back(n);
  }
  const sqlite3_int64 rowid = api->xRowid(fts);
  const auto& rowids = out->counts->rowids();
  // Searching onward from the cursor is correct only while rows arrive in ascending rowid order.
  // With copied rowids {3, 7, 9}, row 7 is found at position 1; row 8 lands on 9, does not match,
  // and takes its length from the table.
  auto at = std::lower_bound(rowids.begin() + static_cast<std::ptrdiff_t>(out->cursor), rowids.end(), rowid);
  out->cursor = static_cast<size_t>(at - rowids.begin());
  uint32_t length = 0;
  if (at != rowids.end() && *at == rowid) {
    length = out->counts->at(out->cursor);
  } else {
    // Written after the copy was taken: ask the table.
    int tokens = 0;
    rc = api->xColumnSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    length = static_cast<uint32_t>(std::max(tokens, 0));
  }
  out->rowids.push_back(rowid);
  out->lengths.push_back(length);
  sqlite3_result_null(ctx);
}

// For each word not known yet, how many rows of the range hold it as a phrase (0 for the
// known ones).
IndexResult<std::vector<int64_t>> count_word_rows(sqlite::Connection& conn, const std::vector<std::string>& words,
                                                  const std::vector<std::optional<int64_t>>& known, int64_t first,
                                                  int64_t last) {
  auto stmt =
      TRY(conn.cached("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3"));
  std::vector<int64_t> out;
  for (size_t w = 0; w < words.size(); ++w) {
    const auto& word = words[w];
    if (known[w]) {
      // The placeholder keeps positions aligned with the words; rank() adds the known count
      // itself.
      out.push_back(0);
      continue;
    }
    TRY_VOID(stmt.reset());
    TRY_VOID(stmt.bind(1, std::string_view(quote_phrase(word))));
    TRY_VOID(stmt.bind(2, first));
    TRY_VOID(stmt.bind(3, last));
    out.push_back(TRY(stmt.step()) ? stmt.int64(0) : 0);
  }
  return out;
}

}  // namespace

// The ORDER BY matters beyond this method: the binary search in row_terms_function() and the range
// borders in plan() both need ascending rowids.
IndexResult<void> TokenCounts::load(sqlite::Connection& conn, int64_t data_version, uint64_t generation) {
  rowids_.clear();
  counts_.clear();
  // Stays false until every row is read, so after a failure partway fresh() reports false and the
  // partial copy is not taken as current.
  loaded_ = false;
  auto stmt = TRY(conn.prepare("SELECT id, sz FROM chunks_fts_docsize ORDER BY id"));
  while (TRY(stmt.step())) {
    rowids_.push_back(stmt.int64(0));
    counts_.push_back(static_cast<uint32_t>(std::min<uint64_t>(read_varint(stmt.blob(1)), UINT32_MAX)));
  }
  loaded_ = true;
  data_version_ = data_version;
  generation_ = generation;
  return {};
}

// Fetches the FTS5 interface by the documented route: SELECT fts5(?1) writes it through the bound
// pointer into api. The function is registered on this connection only, so each connection that
// runs a KeywordPass task needs its own call.
IndexResult<void> register_keyword_functions(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK)
    return common::fail(IndexError::query(sqlite3_errmsg(db)));
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (api == nullptr || api->iVersion < 2)
    return common::fail(IndexError::query("this SQLite has no usable full-text (FTS5) interface"));
  if (api->xCreateFunction(api, "quarry_row_terms", nullptr, row_terms_function, nullptr) != SQLITE_OK)
    return common::fail(IndexError::query(sqlite3_errmsg(db)));
  return {};
}

// The word a"b becomes "a""b". Inside quotes, full-text operators such as AND or * lose their
// meaning and are searched as text.
std::string quote_phrase(std::string_view word) {
  std::string phrase = "\"";
  for (char c : word) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  phrase += '"';
  return phrase;
}

// The first spelling is kept, so "Tax tax 2023" gives "Tax" and "2023".
std::vector<std::string> query_words(std::string_view query, size_t max) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string_view word : text::split_whitespace(query)) {
    // The table folds letter case, so a word repeated in another case adds nothing.
    std::string key(word);
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!seen.insert(std::move(key)).second) continue;
    out.emplace_back(word);
    if (out.size() == max) break;
  }
  return out;
}

// Phrases separated by a space are an implicit AND in FTS5, so a row must hold every phrase to
// match.
KeywordPass::KeywordPass(std::string_view query, uint32_t limit) : words_(query_words(query)), limit_(limit) {
  for (const auto& word : words_) match_ += (match_.empty() ? "" : " ") + quote_phrase(word);
}

// Keeps pointers to counts and to words_, so both must stay in place and unchanged until the range
// tasks have finished.
void KeywordPass::plan(const TokenCounts& counts, size_t ranges,
                       const std::unordered_map<std::string, int64_t>& known_rows) {
  known_rows_.clear();
  for (const auto& word : words_) {
    auto found = known_rows.find(word);
    known_rows_.push_back(found == known_rows.end() ? std::nullopt : std::optional<int64_t>(found->second));
  }
  const auto& rowids = counts.rowids();
  // At most one range per copied row, and at least one. An empty copy therefore still gives a
  // single range over all rowids, without touching rowids below.
  ranges = std::max<size_t>(1, std::min(ranges, rowids.size()));
  ranges_.assign(ranges, Range{});
  for (size_t r = 0; r < ranges; ++r) {
    // The outer ranges are open-ended so that rows written after the copy are searched too.
    ranges_[r].first = r == 0 ? INT64_MIN : rowids[r * rowids.size() / ranges];
    // Each range ends just before the next one starts, so no row is scored twice. Ten rows in 3
    // ranges start at positions 0, 3 and 6, giving 3, 3 and 4 rows.
    ranges_[r].last = r + 1 == ranges ? INT64_MAX : rowids[(r + 1) * rowids.size() / ranges] - 1;
    ranges_[r].terms.counts = &counts;
    ranges_[r].terms.words = &words_;
  }
}

// Needs plan() first and writes only to its own Range, so tasks share no changing state. Run each
// task once per plan, since the terms are appended.
IndexResult<void> KeywordPass::run_task(size_t task, sqlite::Connection& conn) {
  Range& range = ranges_[task];
  range.word_rows = TRY(count_word_rows(conn, words_, known_rows_, range.first, range.last));
  auto stmt = TRY(conn.cached(
      "SELECT quarry_row_terms(chunks_fts, ?4) FROM chunks_fts WHERE chunks_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3"));
  TRY_VOID(stmt.bind(1, std::string_view(match_)));
  TRY_VOID(stmt.bind(2, range.first));
  TRY_VOID(stmt.bind(3, range.last));
  // The results come back through this pointer; the selected column itself is NULL.
  TRY_VOID(stmt.bind_pointer(4, &range.terms, kRowTermsPointer));
  TRY_VOID(stmt.run());
  return {};
}

// Call after all range tasks have finished, because it combines the counts of every range.
void KeywordPass::rank() {
  best_.clear();
  const Range* totals = nullptr;
  size_t rows = 0;
  for (const Range& range : ranges_) {
    // A range without matches never called the row function and has no totals, so they come from
    // the first range that has them.
    if (range.terms.have_totals && totals == nullptr) totals = &range;
    rows += range.terms.rowids.size();
  }
  if (rows == 0 || totals == nullptr) return;

  const double k1 = 1.2;
  const double b = 0.75;
  const size_t phrases = totals->terms.phrases;
  const sqlite3_int64 table_rows = totals->terms.table_rows;
  const double avgdl = (double)totals->terms.table_tokens / (double)table_rows;
  std::vector<double> idf(phrases, 0.0);
  for (size_t p = 0; p < phrases; ++p) {
    const size_t word = totals->terms.phrase_word[p];
    // A word's count is either known beforehand or the sum over the ranges; the other part is 0.
    sqlite3_int64 hit_rows = known_rows_[word].value_or(0);
    for (const Range& range : ranges_) hit_rows += range.word_rows[word];
    // With 1000 rows and 10 hits this is log(990.5 / 10.5), about 4.55. With 600 hits it is
    // negative, and the floor below keeps a common word from lowering a score.
    idf[p] = log((table_rows - hit_rows + 0.5) / (hit_rows + 0.5));
    if (idf[p] <= 0.0) idf[p] = 1e-6;
  }

  struct Scored {
    double rank;
    int64_t rowid;
  };
  std::vector<Scored> scored;
  scored.reserve(rows);
  for (const Range& range : ranges_) {
    const RowTerms& terms = range.terms;
    for (size_t i = 0; i < terms.rowids.size(); ++i) {
      const double D = (double)terms.lengths[i];
      double score = 0.0;
      for (size_t p = 0; p < phrases; ++p) {
        const double freq = (double)terms.frequencies[i * phrases + p];
        // For a row of average length with 2 occurrences, the factor is 2 * 2.2 / (2 + 1.2) =
        // 1.375. Longer rows get a larger divisor and so a lower score.
        score += idf[p] * ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * D / avgdl)));
      }
      // Negated so that the best row has the smallest rank, as the ascending sort below expects.
      scored.push_back({-1.0 * score, terms.rowids[i]});
    }
  }
  const size_t keep = std::min<size_t>(limit_, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(),
                    [](const Scored& x, const Scored& y) { return x.rank != y.rank ? x.rank < y.rank : x.rowid < y.rowid; });
  for (size_t i = 0; i < keep; ++i) best_.push_back(scored[i].rowid);
  // Every slot exists before the snippet tasks start, so each task fills its own elements and the
  // vector never grows under them.
  found_.assign(keep, std::nullopt);
}

IndexResult<void> KeywordPass::run_snippet_task(size_t task, sqlite::Connection& conn) {
  // The MATCH is repeated for each single row because snippet() marks the phrases of the query it
  // runs in.
  auto stmt = TRY(conn.cached(
      "SELECT c.id, c.document_id, f.rel_path, d.title, d.doc_type, c.seq, c.is_summary, "
      "snippet(chunks_fts, 0, '«', '»', ' … ', 24) "
      "FROM chunks_fts JOIN chunks c ON c.id = chunks_fts.rowid JOIN documents d ON d.id = c.document_id "
      "JOIN files f ON f.id = d.file_id WHERE chunks_fts MATCH ?1 AND chunks_fts.rowid = ?2"));
  // Tasks take every n-th kept row: 5 rows over 2 tasks give 0, 2, 4 and 1, 3.
  for (size_t i = task; i < best_.size(); i += snippet_tasks()) {
    TRY_VOID(stmt.reset());
    TRY_VOID(stmt.bind(1, std::string_view(match_)));
    TRY_VOID(stmt.bind(2, best_[i]));
    if (!TRY(stmt.step())) continue;  // removed since it was ranked
    found_[i] = SearchHit{stmt.int64(0), stmt.int64(1), stmt.text(2), stmt.optional_text(3), stmt.optional_text(4),
                          stmt.int64(5), stmt.int64(6) != 0, stmt.text(7), std::nullopt};
  }
  return {};
}

// Returns only the counts made in this pass, leaving out words that plan() was already given.
std::unordered_map<std::string, int64_t> KeywordPass::counted_rows() const {
  std::unordered_map<std::string, int64_t> out;
  for (size_t w = 0; w < words_.size(); ++w) {
    if (known_rows_[w]) continue;
    int64_t rows = 0;
    for (const Range& range : ranges_) rows += range.word_rows.empty() ? 0 : range.word_rows[w];
    out[words_[w]] = rows;
  }
  return out;
}

// Moves the hits out, so call it once. Slots left empty are skipped, and the result can be shorter
// than the limit.
std::vector<SearchHit> KeywordPass::hits() {
  std::vector<SearchHit> out;
  out.reserve(found_.size());
  for (auto& hit : found_)
    if (hit) out.push_back(std::move(*hit));
  return out;
}

}  // namespace quarry
