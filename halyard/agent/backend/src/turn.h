#pragma once
// Everything one turn keeps while it runs. It lives and dies with the turn, so two turns on one
// backend never share a memo, a budget or the lists their sources come from.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "halyard/tools/citations/document_passages.h"
#include "halyard/transcript/agent_event.h"
#include "halyard/agent/inference_client/turn_chunk_handlers.h"
#include "halyard/agent/tools/turn_record.h"
#include "common/cancel_flag.h"

namespace halyard {

struct Turn {
  AgentEventEmitter emit;
  common::CancelFlag cancel;
  std::optional<Asker> asker;  // who asked when the turn began

  TurnRecord record;
  std::vector<nlohmann::json> messages;           // what is sent to the model; grows during the turn
  std::map<std::string, McpToolResult> memo;      // tool name, NUL, argument text -> result
  bool imageQuestion = false;                     // the question is about a picture
  int imageAllowance = 0;                         // automatic photo fetches still allowed
  int64_t resultBudget = 0;                       // tool-result characters left
  bool turnHadThinking = false;
  std::vector<std::string> attachmentNames;       // picture names seen in tool results
  std::vector<std::string> failedWrites;          // texts of note writes that failed, not yet superseded
  std::vector<Citation> toolCitations;            // sources from successful tool results
  std::string question;                           // the newest question's text
  std::vector<DocumentPassage> passages;          // what the documents say, found before the first round
  // The model called a tool that reads the user's documents or messages, or the answer quotes a
  // passage the app's own search put before it: the answer drew on the user's records.
  bool consultedRecords = false;
};

}  // namespace halyard
