/*
 * Pins down the data URL for absent, empty and binary data, and field-by-field equality.
 */
#include "halyard/transcript/chat_attachment.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

TEST(ChatAttachmentTest, DataURLIsTheJpegPrefixAndBase64OfTheBytes) {
  EXPECT_EQ((ChatAttachment{Uuid::random(), "a.jpg", std::nullopt}).dataURL(), std::nullopt);
  EXPECT_EQ((ChatAttachment{Uuid::random(), "a.jpg", std::string()}).dataURL(), "data:image/jpeg;base64,");
  // The name ends in .png, yet the prefix stays JPEG. The last two bytes, 47 FF, encode to "R/8=",
  // which shows the standard alphabet with its slash and the padding.
  EXPECT_EQ((ChatAttachment{Uuid::random(), "a.png", std::string("\x89PNG\xff", 5)}).dataURL(),
            "data:image/jpeg;base64,iVBOR/8=");
}

TEST(ChatAttachmentTest, EqualityTakesIdNameAndData) {
  const ChatAttachment a{Uuid::random(), "p.jpg", std::string("xy")};
  ChatAttachment b = a;
  EXPECT_EQ(a, b);
  b.id = Uuid::random();
  EXPECT_NE(a, b);  // same name and bytes, another picture
  b = a;
  b.data.reset();
  EXPECT_NE(a, b);
  // The default id is drawn for each object, not once for the type.
  EXPECT_NE(ChatAttachment{}.id, ChatAttachment{}.id);
}

}  // namespace
}  // namespace halyard
