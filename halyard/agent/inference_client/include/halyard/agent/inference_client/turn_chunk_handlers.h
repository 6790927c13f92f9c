#pragma once
// The three ways a chat turn consumes a completion: a tool round, the retry after a round that
// came back empty, and the forced final answer after the last tool round. Each turns chunks
// into agent events through the turn's emitter and keeps the text the turn reads after the call.
//
// A tool round holds the answer's first line back until it is known: a first line that is just
// "thought" (a reasoning marker leaking into the answer) is dropped, as is an empty one; text
// with no line feed yet is held until it reaches 24 characters. Reasoning of a second round is
// set off from the first round's by a blank line.

#include <functional>
#include <string>
#include <vector>

#include "halyard/transcript/agent_event.h"
#include "halyard/agent/inference_client/inference_chunk.h"

namespace halyard {

using AgentEventEmitter = std::function<void(AgentEvent)>;

class ToolRoundHandler {
 public:
  static constexpr size_t kFirstLineHold = 24;  // characters held while no line feed has come

  // `turnHadThinking` belongs to the turn and outlives the handler: it carries across rounds.
  ToolRoundHandler(AgentEventEmitter emit, bool& turnHadThinking) : emit_(std::move(emit)), turnHadThinking_(turnHadThinking) {}

  void operator()(const InferenceChunk& chunk);

  // What the turn reads after the call.
  std::string roundText;                        // every token, unfiltered
  bool firstLineDone = false;                   // the first line has been settled
  std::string pending;                          // text held while the first line is unsettled
  bool roundHadThinking = false;
  std::vector<InferenceToolCall> roundToolCalls;
  // The round ended inside its reasoning, with no answer: the reasoning, not shown, for the turn
  // to fall back on if asking again brings no answer either.
  std::string reasoningOnly;

 private:
  void token(const std::string& text);

  AgentEventEmitter emit_;
  bool& turnHadThinking_;
};

// The retry after an empty round: tokens go to the empty round's text and on to the user,
// reasoning is passed on as it comes.
class RetryHandler {
 public:
  RetryHandler(AgentEventEmitter emit, std::string& roundText) : emit_(std::move(emit)), roundText_(roundText) {}
  void operator()(const InferenceChunk& chunk);

 private:
  AgentEventEmitter emit_;
  std::string& roundText_;
};

// The forced final answer: tokens go to its own text and on to the user; reasoning is not shown.
class ForcedFinalHandler {
 public:
  ForcedFinalHandler(AgentEventEmitter emit, std::string& text) : emit_(std::move(emit)), text_(text) {}
  void operator()(const InferenceChunk& chunk);

 private:
  AgentEventEmitter emit_;
  std::string& text_;
};

}  // namespace halyard
