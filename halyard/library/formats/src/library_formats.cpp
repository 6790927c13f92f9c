/*
 * Turns time points into localized text through ICU. A relative date is reduced to one unit and a
 * signed whole count, which ICU words under a lock; an absolute date gets a new ICU formatter on
 * each call and shares no state. When ICU has no formatter to give, the relative path returns the
 * bare count and the absolute path an empty string.
 */
#include "halyard/library/formats/library_formats.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <cmath>
#include <mutex>

namespace halyard {

namespace {

icu::Locale localeNamed(std::string_view name) {
  // A string_view need not end in a NUL, which ICU's constructor relies on, hence the temporary
  // string.
  return name.empty() ? icu::Locale::getDefault() : icu::Locale(std::string(name).c_str());
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

struct RelativeDateFormatter::State {
  std::unique_ptr<icu::RelativeDateTimeFormatter> icu;
  std::mutex mutex;  // ICU formatters are not safe to share between threads
};

RelativeDateFormatter::RelativeDateFormatter(std::string_view locale) : state_(std::make_unique<State>()) {
  UErrorCode status = U_ZERO_ERROR;
  state_->icu = std::make_unique<icu::RelativeDateTimeFormatter>(
      localeNamed(locale), nullptr, UDAT_STYLE_SHORT, UDISPCTX_CAPITALIZATION_NONE, status);
  // The null pointer records the failure for format(), which tests it before use.
  if (U_FAILURE(status)) state_->icu.reset();
}

// Defined here because unique_ptr can delete State only where that type is complete.
RelativeDateFormatter::~RelativeDateFormatter() = default;

std::string RelativeDateFormatter::format(FormatDate date, FormatDate now) const {
  const double seconds = std::chrono::duration<double>(date - now).count();
  const double magnitude = std::fabs(seconds);
  struct Step {
    double seconds;
    URelativeDateTimeUnit unit;
  };
  // The largest unit of which at least one whole fits.
  static constexpr Step steps[] = {{365.0 * 86400, UDAT_REL_UNIT_YEAR},
                                   {30.0 * 86400, UDAT_REL_UNIT_MONTH},
                                   {7.0 * 86400, UDAT_REL_UNIT_WEEK},
                                   {86400, UDAT_REL_UNIT_DAY},
                                   {3600, UDAT_REL_UNIT_HOUR},
                                   {60, UDAT_REL_UNIT_MINUTE},
                                   {1, UDAT_REL_UNIT_SECOND}};
  // Differences under one second match no step and stay in seconds.
  Step chosen = steps[std::size(steps) - 1];
  for (const Step& step : steps) {
    if (magnitude >= step.seconds) {
      chosen = step;
      break;
    }
  }
  // Truncating keeps the sign and drops the remainder: 150 s ago gives -150 / 60 = -2.5, so -2.
  const double count = std::trunc(seconds / chosen.seconds);
  if (!state_->icu) return std::to_string(static_cast<long long>(count));
  std::lock_guard lock(state_->mutex);
  icu::UnicodeString out;
  UErrorCode status = U_ZERO_ERROR;
  // A whole count of zero seconds still reads as the past when the date is not ahead.
  state_->icu->formatNumeric(count == 0 && seconds <= 0 ? -0.0 : count, chosen.unit, out, status);
  if (U_FAILURE(status)) return std::to_string(static_cast<long long>(count));
  return utf8(out);
}

const RelativeDateFormatter& libraryRelativeFormatter() {
  // The default locale is read once, on the first call; later changes to it do not reach this
  // formatter.
  static const RelativeDateFormatter formatter;
  return formatter;
}

std::string dateAndTime(FormatDate date, std::string_view locale) {
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
      icu::DateFormat::kMedium, icu::DateFormat::kShort, localeNamed(locale)));
  if (!format) return {};
  icu::UnicodeString out;
  const double millis = std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
  format->format(millis, out);
  return utf8(out);
}

}  // namespace halyard
