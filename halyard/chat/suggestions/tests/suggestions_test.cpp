/*
 * Checks the exact wording and order of the suggested questions and of the venue's texts. Small
 * builders make index items, chats and snapshots in memory, so no test reads real files or a
 * clock. Most tests run a table of cases through one function and print a label on failure, so a
 * broken row can be found without a debugger.
 */
#include <gtest/gtest.h>

#include "halyard/chat/suggestions/answer_venue.h"
#include "halyard/chat/suggestions/suggestions.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;

// Only the order of days matters to the tests; a larger number is newer. at(0) is still a real
// date, unlike nullopt, which stands for an undated entry.
IndexDate at(int day) { return IndexDate(std::chrono::hours(24 * (19000 + day))); }

IndexStatus::Item doc(std::string path, std::optional<std::string> kind = std::nullopt,
                      std::optional<IndexDate> modified = std::nullopt) {
  IndexStatus::Item item;
  // The name must be taken before the next line moves `path` away.
  item.name = std::filesystem::path(path).filename().string();
  item.path = std::move(path);
  item.kind = std::move(kind);
  item.modified = modified;
  return item;
}

IndexStatus::Chat chat(std::string name, std::string kind, std::optional<IndexDate> last) {
  IndexStatus::Chat c;
  c.name = std::move(name);
  c.kind = std::move(kind);
  c.last = last;
  return c;
}

// Leaving out the chats gives a snapshot with documents only.
IndexStatus status(std::vector<IndexStatus::Item> documents, std::vector<IndexStatus::Chat> chats = {}) {
  IndexStatus result;
  result.recentDocuments = std::move(documents);
  result.recentChats = std::move(chats);
  return result;
}

TEST(SuggestionsTest, DocumentQuestions) {
  struct Case {
    IndexStatus::Item item;
    std::string question;
  };
  // The bare "IMG_2041.jpg" has no parent folder, so without a kind its stem is quoted, while the
  // same name under Photos/Trip is named by "Trip". "2023-04" has no letters at all, so its kind
  // is used, with the underscore of "tax_form" turned into a space.
  const std::vector<Case> cases{
      {doc("IMG_2041.jpg", "receipt"), "How much was the newest receipt?"},
      {doc("Photos/Trip/IMG_2041.jpg"), "What's in the newest document in Trip?"},
      {doc("IMG_2041.jpg"), "What's in \"IMG_2041\"?"},
      {doc("Desk/Screen Shot 2024-03-01.png"), "What's in the newest document in Desk?"},
      {doc("Desk/screenshot--7.png"), "What's in the newest document in Desk?"},
      {doc("Desk/Photos of the house.pdf"), "What's in \"Photos of the house\"?"},
      {doc("Tax/2023-04.pdf", "tax_form"), "What are the important figures in the newest tax form?"},
      {doc("Forms/W2.pdf"), "What's in the newest document in Forms?"},
      {doc("Home/Car policy.pdf", "insurance_policy"), "When does \"Car policy\" renew, and what does it cover?"},
      {doc("Home/Flat.pdf", "rental_agreement"), "What are the key terms of \"Flat\"?"},
      {doc("Home/Vet.pdf", "utility_bill"), "Have I paid \"Vet\"?"},
      {doc("Home/Bank.pdf", "bank_statement"), "Summarize \"Bank\" for me."},
      {doc("Home/Closing.pdf", "closing_statement"), "Summarize \"Closing\" for me."},
      {doc("Home/Überweisung.pdf", "Insurance"), "What's in \"Überweisung\"?"},  // case-sensitive kinds
      {doc("Home/Öl.pdf"), "What's in the newest document in Home?"},             // two letters only
  };
  for (const auto& c : cases) EXPECT_EQ(Suggestions::documentQuestion(c.item), c.question) << c.item.path;
}

// Position changes the wording for direct chats only. "Direct" with a capital is not "direct", so
// that chat gets the group wording even at position 0.
TEST(SuggestionsTest, ChatQuestions) {
  EXPECT_EQ(Suggestions::chatQuestion(chat("Family", "group", at(1)), 0), "What's been happening in Family?");
  EXPECT_EQ(Suggestions::chatQuestion(chat("Ann", "Direct", at(1)), 0), "What's been happening in Ann?");
  EXPECT_EQ(Suggestions::chatQuestion(chat("Ann", "direct", at(1)), 0), "Catch me up on my messages with Ann.");
  EXPECT_EQ(Suggestions::chatQuestion(chat("Ann", "direct", at(1)), 1), "Draft a reply to Ann's last message.");
}

