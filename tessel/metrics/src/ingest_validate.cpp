// The one validity gate of run records: the rules in their order, the first broken one
// reported.

#include <cmath>
#include <cstdio>
#include <optional>

#include "common/float_format.h"
#include "common/json_record.h"
#include "tessel/metrics/identity.h"
#include "tessel/metrics/ingest.h"
#include "tessel/metrics/registry.h"
#include "civil_date.h"

namespace tessel::metrics {
namespace {

// Compares with the ASCII range directly, so the answer does not depend on the locale and a
// negative char is not a problem, as it would be for std::isdigit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads exactly `width` digits at `at`, advancing past them.
bool digits(std::string_view text, size_t& at, size_t width, int& out) {
  // On failure the position stays where it was, but out may already hold a part of the number, so
  // callers must not use it. The widths asked for here are 2 and 4, which an int holds easily.
  if (at + width > text.size()) return false;
  out = 0;
  for (size_t i = 0; i < width; ++i) {
    if (!is_digit(text[at + i])) return false;
    out = out * 10 + (text[at + i] - '0');
  }
  at += width;
  return true;
}

bool literal(std::string_view text, size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// The month must already be within 1 to 12, because it indexes the table. By the century rule 1900
// has 28 days in February and 2000 has 29.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// MAJOR.MINOR.PATCH before the first "-" or "+": three non-empty runs of ASCII digits.
bool has_semver_core(std::string_view version) {
  // What follows the "-" or "+" is not looked at: "1.2.3-rc1" is judged as "1.2.3".
  std::string_view core = version.substr(0, version.find_first_of("-+"));
  int parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = core.find('.', start);
    const std::string_view part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Refuses an empty version, "1..3" and "1.2.3."; a leading "v" fails on the digit test below.
    if (part.empty()) return false;
    for (char c : part)
      if (!is_digit(c)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!is_hex_digit(c)) return false;
  return true;
}

Result<void> validate_prompt(const PromptRef& prompt) {
  // The hash form returns inside this branch, so the std::get below finds the other alternative
  // and does not throw.
  if (const auto* by_sha = std::get_if<PromptBySha256>(&prompt)) {
    if (!is_sha256_hex(by_sha->sha256))
      return common::fail(Error::invalid_prompt("sha256 must be a 64-character hex string, got " + common::json::debug_quoted(by_sha->sha256)));
    return {};
  }
  const auto& by_body = std::get<PromptByBody>(prompt);
  if (by_body.name.empty()) return common::fail(Error::invalid_prompt("name must not be empty"));
  // Only a null body is refused; an empty string or an empty object passes.
  if (by_body.body.is_null()) return common::fail(Error::invalid_prompt("body must not be null"));
  return {};
}

// The parts of a date and time of day with a UTC offset; the fraction of a second is dropped.
struct OffsetTimestamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int offset_minutes = 0;  // east of UTC
};

std::optional<OffsetTimestamp> parse_offset_timestamp(std::string_view text) {
  size_t at = 0;
  OffsetTimestamp t;
  if (!digits(text, at, 4, t.year) || !literal(text, at, '-') || !digits(text, at, 2, t.month) ||
      !literal(text, at, '-') || !digits(text, at, 2, t.day))
    return std::nullopt;
  if (at >= text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' ')) return std::nullopt;
  ++at;
  if (!digits(text, at, 2, t.hour) || !literal(text, at, ':') || !digits(text, at, 2, t.minute) ||
      !literal(text, at, ':') || !digits(text, at, 2, t.second))
    return std::nullopt;
  // The order matters: the month is checked before days_in_month uses it as an index.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month)) return std::nullopt;
  if (t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;  // 60: a leap second
  if (at < text.size() && text[at] == '.') {
    const size_t fraction_start = ++at;
    while (at < text.size() && is_digit(text[at])) ++at;
    // A dot must be followed by at least one digit, so "12:00:00.Z" fails.
    if (at == fraction_start) return std::nullopt;
  }
  if (at >= text.size()) return std::nullopt;  // the offset is required
  if (text[at] == 'Z' || text[at] == 'z') {
    if (at + 1 != text.size()) return std::nullopt;
    return t;
  }
  if (text[at] != '+' && text[at] != '-') return std::nullopt;
  // The sign is kept apart and applied to hours and minutes together; "-00:30" must give -30,
  // which a sign on the zero hours would lose.
  const int sign = text[at] == '-' ? -1 : 1;
  ++at;
  int offset_hours, offset_minutes;
  if (!digits(text, at, 2, offset_hours)) return std::nullopt;
  // The colon is optional, so "+05:30" and "+0530" both give 330 minutes.
  if (at < text.size() && text[at] == ':') ++at;
  if (!digits(text, at, 2, offset_minutes)) return std::nullopt;
  if (at != text.size() || offset_hours >= 24 || offset_minutes >= 60) return std::nullopt;
  t.offset_minutes = sign * (offset_hours * 60 + offset_minutes);
  return t;
}

}  // namespace

bool is_iso8601_with_offset(std::string_view text) { return parse_offset_timestamp(text).has_value(); }

Result<std::string> utc_timestamp(std::string_view text) {
  const auto t = parse_offset_timestamp(text);
  if (!t) return common::fail(Error::invalid_timestamp(std::string(text)));
  // Whole seconds on the proleptic Gregorian calendar; a leap second and the offset both
  // carry into the minutes, hours and days above them.
  const int64_t local = days_from_civil(t->year, static_cast<unsigned>(t->month), static_cast<unsigned>(t->day)) * 86400 + t->hour * 3600 + t->minute * 60 + t->second;
  // An offset east of UTC is ahead of it, so it is subtracted: 2024-03-01T00:30:00+01:00 becomes
  // 2024-02-29T23:30:00Z.
  const int64_t utc = local - int64_t{t->offset_minutes} * 60;
  // Division in C++ rounds towards zero, while a day number has to round down. One second before
  // day 0, utc is -1 and (-1 - 86399) / 86400 gives day -1, which leaves 86399 as the second of
  // the day.
  const int64_t days = utc >= 0 ? utc / 86400 : (utc - 86399) / 86400;
  const int64_t second_of_day = utc - days * 86400;
  const auto [year, month, day] = civil_from_days(days);
  // The offset can carry a date out of the four-digit years, as 9999-12-31T23:30:00-01:00 does.
  // Such a text passes is_iso8601_with_offset and fails here. The fixed width also lets the
  // results sort by time when compared as text.
  if (year < 0 || year > 9999) return common::fail(Error::invalid_timestamp(std::string(text)));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(year), month, day,
                static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                static_cast<int>(second_of_day % 60));
  return std::string(buf);
}

