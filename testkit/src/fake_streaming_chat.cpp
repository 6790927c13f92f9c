/*
 * Plays back scripted chat completion answers, usually as server-sent events, and builds the JSON
 * chunks to put in them. A test makes answers with lines(), events() or error(), installs them
 * with script(), and reads back what the client sent with requestBodies(). The handlers and the
 * setters share the script, its position and the models status under one mutex.
 */
#include "testkit/fake_streaming_chat.h"

namespace testkit {

using nlohmann::json;

FakeStreamingChatServer::Answer FakeStreamingChatServer::Answer::lines(std::vector<std::string> lines,
                                                                      std::chrono::milliseconds lineDelay) {
  Answer answer;
  answer.reply.content_type = "text/event-stream";
  // Each line becomes its own chunk with its own delay, so a client sees the stream arrive in
  // pieces.
  for (auto& line : lines) answer.reply.chunks.push_back({std::move(line) + "\n", lineDelay});
  return answer;
}

FakeStreamingChatServer::Answer FakeStreamingChatServer::Answer::events(const std::vector<json>& payloads,
                                                                       std::chrono::milliseconds lineDelay) {
  // One chunk per event with its blank line, the way inference servers write them.
  std::vector<std::string> events;
  // This newline ends the data line, and the one that lines() appends forms the blank line that
  // ends an event.
  for (const auto& payload : payloads) events.push_back("data: " + payload.dump() + "\n");
  events.emplace_back("data: [DONE]");
  return Answer::lines(std::move(events), lineDelay);
}

FakeStreamingChatServer::Answer FakeStreamingChatServer::Answer::error(int status, std::string body,
                                                                      std::string contentType) {
  Answer answer;
  // Built as an ordinary reply with a status and a whole body, for failures that come before any
  // streaming.
  answer.reply = FakeHttpServer::Reply(status, std::move(body));
  answer.reply.content_type = std::move(contentType);
  return answer;
}

FakeStreamingChatServer::FakeStreamingChatServer() {
  http_.on("POST", "/v1/chat/completions", [this](const FakeHttpServer::Request&) {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return FakeHttpServer::Reply(500, R"({"error":{"message":"nothing scripted"}})");
    // Once the script runs out its last answer repeats, so one scripted answer serves any number
    // of requests. The empty case has returned above, so size() - 1 cannot wrap.
    const Answer& answer = answers_[std::min(served_, answers_.size() - 1)];
    ++served_;
    return answer.reply;
  });
  http_.on("GET", "/v1/models", [this](const FakeHttpServer::Request&) {
    std::lock_guard lock(mutex_);
    // The status can be changed while the body stays the same, enough to play a server that is up
    // but not ready.
    return FakeHttpServer::Reply(modelsStatus_, R"({"object":"list","data":[{"id":"fake","object":"model"}]})");
  });
}

void FakeStreamingChatServer::script(std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  answers_ = std::move(answers);
  // Reset under the same lock as the new list, so no request pairs the new answers with the old
  // position.
  served_ = 0;
}

void FakeStreamingChatServer::modelsStatus(int status) {
  std::lock_guard lock(mutex_);
  modelsStatus_ = status;
}

// Keeps only chat bodies, leaving out model queries; requests that got the "nothing scripted"
// error are included.
std::vector<std::string> FakeStreamingChatServer::requestBodies() const {
  std::vector<std::string> bodies;
  for (const auto& request : http_.requests()) {
    if (request.path == "/v1/chat/completions") bodies.push_back(request.body);
  }
  return bodies;
}

json FakeStreamingChatServer::chunk(json delta, std::optional<std::string> finishReason) {
  json choice = {{"index", 0}, {"delta", std::move(delta)}};
  // The key is present in every chunk, null until a reason is given, as in OpenAI's streaming
  // format.
  choice["finish_reason"] = finishReason ? json(*finishReason) : json(nullptr);
  return {{"object", "chat.completion.chunk"}, {"choices", json::array({choice})}};
}

// Leaves out what the caller does not give: a negative index, an empty id or name, unset
// arguments. Arguments set to an empty string are still written. Index 0 with only arguments gives
// the continuation fragment that follows a call's first chunk.
json FakeStreamingChatServer::toolCall(int index, const std::string& id, const std::string& name,
                                       const std::optional<std::string>& arguments) {
  json call = json::object();
  if (index >= 0) call["index"] = index;
  if (!id.empty()) call["id"] = id;
  json function = json::object();
  if (!name.empty()) function["name"] = name;
  if (arguments) function["arguments"] = *arguments;
  if (!function.empty()) call["function"] = function;
  return chunk({{"tool_calls", json::array({call})}});
}

}  // namespace testkit
