#include "testkit/fake_openai.h"

#include <nlohmann/json.hpp>

namespace testkit {

void serve_embeddings(FakeHttpServer& server, std::function<std::vector<float>(const std::string&)> embed,
                      const std::string& prefix) {
  server.on("POST", prefix + "/embeddings", [embed = std::move(embed)](const FakeHttpServer::Request& req) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.contains("input")) return FakeHttpServer::Reply{400, "{\"error\":\"bad request\"}"};
    std::vector<std::string> inputs;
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
  server.on("POST", prefix + "/chat/completions", [reply = std::move(reply)](const FakeHttpServer::Request& req) {
    nlohmann::json answer = {
        {"id", "chatcmpl-test"},
        {"object", "chat.completion"},
        {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", reply(req.body)}}},
                      {"finish_reason", "stop"}}}},
    };
    return FakeHttpServer::Reply{200, answer.dump()};
  });
}

}  // namespace testkit
