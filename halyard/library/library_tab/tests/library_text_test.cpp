/*
 * Checks the exact wording, counts and progress fractions that LibraryText makes from LibraryFacts
 * and IndexStatus. The fixture gives the text object a fixed moment and locale, so relative ages
 * come out the same on every run. The table tests fill a fresh object for each row, which keeps
 * one case from leaking into the next. Error lines and chat rows are checked on statuses built by
 * hand.
 */
#include "halyard/library/library_tab/library_text.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const Clock::WallTime now = std::chrono::system_clock::from_time_t(1'800'000'000);

class LibraryTextTest : public ::testing::Test {
 protected:
  // Must stay declared before text_: members are built in declaration order, and text_ takes the
  // formatter in its constructor.
  RelativeDateFormatter dates_{"en_US"};
  LibraryText text_{dates_, now};
};

TEST_F(LibraryTextTest, BeforeTheFirstRefresh) {
  // With lastUpdated unset the status line says it is checking; setting it 120 s back, as below,
  // gives "2 min. ago".
  const LibraryFacts facts;
  EXPECT_EQ(text_.statusLine(facts), "Checking…");
  EXPECT_EQ(text_.documentsCount(facts), "0");
  EXPECT_EQ(text_.documentsDetail(facts), "0 passages");
  EXPECT_EQ(text_.documentsProgress(facts), std::nullopt);
  EXPECT_EQ(text_.messagesCount(facts), "0");
  EXPECT_EQ(text_.messagesDetail(facts), "No messages indexed");
  EXPECT_FALSE(LibraryText::showsCatchUpNote(facts.status));
  EXPECT_TRUE(LibraryText::errorLines(facts.status).empty());
  EXPECT_TRUE(text_.chatRows(facts.status).empty());

  LibraryFacts checked;
  checked.lastUpdated = now - 120s;
  EXPECT_EQ(text_.statusLine(checked), "Everything stays on this computer · checked 2 min. ago");
}

TEST_F(LibraryTextTest, DocumentsDetails) {
  struct Case {
    bool indexing;
    IndexStatus::Documents documents;
    std::optional<std::string> eta;
    // Goes in through stalledPending, and the text reports this number rather than passages minus
    // embedded: rows with 80 passages, 0 embedded and 0 stalled expect no such note.
    int64_t stalled;
    std::string detail;
    std::optional<double> bar;
  };
  // In the documents braces passages come second, embedded third, scan time fourth and queued
  // files fifth. While indexing, the bar is embedded over passages, 120 / 400 = 0.3, and 0 of 0
  // counts as full, 1.0. When idle there is no bar and the ETA is dropped; a backlog of 0 adds no
  // text.
  const Case cases[] = {
      {true,
       {9, 400, 120, std::nullopt, 12},
       "about 25 min left",
       0,
       "Embedding 120 of 400 passages · 12 files to go · about 25 min left",
       0.3},
      {true, {0, 0, 0, std::nullopt, 0}, std::nullopt, 0, "Embedding 0 of 0 passages", 1.0},
      {false, {0, 80, 0, std::nullopt, std::nullopt}, std::nullopt, 0, "80 passages", std::nullopt},
      {false,
       {0, 80, 45, now - 3h, 0},
       "ignored",
       35,
       "80 passages · scanned 3 hr. ago · 35 not embedded",
       std::nullopt},
      {false, {0, 80, 0, std::nullopt, 4}, std::nullopt, 0, "80 passages · 4 files queued", std::nullopt},
  };
  for (const Case& c : cases) {
    LibraryFacts facts;
    facts.isIndexing = c.indexing;
    facts.status.documents = c.documents;
    facts.documentsETA = c.eta;
    facts.stalledPending = c.stalled;
    EXPECT_EQ(text_.documentsDetail(facts), c.detail);
    EXPECT_EQ(text_.documentsProgress(facts), c.bar) << c.detail;
  }
}

