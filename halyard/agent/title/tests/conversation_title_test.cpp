/*
 * Pins the title rules from request to result: the prompt's exact text, the clean-up alone, the
 * full acceptance path and the shortening. The two table tests run each reply through one function
 * and print it on failure, so a broken row can be found by its text.
 */
#include <gtest/gtest.h>

#include "halyard/agent/title/conversation_title.h"
#include "halyard/base/text/graphemes.h"

namespace halyard {
namespace {

namespace title = ConversationTitle;

TEST(ConversationTitleTest, InstructionsAndPrompt) {
  // Pins the length of the instructions, so any edit that changes it has to update this number
  // too.
  EXPECT_EQ(graphemeCount(title::instructions), 433u);
  EXPECT_FALSE(title::instructions.ends_with("\n"));
  // Both texts exceed their limits of 500 and 400, so the expected prompt shows each cut
  // separately.
  const std::string question(700, 'q');
  const std::string answer = std::string(450, 'a');
  EXPECT_EQ(title::prompt(question, answer), "Title this conversation.\n\nThe person asked: " + std::string(500, 'q') +
                                                 "\n\nThey were told: " + std::string(400, 'a'));
  // An empty answer still leaves its lead in the prompt.
  EXPECT_EQ(title::prompt("Hi", ""), "Title this conversation.\n\nThe person asked: Hi\n\nThey were told: ");
}

TEST(ConversationTitleTest, RepliesAreCleanedOrRefused) {
  struct Case {
    std::string reply;
    std::optional<std::string> title;
  };
  // The rows cover one clean-up step or refusal at a time. A closing curly quote at the front
  // stays, because only opening ones are removed there, and a reply of quotes and a stop is
  // refused because nothing remains.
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

// What small models answered in use: the request's own words, a figure the letter does not
// hold, an example title; and the titles a conversation's words support.
TEST(ConversationTitleTest, TitlesThatEchoTheRequestOrAreNotDrawnFromTheConversationAreRefused) {
  struct Case {
    std::string reply;
    std::string question;
    std::string answer;
    std::optional<std::string> title;
  };
  const std::string boilerQ = "When was the boiler last serviced?";
  const std::string boilerA = "It was serviced on 2 March 2025 by Hearth & Flue.";
  const std::string doseQ = "What dose does the vet's letter give for Biscuit?";
  const std::string doseA = "The letter says 5 mg of prednisolone twice a day.";
  // The first three rows fall to echoesRequest(). The "25 mg" row fails because 25 is in neither
  // text, and the gyro row because none of its five counted words occurs. "Boiler service dates"
  // passes with two of three, "service" matching "serviced".
  const std::vector<Case> cases{
      {"Reply with the title and nothing else", boilerQ, boilerA, std::nullopt},
      {"The person asked: When was the boiler last serviced", boilerQ, boilerA, std::nullopt},
      {"Title this conversation", boilerQ, boilerA, std::nullopt},
      {"Prednisolone 25 mg for Biscuit", doseQ, doseA, std::nullopt},
      {"Gyro bowls recipe and shopping list", boilerQ, boilerA, std::nullopt},
      {"Boiler service dates", boilerQ, boilerA, "Boiler service dates"},
      {"Boiler serviced in March 2025", boilerQ, boilerA, "Boiler serviced in March 2025"},
      {"Biscuit's prednisolone dose: 5 mg", doseQ, doseA, "Biscuit's prednisolone dose: 5 mg"},
      {"**Vet letter dose**", doseQ, doseA, "Vet letter dose"},
  };
  for (const Case& c : cases) EXPECT_EQ(title::fromReply(c.reply, c.question, c.answer), c.title) << c.reply;
}

TEST(ConversationTitleTest, LongTitlesAreShortened) {
  const std::string late = std::string(40, 'a') + " " + std::string(20, 'b');  // 61 characters, space after 40
  // The first 60 characters hold the space and 19 of the b's; cutting at the space drops both.
  EXPECT_EQ(title::shorten(late), std::string(40, 'a') + "\u2026");
  const std::string early = std::string(20, 'a') + " " + std::string(40, 'b');  // the space stands too early
  EXPECT_EQ(title::shorten(early), early.substr(0, 60) + "\u2026");
  // A title of exactly 60 characters is within the limit, so it gets no ellipsis.
  EXPECT_EQ(title::shorten(std::string(60, 'x')), std::string(60, 'x'));
  // The same result through clean(), which shortens as its last step.
  EXPECT_EQ(title::clean(late), std::string(40, 'a') + "\u2026");
}

}  // namespace
}  // namespace halyard