Result<void> RunRecord::validate_with(bool allow_legacy) const {
  // This comes first, so a record from a newer schema is reported as such and not by whichever
  // later rule it happens to break. Lower versions pass.
  if (schema_version > kRunRecordVersion)
    return common::fail(Error::invalid_ingest_field(
        "schema_version", "record declares v" + std::to_string(schema_version) + ", this binary understands up to v" +
                              std::to_string(kRunRecordVersion) + " — upgrade tessel"));

  // Every spelling of tessel is tessel's own run: the recorder stores the folded form.
  const std::string canonical_backend = TRY(canonicalize("backend", backend, kAllowedBackends));

  // The flag lifts only this rule; all the others hold for legacy records too. Other backends may
  // leave their version out.
  if (!allow_legacy && canonical_backend == "tessel") {
    if (!backend_version) return common::fail(Error::missing_backend_version("<null>"));
    if (!has_semver_core(*backend_version)) return common::fail(Error::missing_backend_version(common::json::debug_quoted(*backend_version)));
  }

  (void)TRY(canonicalize("weight_quant", weight_quant, kAllowedWeightQuants));
  (void)TRY(canonicalize_kv_quant(kv_quant));

  if (ctx_max < 1) return common::fail(Error::invalid_ingest_field("ctx_max", "must be > 0, got " + std::to_string(ctx_max)));

  if (!is_iso8601_with_offset(ts_utc)) return common::fail(Error::invalid_timestamp(ts_utc));

  if (hardware_tag.empty()) return common::fail(Error::invalid_ingest_field("hardware_tag", "must not be empty"));

  TRY_VOID(validate_prompt(prompt));

  // Written as a negated range so that NaN is refused: both comparisons are false for it, whereas
  // a test for below 0 or above 2 would let it through.
  if (temperature && !(*temperature >= 0.0 && *temperature <= 2.0))
    return common::fail(Error::invalid_ingest_field(
        "temperature", "must be in 0.0..=2.0, got " + common::format_f64_plain(*temperature)));

  bool measured = false;
  for (const MetricEntry& entry : metrics) measured = measured || entry.is_measured();
  // An empty list ends here too. Unmeasured entries are accepted as long as one entry beside them
  // is measured.
  if (!measured) return common::fail(Error::no_measurements());

  // Every name is looked up, including those of unmeasured entries, so one failed lookup fails the
  // whole record.
  for (const MetricEntry& entry : metrics) (void)TRY(lookup(entry.name));
  return {};
}

}  // namespace tessel::metrics
