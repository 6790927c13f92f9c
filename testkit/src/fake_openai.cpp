/*
 * Adds OpenAI-style embedding and chat completion routes to a FakeHttpServer, with the answers
 * computed by callbacks from the test. The plain-text chat variant wraps its callback and goes
 * through the same route as the full one, which can also delay an answer or replace the whole
 * reply. chat_script() builds such a callback from a fixed list of answers.
 */
#include "testkit/fake_openai.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

namespace testkit {

void serve_embeddings(FakeHttpServer& server, std::function<std::vector<float>(const std::string&)> embed,
                      const std::string& prefix) {
  server.on("POST", prefix + "/embeddings", [embed = std::move(embed)](const FakeHttpServer::Request& req) {
    // Parsing with exceptions off marks bad JSON as discarded, so it gets a 400 like a body
    // without "input".
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.contains("input")) return FakeHttpServer::Reply{400, "{\"error\":\"bad request\"}"};
    std::vector<std::string> inputs;
    // A single string becomes a one-element list. Each result carries its input's position as
    // "index".
    if (body["input"].is_string()) inputs.push_back(body["input"].get<std::string>());
    else for (const auto& item : body["input"]) inputs.push_back(item.get<std::string>());
    nlohmann::json data = nlohmann::json::array();
    for (size_t i = 0; i < inputs.size(); ++i) {
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", embed(inputs[i])}});
    }
    nlohmann::json reply = {{"object", "list"}, {"data", data}, {"model", body.value("model", "")}};
    return FakeHttpServer::Reply{200, reply.dump()};
  });
}

void serve_chat_completions(FakeHttpServer& server, std::function<std::string(const std::string& body)> reply,
                            const std::string& prefix) {
  serve_chat_answers(
      server, [reply = std::move(reply)](const std::string& body) { return ChatAnswer(reply(body)); }, prefix);
}

ChatAnswer ChatAnswer::slow(std::string message_content, std::chrono::milliseconds wait) {
  ChatAnswer answer(std::move(message_content));
  answer.delay = wait;
  return answer;
}

// A raw reply bypasses the JSON envelope, so a test can send error statuses or malformed bodies.
ChatAnswer ChatAnswer::reply(FakeHttpServer::Reply reply) {
  ChatAnswer answer;
  answer.raw = std::move(reply);
  return answer;
}

void serve_chat_answers(FakeHttpServer& server, std::function<ChatAnswer(const std::string& body)> answer,
                        const std::string& prefix) {
  server.on("POST", prefix + "/chat/completions", [answer = std::move(answer)](const FakeHttpServer::Request& req) {
    ChatAnswer a = answer(req.body);
    // The delay comes before the raw check, so it applies to raw replies as well. It blocks the
    // handler's thread.
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    if (a.raw) return *a.raw;
    nlohmann::json reply = {
        {"id", "chatcmpl-test"},
        {"object", "chat.completion"},
        {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", a.content}}},
                      {"finish_reason", a.finish_reason}}}},
    };
    return FakeHttpServer::Reply{200, reply.dump()};
  });
}

std::function<ChatAnswer(const std::string& body)> chat_script(std::vector<ChatAnswer> answers) {
  struct Script {
    std::mutex mutex;
    std::vector<ChatAnswer> answers;
    size_t next = 0;
  };
  // std::function needs a copyable callable and a mutex is not copyable. Sharing the state also
  // means that all copies advance one position.
  auto script = std::make_shared<Script>();
  script->answers = std::move(answers);
  return [script](const std::string&) {
    std::lock_guard lock(script->mutex);
    if (script->answers.empty()) return ChatAnswer();
    // Past the end the last answer repeats: two answers are given as 0, 1, 1, and so on. An empty
    // script returns a default answer, which also keeps size() - 1 from wrapping.
    const size_t i = std::min(script->next, script->answers.size() - 1);
    ++script->next;
    return script->answers[i];
  };
}

}  // namespace testkit
