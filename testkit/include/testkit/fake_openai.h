#pragma once
// Routes of an OpenAI-compatible server on a FakeHttpServer.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testkit/fake_http_server.h"

namespace testkit {

// POST {prefix}/embeddings answering {"data": [{"index": i, "embedding": [...]}, ...]} with one
// vector per input, made by `embed`.
void serve_embeddings(FakeHttpServer& server, std::function<std::vector<float>(const std::string&)> embed,
                      const std::string& prefix = "/v1");

// POST {prefix}/chat/completions answering one assistant message with the given content,
// which `reply` makes from the request body (a JSON text).
void serve_chat_completions(FakeHttpServer& server, std::function<std::string(const std::string& body)> reply,
                            const std::string& prefix = "/v1");

// One answer of a scripted chat model.
struct ChatAnswer {
  ChatAnswer() = default;
  ChatAnswer(std::string message_content, std::string finish = "stop")  // NOLINT: implicit from text
      : content(std::move(message_content)), finish_reason(std::move(finish)) {}
  ChatAnswer(const char* message_content) : content(message_content) {}  // NOLINT: implicit from text
  // A slow model: the content after a wait.
  static ChatAnswer slow(std::string message_content, std::chrono::milliseconds wait);
  // Sent as is instead of a completion (errors, odd bodies).
  static ChatAnswer reply(FakeHttpServer::Reply reply);

  std::string content;  // the assistant message's content
  std::string finish_reason = "stop";
  std::chrono::milliseconds delay{0};
  std::optional<FakeHttpServer::Reply> raw;
};

// POST {prefix}/chat/completions answering what `answer` makes from the request body.
void serve_chat_answers(FakeHttpServer& server, std::function<ChatAnswer(const std::string& body)> answer,
                        const std::string& prefix = "/v1");

// The answers in order, one per request; the last one again once they run out.
std::function<ChatAnswer(const std::string& body)> chat_script(std::vector<ChatAnswer> answers);

}  // namespace testkit
