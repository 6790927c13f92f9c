// Photos shared in the user's messages reach the model only as "[attachment …]" markers. These
// let the model, and the user under the answer, actually see them: fetched through the message
// indexer's attachment tool, each recorded once per turn.

#include "common/base64.h"
#include "halyard/tools/citations/answer_sources.h"
#include "halyard/agent/backend/local_agent_backend.h"
#include "halyard/tools/citations/message_content.h"
#include "turn.h"

namespace halyard {
namespace {

constexpr std::string_view kAttachmentTool = "imessage_get_attachment";

// The citation's name is the key that keeps a picture from being fetched twice in a turn:
// recordFetchedImage stores it, and both fetch loops look it up before calling the tool.
bool alreadyFetched(const Turn& turn, const std::string& name) {
  for (const Citation& citation : turn.record.fetchedImages)
    if (citation.name == name) return true;
  return false;
}

}  // namespace

void LocalAgentBackend::showImages(Turn& turn, const std::string& resultText, const std::vector<std::string>& images,
                                   const std::optional<std::string>& fileName) {
  nlohmann::json parts = nlohmann::json::array();
  for (const std::string& uri : images) parts.push_back({{"type", "image_url"}, {"image_url", {{"url", uri}}}});
  parts.push_back({{"type", "text"},
                   {"text", "This is " + fileName.value_or("the image") +
                                " as shared in Messages. Answer from what you actually see in it."}});
  // The pictures go in as a user message, so the model sees them on its next request. The record
  // is made separately and checks for duplicates itself: showing a name again adds a message but
  // no second citation.
  turn.messages.push_back({{"role", "user"}, {"content", std::move(parts)}});
  recordFetchedImage(turn, resultText, images, fileName.value_or("attachment"));
}

void LocalAgentBackend::recordFetchedImage(Turn& turn, const std::string& resultText,
                                           const std::vector<std::string>& images, const std::string& fileName) {
  // A result without pictures leaves no record, so its name does not count as fetched.
  if (images.empty() || alreadyFetched(turn, fileName)) return;
  std::optional<std::string> detail;
  // Takes the phrase from "sent " up to the next full stop and space: "Photo, sent yesterday at 9.
  // It shows a cat" gives "sent yesterday at 9". Without such a stop the rest of the text is kept.
  if (const size_t sent = resultText.find("sent "); sent != std::string::npos) {
    const size_t stop = resultText.find(". ", sent);
    detail = resultText.substr(sent, stop == std::string::npos ? std::string::npos : stop - sent);
  }
  std::optional<std::string> thumbnail;
  const std::string& uri = images.front();
  // In a data URI the payload follows the first comma: of "data:image/png;base64,AAAA" just "AAAA"
  // is decoded. With no comma or undecodable text the citation is still recorded, without a
  // thumbnail.
  if (const size_t comma = uri.find(','); comma != std::string::npos) {
    if (auto bytes = common::base64_decode(std::string_view(uri).substr(comma + 1)))
      thumbnail = services_.jpegThumbnail(*bytes, kThumbnailSide);
  }
  turn.record.fetchedImages.push_back(
      Citation{fileName, "imessage-attachment:" + fileName, std::nullopt, std::move(detail), std::move(thumbnail)});
}

std::optional<McpToolResult> LocalAgentBackend::fetchAttachment(Turn& turn, const std::string& name,
                                                                std::string_view idPrefix) {
  const Uuid id = Uuid::random();
  std::string arguments = "{}";
  try {
    arguments = nlohmann::json{{"filename", name}}.dump();
  } catch (const nlohmann::json::exception&) {
    // A name that is not UTF-8 cannot be written as JSON; the call goes out without it.
  }
  // The same id goes into the started event and into the failed or finished one below, which lets
  // a listener pair them. The model did not ask for this call, so its call id is made here from
  // the prefix and that id.
  turn.emit(events::ToolStarted{id, std::string(kAttachmentTool), arguments});
  const InferenceToolCall call{std::string(idPrefix) + id.toString(), std::string(kAttachmentTool), arguments};
  CallResult<McpToolResult> result = runTool(turn, call);
  // A failed fetch is reported as an event and otherwise swallowed, so a missing picture does not
  // end the turn.
  if (!result) {
    turn.emit(events::ToolFailed{id, result.error().description()});
    return std::nullopt;
  }
  turn.emit(events::ToolFinished{id, textSummary(result->text)});
  return std::move(*result);
}

void LocalAgentBackend::fetchMarkedImages(Turn& turn, const std::vector<std::string>& roundResults) {
  if (turn.imageAllowance <= 0) return;
  for (const std::string& name : imageAttachmentNames(roundResults)) {
    // Checked again for each name because the loop spends the allowance: with 2 left and three new
    // names, the third is not fetched.
    if (turn.imageAllowance < 1) return;
    if (alreadyFetched(turn, name)) continue;
    const std::optional<McpToolResult> result = fetchAttachment(turn, name, "auto-");
    // A fetch that fails or brings no picture costs no allowance, and the next name gets its
    // chance.
    if (!result || result->imageDataURIs.empty()) continue;
    showImages(turn, result->text, result->imageDataURIs, name);
    --turn.imageAllowance;
  }
}

void LocalAgentBackend::fetchMentionedImages(Turn& turn, const std::string& answer) {
  int budget = kMentionedImageBudget;
  for (const std::string& name : turn.attachmentNames) {
    if (budget <= 0) return;
    // A name counts as mentioned when it appears anywhere in the answer, letter for letter.
    if (answer.find(name) == std::string::npos || alreadyFetched(turn, name)) continue;
    const std::optional<McpToolResult> result = fetchAttachment(turn, name, "chip-");
    if (!result) continue;
    // Recorded for the user without a message to the model, whose answer is already written. Here
    // any successful call uses up budget, even one that brought no picture; a failed call does
    // not.
    recordFetchedImage(turn, result->text, result->imageDataURIs, name);
    --budget;
  }
}

}  // namespace halyard
