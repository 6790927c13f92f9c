/*
 * Runs the text parsers on sample reports and on single lines that each bend one rule. Expected
 * dates are built in UTC by a helper that does not depend on the zone, while TwoHoursEast moves
 * the local zone, so a mix-up between UTC and local time shows as a two-hour difference. In the
 * tables an empty expected record means that the line changed nothing. The text in question is
 * printed with a failure, so a failing row can be found.
 */
#include "halyard/library/index_status/index_parsers.h"

#include <gtest/gtest.h>

#include <ctime>

#include "testkit/temp_dir.h"

namespace halyard {

// Readable failures: gtest would print the records as raw bytes.
void PrintTo(const IndexStatus::Item& item, std::ostream* out) {
  *out << "{" << item.path << " | " << item.name << " | " << item.kind.value_or("<none>") << " | " << item.chunks
       << " | " << (item.modified ? std::to_string(item.modified->time_since_epoch().count()) : "<none>") << " | "
       << item.fileURL.value_or("<none>") << "}";
}
// These overloads must stay in halyard itself: gtest finds them through the namespace of the
// argument's type, and that lookup does not reach into the unnamed namespace below.
void PrintTo(const IndexStatus::Chat& chat, std::ostream* out) {
  *out << "{" << chat.name << " | " << chat.kind << " | " << chat.messages << " | "
       << (chat.last ? std::to_string(chat.last->time_since_epoch().count()) : "<none>") << "}";
}

namespace {

using Item = IndexStatus::Item;
using Chat = IndexStatus::Chat;

constexpr const char* kDash = "\xE2\x80\x94";

// timegm reads the fields as UTC whatever TZ says, so the expected values stay fixed when a test
// changes the zone. mktime would shift them together with the code under test.
IndexDate utc(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// A zone two hours east of UTC with no summer time, for the test's lifetime.
class TwoHoursEast {
 public:
  // The member tz_ is built before this body runs, so TZ is already set when tzset reads it.
  TwoHoursEast() { tzset(); }
  ~TwoHoursEast() { tzset(); }

 private:
  // In a POSIX zone string the offset is what must be added to local time to reach UTC, so -2
  // means two hours east.
  testkit::ScopedEnv tz_{"TZ", "TST-2"};
};

TEST(IndexParsersTest, DocumentStatusReadsCountsScanAndBacklog) {
  TwoHoursEast zone;  // quarry's times are UTC whatever the zone
  const std::string quarryText =
      "Index status\nlast scan: 2025-03-09 07:05\nerror: 2\nindexed: 120\npending: 3\n"
      "chunks: 3400, embedded: 3100\nfile backlog: none\npending because transcription is off: 1\n"
      "recent errors:\n- a.pdf: bad xref\n";
  // The values are indexed, chunks, embedded, last scan and backlog files. The other lines of the
  // report, such as "pending: 3", must not change any of them.
  IndexStatus::Documents expected{120, 3400, 3100, utc(2025, 3, 9, 7, 5), 0};
  EXPECT_EQ(parseDocumentStatus(quarryText), expected);

  // Each step moves on by 2 to get past the inserted pair; a step of 1 would find the same line
  // feed again and never finish.
  std::string withCarriageReturns = quarryText;
  for (size_t at = 0; (at = withCarriageReturns.find('\n', at)) != std::string::npos; at += 2)
    withCarriageReturns.replace(at, 1, "\r\n");
  EXPECT_EQ(parseDocumentStatus(withCarriageReturns), expected);
  // Here a lone carriage return is the only line end, and it must split lines just as well.
  std::string oldMac = quarryText;
  std::replace(oldMac.begin(), oldMac.end(), '\n', '\r');
  EXPECT_EQ(parseDocumentStatus(oldMac), expected);
}

TEST(IndexParsersTest, DocumentStatusLinesOneByOne) {
  struct Case {
    const char* text;
    IndexStatus::Documents expected;
  };
  // Repeated keys show the difference between fields: an unreadable backlog keeps the earlier 12,
  // an unreadable scan date clears the earlier one, and an empty scan value keeps it. "indexed: 12
  // files" is refused because that count must fill the whole value, while the backlog takes its
  // first word.
  const Case cases[] = {
      {"file backlog: 12 to index", {0, 0, 0, std::nullopt, 12}},
      {"file backlog: many to index", {}},
      {"file backlog: 12 to index\nfile backlog: lots", {0, 0, 0, std::nullopt, 12}},
      {"file backlog:   ", {}},
      {"chunks: 40", {0, 40, 0, std::nullopt, std::nullopt}},
      {"chunks: 40, embedded: 39, extra: 1", {0, 40, 39, std::nullopt, std::nullopt}},
      {"chunks: x, embedded: 39", {0, 0, 39, std::nullopt, std::nullopt}},
      {"total chunks: 40, embedded: 39", {}},
      {"embedded: 39", {}},
      {"indexed: 12 files", {}},
      {"indexed: +12", {12, 0, 0, std::nullopt, std::nullopt}},
      {"indexed: 99999999999999999999", {}},
      {"  indexed:\t7\xC2\xA0", {7, 0, 0, std::nullopt, std::nullopt}},  // tab and no-break space trimmed
      {"last scan: 2025-03-09 07:05\nlast scan: never", {}},
      {"last scan: 2025-03-09 07:05\nlast scan:", {0, 0, 0, utc(2025, 3, 9, 7, 5), std::nullopt}},
      {"last scan: 2025-02-29 07:05", {}},
      {"last scan: 2025-03-09 07:05 UTC", {}},
      {"last scan: 2025-3-09 07:05", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDocumentStatus(c.text), c.expected) << c.text;
}

TEST(IndexParsersTest, DocumentListReadsQuarrysRows) {
  TwoHoursEast zone;
  // The first line has no "- [" at its start and must be skipped. "tags: tax,2024" stands between
  // the type and the dash and must end up in neither the type nor the count.
  const std::string text = std::string("2 document(s), most recently indexed first\n") +
                           "- [doc 7] Taxes/2024/return.pdf [pdf] (tax return) tags: tax,2024 " + kDash +
                           " 12 chunk(s), modified 2024-03-09 07:05\n" + "- [doc 3] notes.md [md] " + kDash +
                           " 1 chunk(s), modified 2025-01-01 00:00\n";
  const std::vector<Item> expected = {
      {"Taxes/2024/return.pdf", "return.pdf", "tax return", 12, utc(2024, 3, 9, 7, 5), std::nullopt},
      {"notes.md", "notes.md", std::nullopt, 1, utc(2025, 1, 1, 0, 0), std::nullopt},
  };
  EXPECT_EQ(parseDocumentList(text), expected);
  EXPECT_TRUE(parseDocumentList("No documents match.").empty());
}

TEST(IndexParsersTest, DocumentListRowsOneByOne) {
  struct Case {
    std::string line;
    std::optional<Item> expected;  // nothing: the row is skipped
  };
  const std::string dash = kDash;
  // The first three rows each lack one required part: the type in square brackets, the closing
  // bracket of the number, or the leading dash. The later rows keep the row but lose a detail:
  // "()" is empty and ")x(" closes before it opens, so neither gives a kind, and "modified soon"
  // gives no date.
  const Case cases[] = {
      {"- [doc 1]noKind.txt", std::nullopt},
      {"- [doc 1 a.txt [txt]", std::nullopt},
      {"* [doc 1] a.txt [txt]", std::nullopt},
      {"- [doc 1] a.txt [txt]", Item{"a.txt", "a.txt", std::nullopt, 0, std::nullopt, std::nullopt}},
      {"- [doc 1] Notes (old)/a.md [md] " + dash + " 2 chunk(s)",
       Item{"Notes (old)/a.md", "a.md", "old", 2, std::nullopt, std::nullopt}},
      {"- [doc 1] a.md [md] () " + dash + " 2 chunk(s)", Item{"a.md", "a.md", std::nullopt, 2, std::nullopt, std::nullopt}},
      {"- [doc 1] a.md [md] )x( " + dash + " two chunk(s)", Item{"a.md", "a.md", std::nullopt, 0, std::nullopt, std::nullopt}},
      {"- [doc 1] a.md [md] " + dash + "  2 chunk(s)", Item{"a.md", "a.md", std::nullopt, 2, std::nullopt, std::nullopt}},
      {"- [doc 1] dir/sub/ [folder] " + dash + " 0 chunk(s), modified soon",
       Item{"dir/sub/", "sub", std::nullopt, 0, std::nullopt, std::nullopt}},
      {"- [doc 1] /abs/x.pdf [pdf] (a) (b) " + dash + " 3 chunk(s), modified  2024-12-31 23:59 ",
       Item{"/abs/x.pdf", "x.pdf", "a", 3, utc(2024, 12, 31, 23, 59), std::nullopt}},
  };
  for (const Case& c : cases) {
    const auto items = parseDocumentList(c.line);
    // A skipped row gives an empty list, so the loop must move on before items[0] is read.
    if (!c.expected) {
      EXPECT_TRUE(items.empty()) << c.line;
      continue;
    }
    // ASSERT stops the test here, because reading items[0] from an empty list would be undefined.
    ASSERT_EQ(items.size(), 1u) << c.line;
    EXPECT_EQ(items[0], *c.expected) << c.line;
  }
}

// Chat times are local, so 09:30 two hours east of UTC is expected as 07:30 UTC.
TEST(IndexParsersTest, ChatListReadsCouriersRowsInTheLocalZone) {
  TwoHoursEast zone;
  const std::string text =
      "3 chat(s)\n"
      "- Alice (direct, 12 messages, last 2025-05-01 09:30)\n"
      "- Book club (2024) (group, 3 messages, last 2025-04-30 23:10)\n"
      "- Bob (direct, 1 message)\n"
      "- Empty ()\n"
      "- (direct, 2 messages)\n"
      "-Carol (direct, 2 messages)\n"
      "- Dan )direct, 2 messages(\n"
      "- Eve (direct, last never, 5 messages, 6 messages)\n";
  // Three rows are missing on purpose: one has no name before its bracket, "-Carol" has no space
  // after the dash, and in Dan's row the last "(" comes after the last ")". Eve's row shows that
  // the first message count wins and that an unreadable date does not drop the chat.
  const std::vector<Chat> expected = {
      {"Alice", "direct", 12, utc(2025, 5, 1, 7, 30)},
      {"Book club (2024)", "group", 3, utc(2025, 4, 30, 21, 10)},
      {"Bob", "direct", 0, std::nullopt},
      {"Empty", "", 0, std::nullopt},
      {"Eve", "direct", 5, std::nullopt},
  };
  EXPECT_EQ(parseChatList(text), expected);
}

TEST(IndexParsersTest, AttachmentStatusReadsExtractedAndBacklog) {
  using Attachments = IndexStatus::Messages::Attachments;
  struct Case {
    const char* text;
    Attachments expected;
  };
  // The first value stays false throughout because the parser does not set `enabled`. Lines with a
  // missing or unreadable total leave both numbers unset, and "attachments backlog" with an extra
  // s is not the expected key.
  const Case cases[] = {
      {"Sync status\nattachments extracted: 40\nattachment backlog: 5 of 120 waiting",
       {false, 40, 5, 120}},
      {"attachment backlog: 5 of many", {}},
      {"attachment backlog: 5 of", {}},
      {"attachment backlog: 5  of 120", {}},
      {"attachment backlog: none", {false, 0, 0, std::nullopt}},
      {"attachment backlog: 5 of 120\nattachment backlog: none", {false, 0, 0, 120}},
      {"attachments backlog: 5 of 120", {}},
      {"attachments extracted: 40 so far", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseAttachmentStatus(c.text), c.expected) << c.text;
}

TEST(IndexParsersTest, IntegersAndDates) {
  // The pair around 9223372036854775807 checks the upper limit: the largest int64_t is read and
  // the next number is refused. The last entry holds bytes outside ASCII, which do not count as
  // digits.
  const std::pair<const char*, std::optional<int64_t>> integers[] = {
      {"0", 0}, {"-12", -12}, {"+7", 7}, {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
      {"", std::nullopt}, {"-", std::nullopt}, {"+", std::nullopt}, {" 1", std::nullopt}, {"1.0", std::nullopt},
      {"+-1", std::nullopt}, {"\xD9\xA1", std::nullopt},
  };
  for (const auto& [text, value] : integers) EXPECT_EQ(parseStatusInteger(text), value) << text;

  EXPECT_EQ(parseStatusDate(" 2024-02-29 13:45\t", StatusDateZone::utc), utc(2024, 2, 29, 13, 45));
  // Each entry breaks one rule: 29 February outside a leap year, month 13, hour 24, minute 60, a T
  // in place of the space, a two-digit year, added seconds, and no text at all.
  for (const char* bad : {"2023-02-29 10:00", "2024-13-01 10:00", "2024-01-01 24:00", "2024-01-01 10:60",
                          "2024-01-01T10:00", "24-01-01 10:00", "2024-01-01 10:00:00", ""})
    EXPECT_EQ(parseStatusDate(bad, StatusDateZone::utc), std::nullopt) << bad;
}

}  // namespace
}  // namespace halyard
