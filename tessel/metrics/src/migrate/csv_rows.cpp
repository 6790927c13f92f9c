/*
 * Pulls CSV records out of a file through libcsv, which is fed bytes and answers with callbacks.
 * next() hands out the oldest queued record and reads further chunks while the queue is empty; one
 * chunk may complete many records or none. The callbacks gather fields in current and move it to
 * ready when the record ends, so a record may span chunks.
 */
#include "csv_rows.h"

#include <csv.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "common/read_file.h"
#include "common/utf8.h"

namespace tessel::metrics {
namespace {

constexpr size_t kChunkBytes = 64 * 1024;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Blanks around an unquoted field belong to it: header names are compared untrimmed.
int no_space(unsigned char) { return 0; }

}  // namespace

struct CsvRows::Parser {
  csv_parser csv{};
  CsvRecord current;
  std::deque<CsvRecord> ready;

  Parser() {
    // Without the strict option libcsv accepts stray quotes instead of stopping at them.
    csv_init(&csv, 0);
    csv_set_space_func(&csv, no_space);
  }
  ~Parser() { csv_free(&csv); }
  // The csv_parser holds a buffer that csv_free releases, so a copy would free it twice.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  static void on_field(void* bytes, size_t size, void* self) {
    auto* parser = static_cast<Parser*>(self);
    std::string_view field(bytes != nullptr ? static_cast<const char*>(bytes) : "", size);
    // The first bad field is named, counted from 1. Bad fields are still stored, so later ones
    // keep their positions.
    if (!parser->current.fault && !common::is_valid_utf8(field))
      parser->current.fault = "invalid UTF-8 in field " + std::to_string(parser->current.fields.size() + 1);
    parser->current.fields.emplace_back(field);
  }

  static void on_record_end(int, void* self) {
    auto* parser = static_cast<Parser*>(self);
    parser->ready.push_back(std::move(parser->current));
    // A moved-from optional still holds a value, so without this reset one record's fault would
    // pass to the next.
    parser->current = CsvRecord{};
  }

  Result<void> feed(std::string_view bytes) {
    if (csv_parse(&csv, bytes.data(), bytes.size(), on_field, on_record_end, this) != bytes.size())
      return common::fail(Error::schema("CSV read error: " + std::string(csv_strerror(csv_error(&csv)))));
    return {};
  }

  void finish() { csv_fini(&csv, on_field, on_record_end, this); }
};

CsvRows::CsvRows(common::UniqueFd fd) : fd_(std::move(fd)), parser_(std::make_unique<Parser>()) {}
// Defined here because unique_ptr needs the complete Parser to destroy it.
CsvRows::CsvRows(CsvRows&&) noexcept = default;
CsvRows& CsvRows::operator=(CsvRows&&) noexcept = default;
CsvRows::~CsvRows() = default;

Result<CsvRows> CsvRows::open(const std::filesystem::path& path) {
  auto fd = common::open_for_reading(path);
  if (!fd.ok()) return common::fail(Error::io(fd.error()));
  return CsvRows(std::move(fd).value());
}

Result<void> CsvRows::read_more() {
  char buf[kChunkBytes];
  ssize_t n = 0;
  do {
    n = ::read(fd_.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return common::fail(Error::io(std::error_code(errno, std::generic_category())));
  std::string_view bytes(buf, static_cast<size_t>(n));
  if (at_start_) {
    // A byte-order mark that a spreadsheet put before the header is no part of its first name.
    if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
    at_start_ = false;
  }
  if (n == 0) {
    // Delivers a last record that has no line ending.
    parser_->finish();
    finished_ = true;
    return {};
  }
  return parser_->feed(bytes);
}

Result<std::optional<CsvRecord>> CsvRows::next() {
  while (parser_->ready.empty() && !finished_) TRY_VOID(read_more());
  if (parser_->ready.empty()) return std::optional<CsvRecord>();
  CsvRecord record = std::move(parser_->ready.front());
  parser_->ready.pop_front();
  return std::optional<CsvRecord>(std::move(record));
}

}  // namespace tessel::metrics
