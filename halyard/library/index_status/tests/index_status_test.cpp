/*
 * Pins the JSON form of IndexStatus and the values computed from it. A filled sample is encoded,
 * parsed back from text and compared, then altered case by case to fix which changes still decode
 * and the exact error text of those that don't. The later tests probe the edges of the computed
 * values and show that equality notices order and absence. Every test builds its own values, so
 * none depends on another having run.
 */
#include "halyard/library/index_status/index_status.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The second document and the second chat leave their optional values empty, so one round trip
// covers list entries with and without them.
IndexStatus fullStatus() {
  IndexStatus s;
  // Positional: indexed, chunks, embedded, last scan, backlog files. The three leading counts
  // would still compile if the struct's order changed, so keep them in step with it.
  s.documents = {120, 3400, 3100, dateFromSecondsSince2001(763200000), 12};
  s.messages.chats = 200;
  s.messages.chatsAtLimit = true;
  s.messages.totalMessages = 5000;
  // A half second is exact in a double, so the decoded date can be compared with ==.
  s.messages.mostRecent = dateFromSecondsSince2001(763200000.5);
  s.messages.mostRecentChat = "Alice";
  // Enabled, 40 read, 5 remaining, 120 in total.
  s.messages.attachments = {true, 40, 5, 120};
  s.recentDocuments = {{"a/b.pdf", "b.pdf", "invoice", 3, dateFromSecondsSince2001(700000000), "/r/a/b.pdf"},
                       {"c.md", "c.md", std::nullopt, 1, std::nullopt, std::nullopt}};
  s.recentChats = {{"Alice", "direct", 12, dateFromSecondsSince2001(763200000.5)}, {"", "", 0, std::nullopt}};
  s.documentsError = "icloud MCP HTTP 401";
  s.messagesError = "Message index not configured.";
  return s;
}

TEST(IndexStatusTest, TheEmptyStatusWritesOnlyWhatIsAlwaysThere) {
  const json encoded = IndexStatus{}.toJson();
  // Comparing the whole object also proves what is left out: an unset optional such as lastScan
  // has no key at all, not a null, while empty lists are still written.
  EXPECT_EQ(encoded, (json{{"documents", {{"indexed", 0}, {"chunks", 0}, {"embedded", 0}}},
                           {"messages",
                            {{"chats", 0},
                             {"chatsAtLimit", false},
                             {"totalMessages", 0},
                             {"attachments", {{"enabled", false}, {"read", 0}}}}},
                           {"recentDocuments", json::array()},
                           {"recentChats", json::array()}}));
  EXPECT_EQ(IndexStatus::fromJson(encoded).value(), IndexStatus{});
}

TEST(IndexStatusTest, EveryFieldRoundTripsWithDatesSince2001) {
  const IndexStatus s = fullStatus();
  const json encoded = s.toJson();
  EXPECT_EQ(encoded["documents"]["lastScan"], 763200000.0);
  EXPECT_EQ(encoded["messages"]["mostRecent"], 763200000.5);
  // 2001-01-01 00:00:00 UTC is 978307200 s after 1970.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(dateFromSecondsSince2001(0)), 978307200);
  // Going through dump() and parse() covers the written text too, not just the in-memory json
  // value.
  auto decoded = IndexStatus::fromJson(json::parse(encoded.dump()));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, s);
}

TEST(IndexStatusTest, DecodingDemandsTheRequiredKeysWithTheirTypes) {
  const json good = fullStatus().toJson();
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::optional<std::string> error;  // nothing: it still decodes
  };
  // An error names the key by its dotted path, with list positions counted from 0, so the second
  // document's missing name is reported at recentDocuments[1].
  const Case cases[] = {
      {"no documents", [](json& j) { j.erase("documents"); }, "documents is missing"},
      {"no error texts", [](json& j) { j.erase("documentsError"); j.erase("messagesError"); }, std::nullopt},
      {"null optionals", [](json& j) { j["messagesError"] = nullptr; j["documents"]["lastScan"] = nullptr; }, std::nullopt},
      {"unknown keys", [](json& j) { j["extra"] = 1; j["messages"]["attachments"]["x"] = "y"; }, std::nullopt},
      {"a count as text", [](json& j) { j["documents"]["chunks"] = "3400"; }, "documents.chunks has the wrong type"},
      {"a count with a fraction", [](json& j) { j["documents"]["indexed"] = 1.5; }, "documents.indexed has the wrong type"},
      {"a flag as a number", [](json& j) { j["messages"]["chatsAtLimit"] = 1; }, "messages.chatsAtLimit has the wrong type"},
      {"no attachments", [](json& j) { j["messages"].erase("attachments"); }, "messages.attachments is missing"},
      {"attachments without read", [](json& j) { j["messages"]["attachments"].erase("read"); },
       "messages.attachments.read is missing"},
      {"a date as text", [](json& j) { j["messages"]["mostRecent"] = "yesterday"; },
       "messages.mostRecent has the wrong type"},
      {"an item without a name", [](json& j) { j["recentDocuments"][1].erase("name"); }, "recentDocuments[1].name is missing"},
      {"a chat list that is no list", [](json& j) { j["recentChats"] = json::object(); }, "recentChats is not a list"},
      {"an error that is no text", [](json& j) { j["documentsError"] = 5; }, "documentsError has the wrong type"},
      {"no object at all", [](json& j) { j = json::array(); }, "the status is not an object"},
  };
  for (const Case& c : cases) {
    // Each case alters its own copy; otherwise one case's missing key would decide the outcome of
    // the next.
    json changed = good;
    c.change(changed);
    auto decoded = IndexStatus::fromJson(changed);
    if (c.error) {
      ASSERT_FALSE(decoded.ok()) << c.what;
      EXPECT_EQ(decoded.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(decoded.ok()) << c.what << ": " << decoded.error();
    }
  }
  // The table only shows that a status without error texts decodes; this shows that the missing
  // text comes back as nothing and not as an empty string.
  auto absent = IndexStatus::fromJson([&] { json j = good; j.erase("documentsError"); return j; }());
  EXPECT_EQ(absent->documentsError, std::nullopt);
}