TEST(SuggestionsTest, QuestionsInterleaveNewestFirstWithoutRepeats) {
  struct Case {
    const char* name;
    IndexStatus status;
    size_t limit;
    std::vector<std::string> questions;
  };
  // In the first case Ann is the second chat, so she gets the reply wording although the second
  // round has no document. In the second, the nameless chat is the newest but is left out, making
  // Cleo first and Bob second; the two tied documents keep their input order and push out the
  // older ones. In the receipts case both files yield the same sentence, so it appears once and
  // three questions remain.
  const std::vector<Case> cases{
      {"one document, two chats",
       status({doc("a/Lease.pdf", std::nullopt, at(1))},
              {chat("Family", "group", at(5)), chat("Ann", "direct", at(3))}),
       4,
       {"What's in \"Lease\"?", "What's been happening in Family?", "Draft a reply to Ann's last message."}},
      {"newest first, undated last, stable ties",
       status({doc("a/Undated.pdf"), doc("a/Older.pdf", std::nullopt, at(1)),
               doc("a/Tie one.pdf", std::nullopt, at(4)), doc("a/Tie two.pdf", std::nullopt, at(4))},
              {chat("NoDate", "direct", std::nullopt), chat("", "direct", at(9)), chat("Bob", "direct", at(2)),
               chat("Cleo", "direct", at(6))}),
       4,
       {"What's in \"Tie one\"?", "Catch me up on my messages with Cleo.", "What's in \"Tie two\"?",
        "Draft a reply to Bob's last message."}},
      {"two receipts give one question and the chat moves up",
       status({doc("IMG_1.jpg", "receipt", at(2)), doc("IMG_2.jpg", "receipt", at(1))},
              {chat("Ann", "direct", at(1)), chat("Bo", "group", at(0))}),
       3,
       {"How much was the newest receipt?", "Catch me up on my messages with Ann.", "What's been happening in Bo?"}},
      {"limit cuts", status({doc("a/Lease.pdf")}, {chat("Ann", "direct", at(1))}), 1,
       {"What's in \"Lease\"?"}},
      {"limit zero", status({doc("a/Lease.pdf")}), 0, {}},
      {"nothing usable: the fallback whatever the limit",
       status({}, {chat("Ann", "direct", std::nullopt)}), 0, Suggestions::fallback()},
      {"nothing at all", status({}), 3, Suggestions::fallback()},
  };
  for (const auto& c : cases) EXPECT_EQ(Suggestions::questions(c.status, c.limit), c.questions) << c.name;
  // The literal texts are spelled out here because the fallback cases above compare the function's
  // result with fallback() itself and would pass whatever the list held.
  EXPECT_EQ(Suggestions::fallback(),
            (std::vector<std::string>{"When does my car insurance renew?", "What's the monthly rent on my lease?",
                                      "Did I pay the vet invoice?", "Help me plan meals for the week."}));
}

TEST(AnswerVenueTest, ThisMacTexts) {
  // Called without an argument, so this also covers the default of having messages.
  const auto venue = AnswerVenue::thisMac();
  EXPECT_EQ(venue.greeting(), "Ask anything — and I've read your documents and messages");
  EXPECT_EQ(venue.privacyNote(false), "Bramble lives on this computer. Nothing you say leaves the house.");
  EXPECT_EQ(venue.privacyNote(true),
            "Bramble lives on this computer. Your documents stay here; only web searches leave, and only when a question "
            "needs the open web.");
  EXPECT_EQ(venue.workingStatus(false), "Thinking about your question");
  EXPECT_EQ(venue.workingStatus(true), "Writing your answer");
  // Compares addresses, not contents: the venue must return the very same list, not an equal copy.
  EXPECT_EQ(&venue.suggestions(), &Suggestions::fallback());
  EXPECT_FALSE(venue.isPairedMac());
}

TEST(AnswerVenueTest, TheGreetingNamesMessagesOnlyWithTheMessageEngine) {
  const struct {
    bool engine;
    const char* greeting;
  } cases[] = {
      {true, "Ask anything — and I've read your documents and messages"},
      {false, "Ask anything — and I've read your documents"},
  };
  // The flag is streamed so that a failure tells which of the two rows broke.
  for (const auto& c : cases) EXPECT_EQ(AnswerVenue::thisMac(c.engine).greeting(), c.greeting) << c.engine;
  // Both venues hold the same ThisMac case, so they differ by messages_ alone; the defaulted
  // equality must include that flag.
  EXPECT_NE(AnswerVenue::thisMac(false), AnswerVenue::thisMac(true));
}

}  // namespace
}  // namespace halyard
