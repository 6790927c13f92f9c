#include "tessel/server/routes/build_router.h"

#include <gtest/gtest.h>

#include <tuple>

namespace tessel::server {
namespace {

HttpRequest request(std::string method, std::string path) {
  HttpRequest req;
  req.method = std::move(method);
  req.target = path;
  req.path = std::move(path);
  return req;
}

// Every endpoint is routed with its one method.
TEST(BuildRouter, AllFourteenRoutesAnswerTheirMethodOnly) {
  auto router = build_router(AppState{});
  const std::pair<const char*, const char*> metrics_routes[] = {
      {"/metrics/cache", "application/json"},
      {"/metrics", "text/plain; version=0.0.4"},
      {"/v1/metrics", "application/json"},
  };
  for (const auto& [path, content_type] : metrics_routes) {
    auto res = router.handle(request("GET", path));
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.content_type, content_type) << path;
    EXPECT_EQ(router.handle(request("POST", path)).status, 405) << path;
  }
  // The model routes (an empty registry: nothing to list, every id unknown); the chat and
  // messages and embeddings routes refuse a body that is not JSON, the audio routes one that is
  // not a multipart form (speech: not JSON).
  const std::tuple<const char*, const char*, int> model_routes[] = {
      {"POST", "/v1/chat/completions", 415},
      {"POST", "/v1/messages", 415},
      {"POST", "/v1/embeddings", 415},
      {"GET", "/v1/models", 200},
      {"GET", "/v1/models/m", 404},
      {"POST", "/v1/models/m/load", 404},
      {"POST", "/v1/models/m/unload", 404},
      {"GET", "/v1/models/m/status", 404},
      {"POST", "/v1/audio/transcriptions", 400},
      {"POST", "/v1/audio/translations", 400},
      {"POST", "/v1/audio/speech", 415},
  };
  for (const auto& [method, path, status] : model_routes) {
    EXPECT_EQ(router.handle(request(method, path)).status, status) << path;
    EXPECT_EQ(router.handle(request(std::string(method) == "GET" ? "POST" : "GET", path)).status, 405) << path;
  }
  auto health = router.handle(request("GET", "/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true})");
  EXPECT_EQ(router.handle(request("GET", "/v1/other")).status, 404);
}

}  // namespace
}  // namespace tessel::server
