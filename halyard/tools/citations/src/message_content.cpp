/*
 * Builds the content list for one user message, tests a text for picture words and sums up a
 * text's size. The first gathers the names of attachments it does not send while adding the
 * others, then lists them in the text part that closes the list.
 */
#include "halyard/tools/citations/message_content.h"

#include <array>

#include "common/unicode_case.h"
#include "halyard/base/text/graphemes.h"

namespace halyard {
namespace {

constexpr std::array<std::string_view, 9> kPictureWords{"image", "photo",     "picture",     "pic", "screenshot",
                                                        "what's in", "what is in", "send", "sent"};

}  // namespace

nlohmann::json userMessageContent(const ChatMessage& message, const std::set<Uuid>& sendable) {
  nlohmann::json parts = nlohmann::json::array();
  std::vector<std::string> notSent;
  for (const ChatAttachment& attachment : message.attachments) {
    const std::optional<std::string> url = attachment.dataURL();
    if (sendable.contains(attachment.id) && url) {
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", *url}}}});
    } else {
      notSent.push_back(attachment.name);
    }
  }
  std::string text = message.text;
  if (!notSent.empty()) {
    if (!message.text.empty()) text += "\n";
    text += "(The user also attached ";
    for (size_t i = 0; i < notSent.size(); ++i) text += (i ? ", " : "") + notSent[i];
    text += " to this message earlier in the conversation; the image itself is no longer available to you. Say so if "
            "asked about it.)";
  }
  // Still empty here only when the message has no words and no attachment was left out, since the
  // note above would have filled it.
  if (text.empty()) text = "The user attached this photo without a question. Describe what's relevant in it.";
  parts.push_back({{"type", "text"}, {"text", text}});
  return parts;
}

bool mentionsImage(std::string_view text) {
  const std::string lowered = common::utf8_to_lower(text);
  for (std::string_view word : kPictureWords)
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

std::string textSummary(std::string_view text) {
  size_t lines = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      // A line counts once it holds a character, so "a", an empty line and "b" make 2 lines, and a
      // line of spaces counts too. The pass at i == text.size() closes a last line that has no
      // newline.
      if (i > start) ++lines;
      start = i + 1;
    }
  }
  return std::to_string(graphemeCount(text)) + " chars, " + std::to_string(lines) + " lines";
}

}  // namespace halyard
