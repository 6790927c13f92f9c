// Canonical forms of fact values: dates as YYYY-MM-DD and amounts as plain decimals, so that
// facts can be compared whatever way the document wrote them.

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "quarry/core/text.h"
#include "quarry/index/records.h"

namespace quarry {
namespace {

// Names are lower case because month_name lowers just the input side before comparing. A name's
// index plus one is its month number, so the order matters.
constexpr std::array<std::string_view, 12> kMonths = {"january", "february", "march",     "april",   "may",      "june",
                                                      "july",    "august",   "september", "october", "november", "december"};

struct Date {
  int year = 0, month = 0, day = 0;
};

// A tiny reader for the strftime patterns used below; each field reads as chrono-style
// parsers do (one or two digits for month and day, exactly four for %Y, two for %y).
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  // Rewinds and starts from an empty Date, so one reader can try several patterns on the same
  // text. The pattern drives the scan: a field consumes digits or a name, a space skips any run of
  // whitespace including none, and other characters must match exactly. "March5,2021" therefore
  // fits "%B %d, %Y".
  std::optional<Date> read(std::string_view pattern) {
    pos_ = 0;
    Date d;
    for (size_t i = 0; i < pattern.size(); ++i) {
      char p = pattern[i];
      if (p == '%' && i + 1 < pattern.size()) {
        char f = pattern[++i];
        bool ok = f == 'm' ? number(1, 2, d.month)
                  : f == 'd' ? number(1, 2, d.day)
                  : f == 'Y' ? number(4, 4, d.year)
                  : f == 'y' ? two_digit_year(d.year)
                  : f == 'B' ? month_name(false, d.month)
                  : f == 'b' ? month_name(true, d.month)
                             : false;
        if (!ok) return std::nullopt;
      } else if (p == ' ') {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      } else {
        if (pos_ >= s_.size() || s_[pos_] != p) return std::nullopt;
        ++pos_;
      }
    }
    // Leftover text is a mismatch, and a month or day the pattern never set is still 0, which
    // valid rejects.
    if (pos_ != s_.size() || !valid(d)) return std::nullopt;
    return d;
  }

 private:
  // Takes digits greedily up to max_digits. On failure pos_ may already have moved, which does no
  // harm because read gives up at once and the next read rewinds.
  bool number(size_t min_digits, size_t max_digits, int& out) {
    size_t start = pos_;
    int value = 0;
    while (pos_ < s_.size() && pos_ - start < max_digits && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
      value = value * 10 + (s_[pos_++] - '0');
    }
    if (pos_ - start < min_digits) return false;
    out = value;
    return true;
  }

  bool two_digit_year(int& out) {
    int yy = 0;
    if (!number(2, 2, yy)) return false;
    // The pivot is 70: "69" becomes 2069 and "70" becomes 1970.
    out = yy < 70 ? 2000 + yy : 1900 + yy;
    return true;
  }

  bool month_name(bool abbreviated, int& out) {
    for (size_t m = 0; m < kMonths.size(); ++m) {
      std::string_view name = abbreviated ? kMonths[m].substr(0, 3) : kMonths[m];
      // pos_ never passes the end of s_, so the subtraction cannot wrap, and this check keeps the
      // indexing below within the text.
      if (s_.size() - pos_ < name.size()) continue;
      bool same = true;
      for (size_t k = 0; k < name.size() && same; ++k) {
        same = std::tolower(static_cast<unsigned char>(s_[pos_ + k])) == name[k];
      }
      if (same) {
        pos_ += name.size();
        out = static_cast<int>(m) + 1;
        return true;
      }
    }
    return false;
  }

  // The month is checked first because it indexes kDays. February 29 passes for 2000 (divisible by
  // 400) and 2024, but not for 1900 or 2023.
  static bool valid(const Date& d) {
    if (d.month < 1 || d.month > 12 || d.day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
    int days = kDays[d.month - 1] + (d.month == 2 && leap ? 1 : 0);
    return d.day <= days;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

std::optional<std::string> normalize_date(std::string_view value) {
  DateReader reader(text::trim(value));
  // Slashed dates are read month first: "3/4/21" gives 2021-03-04. The two slash patterns cannot
  // both match, since %Y needs four digits and %y would leave the last two of "2021" unread.
  for (std::string_view pattern : {"%m/%d/%Y", "%m/%d/%y", "%Y-%m-%d", "%B %d, %Y", "%b %d, %Y"}) {
    if (auto d = reader.read(pattern)) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d->year, d->month, d->day);
      return std::string(buf);
    }
  }
  return std::nullopt;
}

// Reads [-]digits[.digits] with at least one digit, as a strict float parser would.
bool plain_decimal(std::string_view s) {
  // Digits on both sides of the point share one count, so "5." and ".5" pass while "-", "." and an
  // empty string fail. A second point or a later minus stops the scan before the end, which fails
  // too.
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  return digits > 0 && i == s.size();
}

// Currency signs, grouping commas, spaces and letters are dropped before parsing: "$1,234.50" is
// kept as "1234.50" and returned as "1234.5", and "1,234.00" comes back as "1234".
std::optional<std::string> normalize_amount(std::string_view value) {
  std::string kept;
  for (char c : value) {
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-') kept += c;
  }
  if (!plain_decimal(kept)) return std::nullopt;
  double number = 0;
  auto [end, ec] = std::from_chars(kept.data(), kept.data() + kept.size(), number);
  if (ec != std::errc() || end != kept.data() + kept.size() || !std::isfinite(number)) return std::nullopt;
  if (number == std::trunc(number)) {
    // Both bounds are 2^63 in size. Converting a double at or above the upper one to int64_t is
    // undefined, so such values are clamped to the type's limits before the cast.
    int64_t whole = number >= 9.2233720368547758e18   ? std::numeric_limits<int64_t>::max()
                    : number <= -9.2233720368547758e18 ? std::numeric_limits<int64_t>::min()
                                                       : static_cast<int64_t>(number);
    return std::to_string(whole);
  }
  // Without a precision, to_chars writes the shortest digits that read back as the same double, so
  // "0.10" and "0.1" agree. Fixed notation can need over 300 characters for a tiny fraction, hence
  // the large buffer.
  char buf[512];
  auto [p, err] = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::fixed);
  if (err != std::errc()) return std::nullopt;
  return std::string(buf, p);
}

}  // namespace

std::optional<std::string> normalize_value(std::string_view kind, std::string_view value) {
  if (kind == "date") return normalize_date(value);
  if (kind == "amount") return normalize_amount(value);
  return std::nullopt;
}

}  // namespace quarry