TEST(IndexStatusTest, DerivedValues) {
  using Documents = IndexStatus::Documents;
  // No chunks counts as fully embedded, which avoids 0/0.
  EXPECT_EQ((Documents{0, 0, 0, std::nullopt, std::nullopt}).embeddedFraction(), 1.0);
  // More embedded than chunks, 15 of 10, is capped at 1.0, and the pending count stops at 0 where
  // plain subtraction gives -5.
  EXPECT_EQ((Documents{0, 10, 15, std::nullopt, std::nullopt}).embeddedFraction(), 1.0);
  EXPECT_EQ((Documents{0, 10, 15, std::nullopt, std::nullopt}).pendingEmbeddings(), 0);
  EXPECT_EQ((Documents{0, 8, 2, std::nullopt, std::nullopt}).embeddedFraction(), 0.25);
  EXPECT_EQ((Documents{0, 8, 2, std::nullopt, std::nullopt}).pendingEmbeddings(), 6);

  IndexStatus::Messages m;
  EXPECT_EQ(m.chatsLabel(), "0");
  m.chats = 200;
  m.chatsAtLimit = true;
  // The plus comes from the flag; the number itself is unchanged.
  EXPECT_EQ(m.chatsLabel(), "200+");

  const IndexDate now = dateFromSecondsSince2001(800000000);
  EXPECT_FALSE(m.isFresh(now));
  // The limit is exclusive: at exactly 24 hours the newest message is already stale, one second
  // less is fresh. A date in the future is fresh too.
  m.mostRecent = now - 86400s;
  EXPECT_FALSE(m.isFresh(now));
  m.mostRecent = now - 86399s;
  EXPECT_TRUE(m.isFresh(now));
  m.mostRecent = now + 3600s;
  EXPECT_TRUE(m.isFresh(now));

  using Attachments = IndexStatus::Messages::Attachments;
  // Nothing remaining gives no progress value but does count as caught up; an unknown remainder
  // doesn't.
  EXPECT_EQ((Attachments{true, 0, 0, 100}).progress(), std::nullopt);
  EXPECT_TRUE((Attachments{true, 0, 0, 100}).isCaughtUp());
  EXPECT_FALSE((Attachments{true, 0, std::nullopt, 100}).isCaughtUp());
  EXPECT_EQ((Attachments{true, 0, 5, 0}).progress(), std::nullopt);
  EXPECT_EQ((Attachments{true, 0, 5, std::nullopt}).progress(), std::nullopt);
  // 150 remaining of 100 would be -0.5 and is held at 0.0; 25 of 100 gives (100 - 25) / 100 =
  // 0.75.
  EXPECT_EQ((Attachments{true, 0, 150, 100}).progress(), 0.0);
  EXPECT_EQ((Attachments{true, 0, 25, 100}).progress(), 0.75);
}

TEST(IndexStatusTest, EqualityTakesOrderAndPresence) {
  IndexStatus a = fullStatus();
  IndexStatus b = a;
  EXPECT_EQ(a, b);
  std::swap(b.recentChats[0], b.recentChats[1]);
  EXPECT_NE(a, b);
  b = a;
  b.documents.backlogFiles.reset();
  EXPECT_NE(a, b);
  b = a;
  // Equality uses the date's full resolution. JSON could not carry this difference: near 763200000
  // a double moves in steps of about 119 ns.
  b.messages.mostRecent = *b.messages.mostRecent + std::chrono::nanoseconds(1);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace halyard
