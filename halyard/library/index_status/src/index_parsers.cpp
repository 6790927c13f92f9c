/*
 * Turns the plain text of status reports and lists into IndexStatus records. A report is cut into
 * lines, the lines are matched by their fixed wording, and the pieces go through shared helpers
 * for trimming, splitting, integers and dates. A line that does not fit is skipped, or leaves its
 * field empty, at its default or at an earlier value, so the report parsers have no error result.
 * Document dates are read as UTC and chat dates in the local zone. The helpers pass views into the
 * caller's text, and text that is kept is copied into strings.
 */
#include "halyard/library/index_status/index_parsers.h"

#include <charconv>
#include <ctime>

#include "common/utf8.h"

namespace halyard {
namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";

bool isLineEnd(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Tab and the space separators (general category Zs).
bool isTrimmed(char32_t c) {
  return c == '\t' || c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Every line of the text, empty ones included, in order.
std::vector<std::string_view> linesOf(std::string_view text) {
  // A carriage return and a line feed each end a line, so "a\r\nb" gives "a", "" and "b". The
  // parsers here tolerate the extra empty line because it matches none of their wording.
  std::vector<std::string_view> lines;
  size_t start = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t before = at;
    const char32_t c = common::utf8_next(text, at);
    if (!isLineEnd(c)) continue;
    lines.push_back(text.substr(start, before - start));
    start = at;
  }
  // What follows the last line end is a line too, so even empty text gives one entry.
  lines.push_back(text.substr(start));
  return lines;
}

// Works on whole characters, not bytes: a no-break space takes two bytes in UTF-8, and cutting one
// of them would leave a broken character.
std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    size_t at = 0;
    if (!isTrimmed(common::utf8_next(text, at))) break;
    text.remove_prefix(at);
  }
  while (!text.empty()) {
    // Step back to the last character's first byte.
    const size_t start = common::utf8_char_start(text, text.size() - 1);
    size_t at = start;
    // The decoded character must end exactly where the text ends. If it does not, the tail is left
    // as it is rather than cut at a wrong place.
    if (!isTrimmed(common::utf8_next(text, at)) || at != text.size()) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// The text after the first occurrence of `key`, or nothing when it does not occur.
std::optional<std::string_view> after(std::string_view text, std::string_view key) {
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  return text.substr(at + key.size());
}

// Keeps empty pieces and returns at least one, so callers may read element 0 unchecked. "5  of"
// split at spaces gives "5", "" and "of".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The first space-separated word as an integer; nothing when it is not one (or is empty).
std::optional<int64_t> parseLeadingInt(std::string_view text) { return parseStatusInteger(split(text, ' ')[0]); }

// Reads exactly `count` ASCII digits. There is no bounds check, so the caller must know that the
// text reaches `from + count`. `out` is overwritten even when the result is false.
bool digits(std::string_view text, size_t from, size_t count, int& out) {
  out = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day comes last, which puts January and February
  // in the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080,
  // and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::optional<IndexDate> documentDate(std::string_view text) { return parseStatusDate(text, StatusDateZone::utc); }

}  // namespace

// Accepts one optional sign and then ASCII digits up to the end, with no spaces. The plus is
// removed first because from_chars does not take one. A minus after it is refused, so "+-1" gives
// nothing.
std::optional<int64_t> parseStatusInteger(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  const size_t firstDigit = !plus && !text.empty() && text.front() == '-' ? 1 : 0;
  if (text.size() <= firstDigit) return std::nullopt;
  for (size_t i = firstDigit; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  int64_t value = 0;
  // The characters are already known to be digits, so what can still fail is the range:
  // 9223372036854775808 is one more than int64_t holds and gives nothing.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<IndexDate> parseStatusDate(std::string_view text, StatusDateZone zone) {
  text = trim(text);
  // The size is tested first so that the fixed positions here and in the digit reads below exist.
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':') return std::nullopt;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
      !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute))
    return std::nullopt;
  // mktime would silently carry 2025-02-29 over to 1 March, so ranges are checked before any
  // conversion. The month test must stay ahead of daysInMonth, which uses the month as a table
  // index.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59)
    return std::nullopt;
  if (zone == StatusDateZone::utc) {
    const int64_t seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                            hour * 3600 + minute * 60;
    return IndexDate(std::chrono::seconds(seconds));
  }
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_isdst = -1;  // the zone's own rule for that day
  const std::time_t seconds = std::mktime(&local);
  // mktime reports failure as -1, which is also the last second before 1970. For the date
  // 1969-12-31 the value is therefore taken as a time.
  if (seconds == static_cast<std::time_t>(-1) && !(year == 1969 && month == 12 && day == 31)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

// Lines are taken in order, so a later readable value replaces an earlier one, while an unreadable
// count leaves the earlier one in place.
IndexStatus::Documents parseDocumentStatus(std::string_view text) {
  IndexStatus::Documents documents;
  for (std::string_view raw : linesOf(text)) {
    const std::string_view line = trim(raw);
    if (const auto scan = after(line, "last scan:")) {
      const std::string_view value = trim(*scan);
      // The parse result is assigned even when it is empty: "last scan: never" clears an earlier
      // date, whereas a line with no value at all keeps it.
      if (!value.empty()) documents.lastScan = documentDate(value);
    }
    if (const auto backlog = after(line, "file backlog:")) {
      const std::string_view value = trim(*backlog);
      // "none" is a known zero. The field stays unset when no readable backlog line appears, so
      // callers can tell the two apart.
      if (value == "none") documents.backlogFiles = 0;
      else if (const auto count = parseLeadingInt(value)) documents.backlogFiles = count;
    }
    if (const auto indexed = after(line, "indexed:")) {
      if (const auto count = parseStatusInteger(trim(*indexed))) documents.indexed = *count;
    }
    // This key must open the line, unlike those above, so "total chunks: 40" is ignored. "chunks:
    // 3400, embedded: 3100" splits into " 3400" and " embedded: 3100", and each count is read on
    // its own, so one can be kept when the other is unreadable.
    if (line.starts_with("chunks:")) {
      const auto pieces = split(line.substr(7), ',');
      if (const auto chunks = parseStatusInteger(trim(pieces[0]))) documents.chunks = *chunks;
      if (pieces.size() > 1) {
        if (const auto embedded = after(trim(pieces[1]), "embedded:")) {
          if (const auto count = parseStatusInteger(trim(*embedded))) documents.embedded = *count;
        }
      }
    }
  }
  return documents;
}

std::optional<std::string> parseEmbeddingFailure(std::string_view watchLog) {
  // The scan says semantic search is off and goes on; the watcher's pass, which embeds as part
  // of the pass, fails as a whole. The later of the two is the current reason.
  constexpr std::string_view kOff = "semantic search is off: ";
  constexpr std::string_view kPassFailed = "pass failed: ";
  constexpr std::string_view kRest = ". Keyword search works";
  // Searching from the end finds the latest occurrence of each marker, and the larger position is
  // the later message in the log.
  const size_t off = watchLog.rfind(kOff);
  const size_t failed = watchLog.rfind(kPassFailed);
  std::string_view why;
  if (off != std::string_view::npos && (failed == std::string_view::npos || off > failed)) {
    why = watchLog.substr(off + kOff.size());
  } else if (failed != std::string_view::npos) {
    why = watchLog.substr(failed + kPassFailed.size());
  } else {
    return std::nullopt;
  }
  // Cuts the reason to its own line and drops the reassurance after it: "semantic search is off:
  // no model. Keyword search works" leaves "no model". A reason that is empty after trimming
  // counts as no failure.
  why = why.substr(0, why.find('\n'));
  if (const size_t rest = why.find(kRest); rest != std::string_view::npos) why = why.substr(0, rest);
  why = trim(why);
  if (why.empty()) return std::nullopt;
  return std::string(why);
}

// Reads rows such as "- [doc 7] a/b.pdf [pdf] (report) — 12 chunk(s), modified 2024-03-09 07:05".
// The two bracketed parts are required; a row without them is skipped. The type, count and date
// may be missing.
std::vector<IndexStatus::Item> parseDocumentList(std::string_view text) {
  std::vector<IndexStatus::Item> items;
  for (std::string_view line : linesOf(text)) {
    if (!line.starts_with("- [")) continue;
    const size_t bracket = line.find(']');
    if (bracket == std::string_view::npos) continue;
    const std::string_view rest = trim(line.substr(bracket + 1));
    const size_t kindStart = rest.find(" [");
    if (kindStart == std::string_view::npos) continue;
    IndexStatus::Item item;
    item.path = std::string(rest.substr(0, kindStart));
    // The type sits before the dash: every row ends in "chunk(s)", whose "(s)" is no type.
    const size_t dash = rest.find(kEmDash);
    // Without a dash the position is npos, and substr then takes the whole row as the head.
    const std::string_view head = rest.substr(0, dash);
    const size_t open = head.find('(');
    const size_t close = head.find(')');
    if (open != std::string_view::npos && close != std::string_view::npos && open + 1 < close)
      item.kind = std::string(head.substr(open + 1, close - open - 1));
    // The count is the first word after the dash. A word that is not a number, as in "two
    // chunk(s)", gives 0.
    if (dash != std::string_view::npos)
      item.chunks = parseLeadingInt(trim(rest.substr(dash + kEmDash.size()))).value_or(0);
    // The date has to be the last thing on the row, because parseStatusDate refuses extra text
    // after it.
    if (const auto modified = after(rest, "modified ")) item.modified = documentDate(*modified);
    std::string_view path = item.path;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // The name is the last path component, found after trailing slashes are dropped from this
    // view: "dir/sub/" gives "sub" while item.path keeps its slash. A lone "/" is its own name.
    const size_t slash = path.size() > 1 ? path.rfind('/') : std::string_view::npos;
    item.name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<IndexStatus::Chat> parseChatList(std::string_view text) {
  std::vector<IndexStatus::Chat> chats;
  for (std::string_view line : linesOf(text)) {
    if (!line.starts_with("- ")) continue;
    // The details are in the last pair of brackets, so "Book club (2024) (group, 3 messages)"
    // keeps "(2024)" in the name.
    const size_t open = line.rfind('(');
    const size_t close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || open > close) continue;
    IndexStatus::Chat chat;
    chat.name = std::string(trim(line.substr(2, open - 2)));  // "(" cannot come before "- " ends
    if (chat.name.empty()) continue;
    std::vector<std::string_view> parts = split(line.substr(open + 1, close - open - 1), ',');
    for (auto& part : parts) part = trim(part);
    // The parts after the kind are recognised by their wording, not their place, and the first
    // match wins.
    for (std::string_view part : parts) {
      if (part.ends_with("messages")) {
        chat.messages = parseLeadingInt(part).value_or(0);
        break;
      }
    }
    for (std::string_view part : parts) {
      if (part.starts_with("last ")) {
        chat.last = parseStatusDate(part.substr(5), StatusDateZone::local);
        break;
      }
    }
    // split returns at least one piece, so parts[0] exists even for "()", which gives an empty
    // kind.
    chat.kind = std::string(parts[0]);
    chats.push_back(std::move(chat));
  }
  return chats;
}

IndexStatus::Messages::Attachments parseAttachmentStatus(std::string_view text) {
  IndexStatus::Messages::Attachments attachments;
  for (std::string_view raw : linesOf(text)) {
    const std::string_view line = trim(raw);
    if (const auto extracted = after(line, "attachments extracted:")) {
      if (const auto count = parseStatusInteger(trim(*extracted))) attachments.read = *count;
    }
    if (const auto backlog = after(line, "attachment backlog:")) {
      const std::string_view value = trim(*backlog);
      if (value == "none") {
        // The total from an earlier line is left alone, so after "5 of 120" and then "none" the
        // record holds 0 remaining and 120 in total.
        attachments.remaining = 0;
        continue;
      }
      const auto words = split(value, ' ');
      // The words must be separated by single spaces: "5  of 120" has an empty second word and is
      // ignored.
      if (words.size() < 3 || words[1] != "of") continue;
      const auto remaining = parseStatusInteger(words[0]);
      const auto total = parseStatusInteger(words[2]);
      // The two numbers are stored together or not at all, so a half-read line cannot pair a new
      // count with an old total.
      if (remaining && total) {
        attachments.remaining = remaining;
        attachments.total = total;
      }
    }
  }
  return attachments;
}

}  // namespace halyard
