#pragma once
// The requests of a chat as the benchmark sends them: the body of each turn's streamed chat
// completion for the conversation so far (the questions and the answers the server gave).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace chat_turns {

struct Exchange {
  std::string question;
  std::string answer;  // empty for the turn being asked
};

class RequestSource {
 public:
  virtual ~RequestSource() = default;
  // The request body of the last exchange's turn; `answer_tokens` bounds the answer.
  virtual nlohmann::json body(const std::vector<Exchange>& conversation, int answer_tokens) = 0;
};

// A household persona followed by the JSON schemas of eight tools, all in the system message so
// that every server reads the same prompt whatever its chat template makes of a tool list;
// greedy answers.
std::unique_ptr<RequestSource> plain_chat();

// The body Halyard's agent sends for the conversation, captured from the agent itself: its
// persona, context block, the tool list of the built quarry on an empty index, its sampling.
// Throws std::runtime_error when quarry does not serve.
std::unique_ptr<RequestSource> halyard_agent(const std::filesystem::path& quarry_binary);

}  // namespace chat_turns
