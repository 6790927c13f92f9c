// The one validity gate of run records: the rules in their order, the first broken one
// reported.

#include <cmath>

#include "common/float_format.h"
#include "common/json_record.h"
#include "tessel/metrics/identity.h"
#include "tessel/metrics/ingest.h"
#include "tessel/metrics/registry.h"

namespace tessel::metrics {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads exactly `width` digits at `at`, advancing past them.
bool digits(std::string_view text, size_t& at, size_t width, int& out) {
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

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// MAJOR.MINOR.PATCH before the first "-" or "+": three non-empty runs of ASCII digits.
bool has_semver_core(std::string_view version) {
  std::string_view core = version.substr(0, version.find_first_of("-+"));
  int parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = core.find('.', start);
    const std::string_view part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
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
  if (const auto* by_sha = std::get_if<PromptBySha256>(&prompt)) {
    if (!is_sha256_hex(by_sha->sha256))
      return common::fail(Error::invalid_prompt("sha256 must be a 64-character hex string, got " + common::json::debug_quoted(by_sha->sha256)));
    return {};
  }
  const auto& by_body = std::get<PromptByBody>(prompt);
  if (by_body.name.empty()) return common::fail(Error::invalid_prompt("name must not be empty"));
  if (by_body.body.is_null()) return common::fail(Error::invalid_prompt("body must not be null"));
  return {};
}

}  // namespace

bool is_iso8601_with_offset(std::string_view text) {
  size_t at = 0;
  int year, month, day, hour, minute, second;
  if (!digits(text, at, 4, year) || !literal(text, at, '-') || !digits(text, at, 2, month) || !literal(text, at, '-') ||
      !digits(text, at, 2, day))
    return false;
  if (at >= text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' ')) return false;
  ++at;
  if (!digits(text, at, 2, hour) || !literal(text, at, ':') || !digits(text, at, 2, minute) || !literal(text, at, ':') ||
      !digits(text, at, 2, second))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (hour > 23 || minute > 59 || second > 60) return false;  // 60: a leap second
  if (at < text.size() && text[at] == '.') {
    const size_t fraction_start = ++at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == fraction_start) return false;
  }
  if (at >= text.size()) return false;  // the offset is required
  if (text[at] == 'Z' || text[at] == 'z') return at + 1 == text.size();
  if (text[at] != '+' && text[at] != '-') return false;
  ++at;
  int offset_hours, offset_minutes;
  if (!digits(text, at, 2, offset_hours)) return false;
  if (at < text.size() && text[at] == ':') ++at;
  if (!digits(text, at, 2, offset_minutes)) return false;
  return at == text.size() && offset_hours < 24 && offset_minutes < 60;
}

Result<void> RunRecord::validate_with(bool allow_legacy) const {
  if (schema_version > kRunRecordVersion)
    return common::fail(Error::invalid_ingest_field(
        "schema_version", "record declares v" + std::to_string(schema_version) + ", this binary understands up to v" +
                              std::to_string(kRunRecordVersion) + " — upgrade tessel"));

  (void)TRY(canonicalize("backend", backend, kAllowedBackends));

  if (!allow_legacy && backend == "tessel") {
    if (!backend_version) return common::fail(Error::missing_backend_version("<null>"));
    if (!has_semver_core(*backend_version)) return common::fail(Error::missing_backend_version(common::json::debug_quoted(*backend_version)));
  }

  (void)TRY(canonicalize("weight_quant", weight_quant, kAllowedWeightQuants));
  (void)TRY(canonicalize_kv_quant(kv_quant));

  if (ctx_max < 1) return common::fail(Error::invalid_ingest_field("ctx_max", "must be > 0, got " + std::to_string(ctx_max)));

  if (!is_iso8601_with_offset(ts_utc)) return common::fail(Error::invalid_timestamp(ts_utc));

  if (hardware_tag.empty()) return common::fail(Error::invalid_ingest_field("hardware_tag", "must not be empty"));

  TRY_VOID(validate_prompt(prompt));

  if (temperature && !(*temperature >= 0.0 && *temperature <= 2.0))
    return common::fail(Error::invalid_ingest_field(
        "temperature", "must be in 0.0..=2.0, got " + common::format_f64_plain(*temperature)));

  bool measured = false;
  for (const MetricEntry& entry : metrics) measured = measured || entry.value.has_value();
  if (!measured) return common::fail(Error::no_measurements());

  for (const MetricEntry& entry : metrics) (void)TRY(lookup(entry.name));
  return {};
}

}  // namespace tessel::metrics
