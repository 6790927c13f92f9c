#include <gtest/gtest.h>

#include "halyard/agent/title/conversation_title.h"
#include "halyard/base/text/graphemes.h"

namespace halyard {
namespace {

namespace title = ConversationTitle;

TEST(ConversationTitleTest, InstructionsAndPrompt) {
  EXPECT_EQ(graphemeCount(title::instructions), 433u);
  EXPECT_FALSE(title::instructions.ends_with("\n"));
  const std::string question(700, 'q');
  const std::string answer = std::string(450, 'a');
  EXPECT_EQ(title::prompt(question, answer), "Title this conversation.\n\nThe person asked: " + std::string(500, 'q') +
                                                 "\n\nThey were told: " + std::string(400, 'a'));
  EXPECT_EQ(title::prompt("Hi", ""), "Title this conversation.\n\nThe person asked: Hi\n\nThey were told: ");
}

TEST(ConversationTitleTest, RepliesAreCleanedOrRefused) {
  struct Case {
    std::string reply;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases{
      {"THOUGHT\nBoiler service dates", "Boiler service dates"},
      {"\n\n  **Boiler service dates**  ", "Boiler service dates"},
      {"## _Gyro bowls_", "Gyro bowls"},
      {"title: Flights to Rome", "Flights to Rome"},
      {"Title:Title: Flights", std::nullopt},
      {"\u201CFlights to Rome\u201D", "Flights to Rome"},
      {"Flights to Rome.", "Flights to Rome"},
      {"\u201DFlights\u201D", "\u201DFlights"},
      {"Title: \"Flights to Rome\"", "\"Flights to Rome"},
      {"'Quoted'", "Quoted"},
      {"Assistant helps with rice", std::nullopt},
      {"HERE IS a title", std::nullopt},
      {"", std::nullopt},
      {"thought\n\n  \n", std::nullopt},
      {"\"\".", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(title::clean(c.reply), c.title) << c.reply;
}

TEST(ConversationTitleTest, LongTitlesAreShortened) {
  const std::string late = std::string(40, 'a') + " " + std::string(20, 'b');  // 61 characters, space after 40
  EXPECT_EQ(title::shorten(late), std::string(40, 'a') + "\u2026");
  const std::string early = std::string(20, 'a') + " " + std::string(40, 'b');  // the space stands too early
  EXPECT_EQ(title::shorten(early), early.substr(0, 60) + "\u2026");
  EXPECT_EQ(title::shorten(std::string(60, 'x')), std::string(60, 'x'));
  EXPECT_EQ(title::clean(late), std::string(40, 'a') + "\u2026");
}

}  // namespace
}  // namespace halyard