TEST_F(LibraryTextTest, MessagesDetails) {
  using Attachments = IndexStatus::Messages::Attachments;
  struct Case {
    std::optional<Clock::WallTime> mostRecent;
    Attachments attachments;
    std::optional<std::string> eta;
    std::string detail;
    std::optional<double> bar;
  };
  // The attachment braces end with read, remaining and total. With a total there is a bar, 90 of
  // 120 = 0.75; without one, 10 read and 3 remaining give just a count so far. If no newest
  // message is known, the attachment facts are left out too. An hour's age is up to date, a day's
  // may be stale.
  const Case cases[] = {
      {std::nullopt, {true, 5, 0, std::nullopt}, std::nullopt, "No messages indexed", std::nullopt},
      {now - 5min, {}, std::nullopt, "Up to date · newest 5 min. ago", std::nullopt},
      {now - 86400s, {}, std::nullopt, "May be stale · newest 1 day ago", std::nullopt},
      {now - 1h,
       {true, 0, 0, std::nullopt},
       std::nullopt,
       "Up to date · newest 1 hr. ago · 0 attachments read",
       std::nullopt},
      {now - 1h,
       {true, 90, 30, 120},
       "about an hour left",
       "Up to date · newest 1 hr. ago · importing attachments 75% · 90 read · about an hour left",
       0.75},
      {now - 1h,
       {true, 10, 3, std::nullopt},
       std::nullopt,
       "Up to date · newest 1 hr. ago · 10 attachments read so far",
       std::nullopt},
      {now - 1h, {true, 0, 3, std::nullopt}, std::nullopt, "Up to date · newest 1 hr. ago", std::nullopt},
      {now - 1h, {false, 10, 0, std::nullopt}, std::nullopt, "Up to date · newest 1 hr. ago", std::nullopt},
  };
  for (const Case& c : cases) {
    LibraryFacts facts;
    facts.status.messages.mostRecent = c.mostRecent;
    facts.status.messages.attachments = c.attachments;
    facts.attachmentsETA = c.eta;
    EXPECT_EQ(text_.messagesDetail(facts), c.detail);
    EXPECT_EQ(text_.messagesProgress(facts), c.bar) << c.detail;
  }
  LibraryFacts full;
  full.status.messages.chats = 200;
  full.status.messages.chatsAtLimit = true;
  EXPECT_EQ(text_.messagesCount(full), "200+");
}

TEST_F(LibraryTextTest, CatchUpNoteConditions) {
  struct Case {
    std::optional<int64_t> backlog;
    std::optional<int64_t> remaining;
    std::optional<int64_t> total;
    bool shown;
  };
  // A positive backlog is enough by itself. Remaining attachments count only against a positive
  // total: 5 of 100 shows the note, 5 with the total unset or 0 does not.
  const Case cases[] = {
      {0, 5, 100, true},
      {12, std::nullopt, std::nullopt, true},
      {std::nullopt, 0, 100, false},
      {0, 5, std::nullopt, false},
      {0, 5, 0, false},
      {std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    IndexStatus status;
    status.documents.backlogFiles = c.backlog;
    status.messages.attachments.remaining = c.remaining;
    status.messages.attachments.total = c.total;
    EXPECT_EQ(LibraryText::showsCatchUpNote(status), c.shown)
        << c.backlog.value_or(-1) << " " << c.remaining.value_or(-1);
  }
}

TEST_F(LibraryTextTest, ErrorLinesDocumentsFirst) {
  IndexStatus status;
  status.messagesError = "Message index not configured.";
  status.documentsError = "quarry MCP HTTP 500";
  EXPECT_EQ(LibraryText::errorLines(status),
            (Strings{"Documents: quarry MCP HTTP 500", "Messages: Message index not configured."}));

  // Passages that wait for vectors because the embedder is out of reach are told, while they wait.
  IndexStatus waiting;
  waiting.documents.chunks = 12;
  waiting.embeddingError = "cannot find host huggingface.co";
  EXPECT_EQ(LibraryText::errorLines(waiting),
            (Strings{"Documents: passages can't be embedded (cannot find host huggingface.co). Keyword search still "
                     "works; they are embedded once the embedding model can be reached."}));
  // embeddingError is still set; the line goes away because all 12 passages now have vectors.
  waiting.documents.embedded = 12;
  EXPECT_TRUE(LibraryText::errorLines(waiting).empty());
}

TEST_F(LibraryTextTest, AtMostEightChatRowsWithGroupSymbols) {
  IndexStatus status;
  for (int i = 0; i < 12; ++i)
    status.recentChats.push_back({"Chat " + std::to_string(i), "direct", i, std::nullopt});
  status.recentChats[0].kind = "group";
  // The kind is matched by case: "group" gives person.2, but this spelling falls back to person.
  status.recentChats[1].kind = "Group";
  status.recentChats[2].last = now - 10min;
  const auto rows = text_.chatRows(status);
  // Has to end the test on a mismatch, since rows up to index 7 are read next.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0], (LibraryText::ChatRow{"person.2", "Chat 0", "0", std::nullopt}));
  EXPECT_EQ(rows[1].symbol, "person");
  EXPECT_EQ(rows[2].last, "10 min. ago");
  EXPECT_EQ(rows[7].name, "Chat 7");
}

}  // namespace
}  // namespace halyard
