#pragma once
// Keyword search that ranks exactly as the full-text table's own BM25 rank does, but cheaper:
// the row lengths that BM25 needs come from an in-memory copy of the table's length records
// instead of one lookup per matching row, and the matches are split into rowid ranges that
// run on separate connections at once. Snippets are made only for the rows returned.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarry/index/index_error.h"
#include "quarry/index/records.h"

namespace common::sqlite {
class Connection;
}

namespace quarry {

namespace sqlite = common::sqlite;

// The token count of every full-text row, sorted by rowid; reloaded when the index changed.
class TokenCounts {
 public:
  bool fresh(int64_t data_version, uint64_t generation) const {
    return loaded_ && data_version == data_version_ && generation == generation_;
  }
  IndexResult<void> load(sqlite::Connection& conn, int64_t data_version, uint64_t generation);

  const std::vector<int64_t>& rowids() const { return rowids_; }
  // The count of the row at position i of rowids().
  uint32_t at(size_t i) const { return counts_[i]; }

 private:
  std::vector<int64_t> rowids_;
  std::vector<uint32_t> counts_;
  bool loaded_ = false;
  int64_t data_version_ = 0;
  uint64_t generation_ = 0;
};

// Makes the row-terms function available to keyword passes on this connection.
IndexResult<void> register_keyword_functions(sqlite3* db);

// The query's words, de-duplicated ignoring ASCII case, at most `max` of them.
std::vector<std::string> query_words(std::string_view query, size_t max = kMaxQueryWords);

// A word as one full-text phrase: in double quotes, its own double quotes doubled.
std::string quote_phrase(std::string_view word);

// What the row-terms function gathers from the matching rows of one rowid range.
struct RowTerms {
  const TokenCounts* counts = nullptr;
  const std::vector<std::string>* words = nullptr;  // the query's words, unquoted
  // The table drops words that hold no token (punctuation alone) from the query, so its
  // phrase p is query word phrase_word[p]; worked out on the first row.
  std::vector<size_t> phrase_word;
  size_t cursor = 0;  // rows arrive in rowid order, so the next lookup starts here
  size_t phrases = 0;
  std::vector<int64_t> rowids;
  std::vector<uint32_t> lengths;      // tokens in the row
  std::vector<uint32_t> frequencies;  // per row, occurrences of each phrase
  bool have_totals = false;
  int64_t table_rows = 0;
  int64_t table_tokens = 0;
};

// One keyword search in two parallel steps. Step one: each rowid range gathers the terms of
// its matching rows; rank() then keeps the best rows. Step two: snippets of the kept rows,
// shared out among the connections. Tasks of a step run in any order and on any threads,
// each on a connection of its own.
class KeywordPass {
 public:
  KeywordPass(std::string_view query, uint32_t limit);

  bool empty() const { return words_.empty() || limit_ == 0; }
  const std::vector<std::string>& words() const { return words_; }
  // Splits the rows into `ranges` rowid ranges of about equal row counts. `known_rows` holds,
  // for words already counted at this state of the index, how many rows hold them; those are
  // not counted again.
  void plan(const TokenCounts& counts, size_t ranges, const std::unordered_map<std::string, int64_t>& known_rows);
  size_t tasks() const { return ranges_.size(); }
  IndexResult<void> run_task(size_t task, sqlite::Connection& conn);

  // Scores the gathered rows and keeps the best `limit`.
  void rank();
  size_t snippet_tasks() const { return std::min(ranges_.size(), best_.size()); }
  IndexResult<void> run_snippet_task(size_t task, sqlite::Connection& conn);
  // The kept rows that still exist, best first.
  std::vector<SearchHit> hits();
  // The row counts of the words this pass counted (after the range tasks).
  std::unordered_map<std::string, int64_t> counted_rows() const;

 private:
  struct Range {
    int64_t first = 0, last = 0;          // rowids, both included
    std::vector<int64_t> word_rows;       // per query word, the rows in the range that hold it
    RowTerms terms;
  };

  std::vector<std::string> words_;
  std::vector<std::optional<int64_t>> known_rows_;  // per word, when already counted
  std::string match_;
  uint32_t limit_;
  std::vector<Range> ranges_;
  std::vector<int64_t> best_;                   // rowids, best first
  std::vector<std::optional<SearchHit>> found_;  // per kept row
};

}  // namespace quarry
