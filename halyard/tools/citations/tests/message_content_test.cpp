/*
 * Pins down how a user message with pictures becomes content parts, when a text counts as asking
 * about an image, and how a text is summed up in characters and lines. Pictures whose ids are
 * passed and that still hold data go first as data addresses; the rest are named in a note in the
 * closing text part.
 */
#include <gtest/gtest.h>

#include "common/base64.h"
#include "halyard/tools/citations/message_content.h"

namespace halyard {
namespace {

ChatAttachment picture(std::string name, std::optional<std::string> data = "jpeg-bytes") {
  ChatAttachment attachment;
  attachment.name = std::move(name);
  attachment.data = std::move(data);
  return attachment;
}

const std::string kNote =
    " to this message earlier in the conversation; the image itself is no longer available to you. Say so if asked "
    "about it.)";

TEST(UserMessageContentTest, SendablePicturesFirstThenTheTextWithANoteOfTheRest) {
  ChatMessage question(ChatMessage::Role::user, "What is this?");
  question.attachments = {picture("a.jpg"), picture("b.jpg"), picture("c.jpg", std::nullopt)};
  // b.jpg has bytes but its id is not passed; c.jpg is passed but has no bytes. Both end up in the
  // note.
  const auto content = userMessageContent(question, {question.attachments[0].id, question.attachments[2].id});
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0]["type"], "image_url");
  EXPECT_EQ(content[0]["image_url"]["url"], "data:image/jpeg;base64," + common::base64_encode("jpeg-bytes"));
  EXPECT_EQ(content[1], (nlohmann::json{{"type", "text"}, {"text", "What is this?\n(The user also attached b.jpg, c.jpg" + kNote}}));
}

TEST(UserMessageContentTest, APictureWithoutAQuestion) {
  ChatMessage question(ChatMessage::Role::user, "");
  question.attachments = {picture("a.jpg")};
  const auto inBudget = userMessageContent(question, {question.attachments[0].id});
  ASSERT_EQ(inBudget.size(), 2u);
  EXPECT_EQ(inBudget[1]["text"], "The user attached this photo without a question. Describe what's relevant in it.");
  // With no ids passed and no question, the note stands alone, without a leading line feed.
  const auto outside = userMessageContent(question, {});
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0]["text"], "(The user also attached a.jpg" + kNote);
}

TEST(MentionsImageTest, PictureWordsAnywhere) {
  for (const char* yes : {"What's in this?", "describe the TOPIC of the report", "Who sent it", "a Screenshot"})
    EXPECT_TRUE(mentionsImage(yes)) << yes;
  for (const char* no : {"When is the boiler service due?", ""}) EXPECT_FALSE(mentionsImage(no)) << no;
}

TEST(TextSummaryTest, CharactersAndNonEmptyLines) {
  EXPECT_EQ(textSummary(""), "0 chars, 0 lines");
  // 3 + 2 + 3 characters: line feeds count, but the blank line is not counted as a line.
  EXPECT_EQ(textSummary("one\n\ntwo"), "8 chars, 2 lines");
  // Seven bytes and five code points, yet 4: e with its combining accent counts once, then t, é
  // and the line feed.
  EXPECT_EQ(textSummary("e\xCC\x81t\xC3\xA9\n"), "4 chars, 1 lines");
}

}  // namespace
}  // namespace halyard
