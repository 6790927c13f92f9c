// The passages a document search finds for a question, which of them the model is given, and
// which an answer draws on when it does not name the file.

#include <gtest/gtest.h>

#include "common/search_hit.h"
#include "halyard/tools/citations/document_passages.h"

namespace halyard {
namespace {

std::string hit(int chunk, int doc, const std::string& path, const std::string& text) {
  return "\n" + common::format_search_hit_header(chunk, doc, path, std::string("txt"), std::nullopt, std::nullopt) +
         "\n" + text + "\n";
}

const std::string kAnswer =
    "3 result(s) for \"Who serviced my boiler?\"\n" +
    hit(4, 2, "boiler_service.txt",
        "Boiler service record.\nThe boiler was serviced on 2026-10-14 by Dana Okafor of Hartwell Heating.") +
    hit(9, 7, "home/lease.txt", "The tenancy ends on 2027-03-31. The monthly rent is 1,140 pounds.") +
    hit(5, 2, "boiler_service.txt", "The next service is due in October 2027.") +
    hit(2, 3, "packing_list.md", "- the tent pegs are in the blue crate in the garage");

TEST(DocumentPassages, SearchHitsBecomePassagesUnderTheirPaths) {
  const auto passages = searchHitPassages(kAnswer);
  ASSERT_EQ(passages.size(), 3u);
  EXPECT_EQ(passages[0].path, "boiler_service.txt");
  EXPECT_EQ(passages[0].text,
            "Boiler service record.\nThe boiler was serviced on 2026-10-14 by Dana Okafor of Hartwell Heating.\n\n"
            "The next service is due in October 2027.");
  EXPECT_EQ(passages[1].path, "home/lease.txt");
  EXPECT_EQ(passages[2].text, "- the tent pegs are in the blue crate in the garage");
  EXPECT_TRUE(searchHitPassages("No matches for \"x\".").empty());

  // The section labels each passage by its path, never by the search's chunk header.
  const std::string section = documentsSection(passages);
  EXPECT_NE(section.find("\n\n--- home/lease.txt ---\nThe tenancy ends on 2027-03-31."), std::string::npos) << section;
  EXPECT_EQ(section.find("[chunk"), std::string::npos);
  EXPECT_EQ(documentsSection({}), "");
}

// A question about the user's things keeps the passages that share its words; a question about
// nothing they hold keeps none, however the search ranked them.
TEST(DocumentPassages, OnlyPassagesThatShareTheQuestionsWordsAreGiven) {
  const auto passages = searchHitPassages(kAnswer);
  const struct {
    const char* question;
    std::vector<std::string> paths;
  } cases[] = {
      {"Who serviced my boiler?", {"boiler_service.txt"}},
      {"When does the tenancy on my flat end?", {"home/lease.txt"}},
      {"Where are the tent pegs for the Skye trip?", {"packing_list.md"}},
      {"How much is my rent?", {"home/lease.txt"}},
      {"What is the capital of France?", {}},
      {"Write a haiku about autumn leaves", {}},
      {"What is it?", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    for (const auto& p : passagesForQuestion(c.question, passages, 3)) paths.push_back(p.path);
    EXPECT_EQ(paths, c.paths) << c.question;
  }
  EXPECT_EQ(passagesForQuestion("boiler service, tenancy rent, tent pegs", passages, 2).size(), 2u);
}

// An answer that quotes a passage's fact draws on that passage, whether or not it names the file;
// words the question itself holds draw on nothing.
TEST(DocumentPassages, AnAnswerDrawsOnThePassageWhoseFactItQuotes) {
  const auto passages = searchHitPassages(kAnswer);
  const struct {
    const char* answer;
    const char* question;
    std::vector<size_t> drawnOn;
  } cases[] = {
      {"Dana Okafor of Hartwell Heating serviced it.", "Who serviced my boiler?", {0}},
      {"Your tenancy ends on 2027-03-31.", "When does my tenancy end?", {1}},
      {"The rent is £1,140 a month.", "How much is my rent?", {1}},
      {"They are in the blue crate in the garage.", "Where are the tent pegs?", {2}},
      {"It was serviced by Okafor; the lease ends 2027-03-31.", "Two things", {0, 1}},
      {"Your boiler was serviced.", "Was my boiler serviced?", {}},
      {"Boiler services usually cost about 80 pounds.", "What does a boiler service cost?", {}},
      {"", "Who serviced my boiler?", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(quotedPassages(c.answer, c.question, passages), c.drawnOn) << c.answer;
}

}  // namespace
}  // namespace halyard
