#pragma once
// A CSV file read one record at a time (RFC 4180 quoting, doubled quotes, line breaks inside
// quotes, CR, LF and CRLF endings, rows of any length; empty lines are no records). Fields
// come as written: nothing is trimmed, so a header's " backend" is not "backend".

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.h"
#include "tessel/metrics/error.h"

namespace tessel::metrics {

struct CsvRecord {
  std::vector<std::string> fields;
  // Why the record cannot be used (its bytes are not UTF-8); the fields are then unreliable.
  std::optional<std::string> fault;
};

class CsvRows {
 public:
  // Io when the file cannot be opened.
  static Result<CsvRows> open(const std::filesystem::path& path);
  CsvRows(CsvRows&&) noexcept;
  CsvRows& operator=(CsvRows&&) noexcept;
  ~CsvRows();

  // The next record, or none after the last. Io when reading fails; Schema when the parser
  // runs out of memory.
  Result<std::optional<CsvRecord>> next();

 private:
  struct Parser;
  CsvRows(common::UniqueFd fd);
  Result<void> read_more();

  common::UniqueFd fd_;
  std::unique_ptr<Parser> parser_;
  bool at_start_ = true;  // a UTF-8 byte-order mark may still come
  bool finished_ = false;
};

}  // namespace tessel::metrics
