/*
 * Turns completion chunks into agent events for the three stages of a turn, while gathering the
 * text that the turn reads afterwards. Only the tool round filters: it withholds an unsettled
 * first line and keeps reasoning offered as an answer apart from roundText. The other two pass
 * such a token on like any other.
 */
#include "common/trim.h"
#include "halyard/agent/inference_client/turn_chunk_handlers.h"

#include <type_traits>

#include "halyard/base/text/graphemes.h"

namespace halyard {
namespace {

}  // namespace

void ToolRoundHandler::operator()(const InferenceChunk& chunk) {
  std::visit(
      [this](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, chunks::Token>) {
          if (c.fromReasoning) reasoningOnly = c.text;
          else token(c.text);
        } else if constexpr (std::is_same_v<C, chunks::Thinking>) {
          // Sent at most once per round, before its first reasoning, because roundHadThinking is
          // set right after.
          if (turnHadThinking_ && !roundHadThinking) emit_(events::Thinking{"\n\n"});
          turnHadThinking_ = true;
          roundHadThinking = true;
          emit_(events::Thinking{c.text});
        } else if constexpr (std::is_same_v<C, chunks::ToolCalls>) {
          roundToolCalls = c.calls;
        } else {
          static_assert(std::is_same_v<C, chunks::Finished>);
        }
      },
      chunk);
}

void ToolRoundHandler::token(const std::string& text) {
  roundText += text;
  if (firstLineDone) {
    emit_(events::Token{text});
    return;
  }
  pending += text;
  const size_t lineFeed = pending.find('\n');
  if (lineFeed == std::string::npos) {
    // Nothing here releases a short answer such as "Yes" when the completion ends: it stays in
    // pending with firstLineDone false, for the turn to deal with.
    if (graphemeCount(pending) < kFirstLineHold) return;
    firstLineDone = true;
    emit_(events::Token{pending});
    return;
  }
  firstLineDone = true;
  const std::string_view firstLine = std::string_view(pending).substr(0, lineFeed);
  const std::string_view trimmed = common::trim(firstLine, common::kSpacesAndTabs);
  // "thought\nHi" emits only "Hi", while "Sure\nHi" emits "Sure\n" and then "Hi". The untrimmed
  // line is emitted, so its indentation survives.
  if (trimmed != "thought" && !trimmed.empty()) emit_(events::Token{std::string(firstLine) + "\n"});
  if (lineFeed + 1 < pending.size()) emit_(events::Token{pending.substr(lineFeed + 1)});
}

void RetryHandler::operator()(const InferenceChunk& chunk) {
  if (const auto* token = std::get_if<chunks::Token>(&chunk)) {
    roundText_ += token->text;
    emit_(events::Token{token->text});
  } else if (const auto* thinking = std::get_if<chunks::Thinking>(&chunk)) {
    emit_(events::Thinking{thinking->text});
  }
}

void ForcedFinalHandler::operator()(const InferenceChunk& chunk) {
  if (const auto* token = std::get_if<chunks::Token>(&chunk)) {
    text_ += token->text;
    emit_(events::Token{token->text});
  }
}

}  // namespace halyard
