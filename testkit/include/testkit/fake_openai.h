#pragma once
// Routes of an OpenAI-compatible server on a FakeHttpServer.

#include <functional>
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

}  // namespace testkit
