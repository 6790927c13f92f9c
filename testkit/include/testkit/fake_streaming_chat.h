#pragma once
// An OpenAI-compatible inference server that streams scripted chat completions as server-sent
// events, for tests of streaming clients: each request to POST /v1/chat/completions takes the
// next scripted answer (the last one again once they run out), whose lines are written as
// separate chunks, each after its own pause; error answers carry any status and body. Every
// request body is recorded. GET /v1/models answers 200 with one model (another status when
// asked).

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/fake_http_server.h"

namespace testkit {

class FakeStreamingChatServer {
 public:
  struct Answer {
    // Event-stream lines, each written with a line feed as its own chunk after `lineDelay`.
    static Answer lines(std::vector<std::string> lines, std::chrono::milliseconds lineDelay = {});
    // "data: <payload>" events, each followed by a blank line and written as one chunk after
    // `lineDelay`, then "data: [DONE]".
    static Answer events(const std::vector<nlohmann::json>& payloads, std::chrono::milliseconds lineDelay = {});
    // A status with a body in one piece.
    static Answer error(int status, std::string body, std::string contentType = "application/json");

    FakeHttpServer::Reply reply;
  };

  FakeStreamingChatServer();

  // The answers in order, one per request; the last one again once they run out.
  void script(std::vector<Answer> answers);
  // GET /v1/models answers with this status (200 at first).
  void modelsStatus(int status);

  // "http://127.0.0.1:<port>/v1"
  std::string baseURL() const { return http_.base_url() + "/v1"; }
  int port() const { return http_.port(); }
  // The bodies of the chat-completion requests, in order.
  std::vector<std::string> requestBodies() const;
  std::vector<FakeHttpServer::Request> requests() const { return http_.requests(); }

  // One completion chunk: {"choices":[{"index":0,"delta":<delta>,"finish_reason":<finish or null>}]}.
  static nlohmann::json chunk(nlohmann::json delta, std::optional<std::string> finishReason = std::nullopt);
  static nlohmann::json content(const std::string& text) { return chunk({{"content", text}}); }
  static nlohmann::json reasoning(const std::string& text) { return chunk({{"reasoning_content", text}}); }
  static nlohmann::json finish(const std::string& reason) { return chunk(nlohmann::json::object(), reason); }
  // A tool-call delta: {"tool_calls":[{"index":i,"id":..,"function":{"name":..,"arguments":..}}]}, with
  // the members given (an index below 0 is left out, as are empty id and name).
  static nlohmann::json toolCall(int index, const std::string& id, const std::string& name,
                                 const std::optional<std::string>& arguments);

 private:
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
  size_t served_ = 0;
  int modelsStatus_ = 200;
  FakeHttpServer http_;  // last: it stops before the rest goes
};

}  // namespace testkit
