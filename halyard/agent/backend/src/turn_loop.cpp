// The body of one answer: the message list, the streamed tool rounds, the tools run within the
// turn's budget, the forced final answer when the rounds are used up, and the closing of an
// answer with its sources and the check that what it says was written was written.

#include <algorithm>
#include <set>

#include "common/trim.h"
#include "halyard/tools/citations/answer_sources.h"
#include "halyard/agent/backend/local_agent_backend.h"
#include "halyard/agent/backend/records_note.h"
#include "halyard/tools/citations/message_content.h"
#include "halyard/agent/tools/tool_schemas.h"
#include "halyard/tools/notes/agent_files.h"
#include "halyard/base/text/graphemes.h"
#include "turn.h"

namespace halyard {
namespace {

using Json = nlohmann::json;

CallResult<void> cancelled() { return common::fail(CallError(CallError::Kind::cancelled, "cancelled")); }

Json toolCallMessage(const InferenceToolCall& call) {
  return {{"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", call.arguments}}}};
}

std::optional<std::string> fileNameArgument(const std::string& arguments) {
  const Json parsed = Json::parse(arguments, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto found = parsed.find("filename");
  if (found == parsed.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The distinct texts, sorted, joined with "; ".
std::string joinedFailures(const std::vector<std::string>& failures) {
  const std::set<std::string> distinct(failures.begin(), failures.end());
  std::string joined;
  for (const std::string& text : distinct) joined += (joined.empty() ? "" : "; ") + text;
  return joined;
}

bool samePath(const std::vector<Citation>& list, const Citation& citation) {
  return std::any_of(list.begin(), list.end(), [&](const Citation& c) { return c.path == citation.path; });
}

}  // namespace

CallResult<void> LocalAgentBackend::runTurn(Turn& turn, const std::vector<ChatMessage>& conversation,
                                            const std::vector<Json>& tools) {
  std::vector<const ChatMessage*> kept;
  for (const ChatMessage& message : conversation)
    if (!message.text.empty() || !message.attachments.empty()) kept.push_back(&message);

  std::set<Uuid> pictures;
  for (auto entry = kept.rbegin(); entry != kept.rend() && pictures.size() < kImageBudget; ++entry) {
    if ((*entry)->role != ChatMessage::Role::user) continue;
    for (const ChatAttachment& attachment : (*entry)->attachments) {
      if (pictures.size() >= kImageBudget) break;
      if (attachment.data) pictures.insert(attachment.id);
    }
  }

  for (auto entry = conversation.rbegin(); entry != conversation.rend(); ++entry) {
    if (entry->role == ChatMessage::Role::user) {
      turn.question = entry->text;
      break;
    }
  }
  std::string context = buildContextBlock(turn.asker, &turn.cancel);
  if (turn.cancel.cancelled()) return cancelled();
  const std::vector<Json> searched = searchDocumentsFirst(turn, tools);
  // The passages go to the model as the search's call and result after the question, or, for a
  // model that answers nothing from them so given, in the context block.
  const auto buildMessages = [&](bool passagesInContext) {
    const Json contextEntry{{"role", "system"},
                            {"content", passagesInContext ? context + "\n\n" + documentsSection(turn.passages) : context}};
    turn.messages = {openingMessage()};
    for (size_t i = 0; i < kept.size(); ++i) {
      const ChatMessage& entry = *kept[i];
      if (i + 1 == kept.size()) turn.messages.push_back(contextEntry);
      if (entry.role == ChatMessage::Role::user && !entry.attachments.empty()) {
        turn.messages.push_back({{"role", "user"}, {"content", userMessageContent(entry, pictures)}});
      } else {
        turn.messages.push_back({{"role", ChatMessage::roleText(entry.role)}, {"content", entry.text}});
      }
    }
    if (kept.empty()) turn.messages.push_back(contextEntry);
    if (!passagesInContext) turn.messages.insert(turn.messages.end(), searched.begin(), searched.end());
  };
  buildMessages(false);
  bool passagesInContext = false;

  turn.imageQuestion = mentionsImage(turn.question);
  turn.imageAllowance = kImageAllowance;
  turn.resultBudget = kResultBudget;
  if (turn.cancel.cancelled()) return cancelled();

  for (int roundIndex = 0; roundIndex < kMaxRounds; ++roundIndex) {
    ToolRoundHandler round(turn.emit, turn.turnHadThinking);
    TRY_VOID(inference_.streamChat(
        turn.messages, tools, kMaxTokens, [&round](const InferenceChunk& chunk) { round(chunk); }, &turn.cancel, std::nullopt,
        InferenceClient::Priority::turn));
    if (!round.firstLineDone && !round.pending.empty()) {
      round.firstLineDone = true;
      if (common::trim(round.pending) != "thought") turn.emit(events::Token{round.pending});
    }
    if (round.roundToolCalls.empty() && round.roundText.empty() && !round.reasoningOnly.empty())
      TRY_VOID(askForAnswerAfterThought(turn, round));
    // Given the passages as a search result, SmolLM2 answers nothing or searches again until its
    // context is full; the same passages in the context block it answers from. The round is asked
    // again once so.
    if (roundIndex == 0 && !searched.empty() && !passagesInContext && common::trim(round.roundText).empty()) {
      passagesInContext = true;
      buildMessages(true);
      roundIndex = -1;
      continue;
    }
    if (round.roundToolCalls.empty()) return closeAnswer(turn, std::move(round.roundText), roundIndex);

    Json calls = Json::array();
    for (const InferenceToolCall& call : round.roundToolCalls) calls.push_back(toolCallMessage(call));
    turn.messages.push_back({{"role", "assistant"}, {"content", round.roundText}, {"tool_calls", std::move(calls)}});
    std::vector<std::string> roundResults;
    TRY_VOID(runToolCalls(turn, round.roundToolCalls, roundResults));

    for (std::string& name : imageAttachmentNames(roundResults)) {
      if (std::find(turn.attachmentNames.begin(), turn.attachmentNames.end(), name) == turn.attachmentNames.end())
        turn.attachmentNames.push_back(std::move(name));
    }
    if (turn.imageQuestion) fetchMarkedImages(turn, roundResults);
    if (roundIndex + 1 == kMaxRounds) break;
    if (turn.cancel.cancelled()) return cancelled();
  }
  forcedFinalAnswer(turn);
  return {};
}

// Before the model's first round, the question goes to the document search the model would call
// (the user's result limit), and the passages that share its words are handed to the model as
// that call and its result, after the question: the models this app runs on here answer from
// passages they are given but do not search by themselves, and SmolLM3-3B at 4 bits, given the
// same passages in the context block, answered every question with a call written out as text.
// The search shows as the turn's first tool call; the document tools stay offered for a model
// that wants more. Nothing is added when no passage answers the question.
std::vector<Json> LocalAgentBackend::searchDocumentsFirst(Turn& turn, const std::vector<Json>& tools) {
  const bool offered = std::any_of(tools.begin(), tools.end(), [](const Json& tool) {
    const auto function = tool.find("function");
    return function != tool.end() && function->is_object() && function->value("name", "") == kDocumentSearchTool;
  });
  if (!services_.searchDocumentsFirst || !offered || common::trim(turn.question).empty()) return {};
  const InferenceToolCall call{std::string(kDocumentSearchCallId), std::string(kDocumentSearchTool),
                               Json{{"query", std::string(graphemePrefix(turn.question, kSearchQueryLimit))}}.dump()};
  const Uuid id = Uuid::random();
  turn.emit(events::ToolStarted{id, call.name, call.arguments});
  CallResult<McpToolResult> result = runToolCached(turn, call);
  if (!result) {
    turn.emit(events::ToolFailed{id, result.error().description()});
    return {};
  }
  turn.emit(events::ToolFinished{id, textSummary(result->text)});
  turn.passages = passagesForQuestion(turn.question, searchHitPassages(result->text), kDocumentPassages);
  if (turn.passages.empty()) return {};
  const std::optional<std::filesystem::path> root = AgentFiles::documentRoot(config_, services_.paths);
  for (Citation& citation : searchHitCitations(result->text, AgentFiles(root), root)) {
    const bool given = std::any_of(turn.passages.begin(), turn.passages.end(),
                                   [&](const DocumentPassage& p) { return p.path == citation.path; });
    if (given) turn.toolCitations.push_back(std::move(citation));
  }
  return {{{"role", "assistant"}, {"content", ""}, {"tool_calls", Json::array({toolCallMessage(call)})}},
          {{"role", "tool"}, {"tool_call_id", call.id}, {"content", documentsSection(turn.passages)}}};
}

// A round that spent its tokens thinking and stopped inside the thought is asked once more, with
// thinking off, for the answer; its reasoning is the answer only when that brings none.
CallResult<void> LocalAgentBackend::askForAnswerAfterThought(Turn& turn, ToolRoundHandler& round) {
  RetryHandler again(turn.emit, round.roundText);
  TRY_VOID(inference_.streamChat(
      turn.messages, {}, kMaxTokens, [&again](const InferenceChunk& chunk) { again(chunk); }, &turn.cancel, false,
      InferenceClient::Priority::turn));
  if (round.roundText.empty()) {
    round.roundText = round.reasoningOnly;
    turn.emit(events::Token{round.reasoningOnly});
  }
  return {};
}

CallResult<void> LocalAgentBackend::runToolCalls(Turn& turn, const std::vector<InferenceToolCall>& calls,
                                                 std::vector<std::string>& roundResults) {
  const std::optional<std::filesystem::path> root = AgentFiles::documentRoot(config_, services_.paths);
  const AgentFiles files(root);
  for (const InferenceToolCall& call : calls) {
    if (turn.cancel.cancelled()) return cancelled();
    const Uuid id = Uuid::random();
    if (records_note::readsRecords(call.name)) turn.consultedRecords = true;
    turn.emit(events::ToolStarted{id, call.name, call.arguments});
    CallResult<McpToolResult> result = runToolCached(turn, call);
    if (!result) {
      const std::string& text = result.error().description();
      turn.emit(events::ToolFailed{id, text});
      if (isNoteWritingTool(call.name)) turn.failedWrites.push_back(text);
      turn.messages.push_back({{"role", "tool"}, {"tool_call_id", call.id}, {"content", "ERROR: " + text}});
      continue;
    }
    if (isNoteWritingTool(call.name)) turn.failedWrites.clear();
    for (SettingChange& change : turn.record.pendingDeviceSettings) turn.emit(events::ApplySetting{std::move(change)});
    turn.record.pendingDeviceSettings.clear();
    roundResults.push_back(result->text);
    for (Citation& citation : searchHitCitations(result->text, files, root)) turn.toolCitations.push_back(std::move(citation));
    turn.emit(events::ToolFinished{id, textSummary(result->text)});

    const int64_t limit = std::min(turn.resultBudget > kResultFloor ? turn.resultBudget : kResultFloor, kResultCeiling);
    std::string clipped = result->text;
    if (graphemeCount(clipped) > static_cast<size_t>(limit))
      clipped = std::string(graphemePrefix(clipped, static_cast<size_t>(limit))) + std::string(kClipSuffix);
    turn.resultBudget = std::max<int64_t>(0, turn.resultBudget - static_cast<int64_t>(graphemeCount(clipped)));
    turn.messages.push_back({{"role", "tool"}, {"tool_call_id", call.id}, {"content", std::move(clipped)}});
    if (!result->imageDataURIs.empty())
      showImages(turn, result->text, result->imageDataURIs, fileNameArgument(call.arguments));
  }
  return {};
}

CallResult<void> LocalAgentBackend::closeAnswer(Turn& turn, std::string answer, int roundIndex) {
  fetchMentionedImages(turn, answer);
  if (roundIndex > 0 && answer.empty()) {
    turn.emit(events::Token{""});
    RetryHandler retry(turn.emit, answer);
    TRY_VOID(inference_.streamChat(
        turn.messages, {}, kMaxTokens, [&retry](const InferenceChunk& chunk) { retry(chunk); }, &turn.cancel, std::nullopt,
        InferenceClient::Priority::turn));
  }

  std::vector<Citation> sources = turn.record.createdFiles;
  sources.insert(sources.end(), turn.record.fetchedImages.begin(), turn.record.fetchedImages.end());
  sources.insert(sources.end(), turn.record.webPages.begin(), turn.record.webPages.end());
  std::vector<Citation> candidates = mentionedCitations(answer, turn.toolCitations);
  // The passages given before the first round whose facts the answer quotes, named or not. The
  // app's own search looked at the documents, but an answer that quotes none of what it found
  // came from the model alone (a small model given the letter still invents its figures).
  const std::vector<size_t> quoted = quotedPassages(answer, turn.question, turn.passages);
  if (!quoted.empty()) turn.consultedRecords = true;
  for (size_t index : quoted) {
    for (const Citation& citation : turn.toolCitations)
      if (citation.path == turn.passages[index].path && !samePath(candidates, citation)) candidates.push_back(citation);
  }
  for (Citation& web : mentionedWebCitations(answer, turn.record.webHits)) candidates.push_back(std::move(web));
  for (Citation& candidate : candidates)
    if (!samePath(sources, candidate)) sources.push_back(std::move(candidate));
  emitSources(turn, std::move(sources));

  if (!turn.failedWrites.empty()) {
    turn.emit(events::Failed{"Not everything was written down: " + joinedFailures(turn.failedWrites) +
                             ". Anything above that says otherwise is wrong — ask again to have it saved."});
    return {};
  }
  const std::vector<std::string> notes = AgentFiles(config_, services_.paths).noteNames();
  const std::vector<std::string> unsaved = unsavedClaims(answer, turn.record.createdFiles, notes);
  if (!unsaved.empty()) {
    std::string names;
    for (const std::string& name : unsaved) names += (names.empty() ? "\"" : " and \"") + name + "\"";
    const bool one = unsaved.size() == 1;
    turn.emit(events::Failed{names + (one ? " was" : " were") +
                             " not changed, whatever the answer says above. Ask again to have " + (one ? "it" : "them") +
                             " updated."});
  }
  return {};
}

void LocalAgentBackend::forcedFinalAnswer(Turn& turn) {
  turn.messages.push_back({{"role", "system"}, {"content", outOfToolCallsPrompt()}});
  std::string answer;
  ForcedFinalHandler final(turn.emit, answer);
  (void)inference_.streamChat(
      turn.messages, {}, kMaxTokens, [&final](const InferenceChunk& chunk) { final(chunk); }, &turn.cancel, std::nullopt,
      InferenceClient::Priority::turn);
  if (common::trim(answer).empty())
    turn.emit(events::Failed{"Gave up after " + std::to_string(kMaxRounds) + " tool rounds without an answer."});
  if (!turn.failedWrites.empty())
    turn.emit(events::Failed{"Not everything was written down: " + joinedFailures(turn.failedWrites)});
  std::vector<Citation> sources = turn.record.createdFiles;
  sources.insert(sources.end(), turn.record.fetchedImages.begin(), turn.record.fetchedImages.end());
  sources.insert(sources.end(), turn.record.webPages.begin(), turn.record.webPages.end());
  emitSources(turn, std::move(sources));
}

void LocalAgentBackend::emitSources(Turn& turn, std::vector<Citation> sources) {
  for (Citation& citation : sources) {
    if (!citation.thumbnail && citation.fileURL) citation.thumbnail = services_.fileThumbnail(*citation.fileURL);
  }
  if (!sources.empty()) turn.emit(events::Citations{std::move(sources)});
  // Every answer ends here: one about the user's own things that looked at none of them says so.
  const bool documentsSearchable = std::any_of(clients_.begin(), clients_.end(),
                                               [](const McpClient& client) { return client.ns() == "icloud"; });
  if (documentsSearchable && !turn.consultedRecords && records_note::asksAboutOwnThings(turn.question))
    turn.emit(events::Note{std::string(records_note::kText)});
}

}  // namespace halyard
