/*
 * Runs gather_metrics and the three route handlers against an AppState with two fake generators
 * and a hand-driven clock. The first test checks how each source ends up in the snapshot, the
 * second the status, content type and a few telling values of each answer. Exact formatting is
 * left to the formatter tests.
 */
#include "tessel/server/server_metrics/routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tessel/server/server_metrics/snapshot.h"
#include "testkit/fake_generator.h"

namespace tessel::server {
namespace {

using namespace std::chrono_literals;

// state.clock points at the clock member of the same object, so a Server must outlive the use of
// its state, and a copy would still point at the original's clock.
struct Server {
  async::ManualClock clock;
  AppState state;
  std::shared_ptr<testkit::FakeGenerator> cached = std::make_shared<testkit::FakeGenerator>("cached");
  std::shared_ptr<testkit::FakeGenerator> quiet = std::make_shared<testkit::FakeGenerator>("quiet");

  Server() {
    state.clock = &clock;
    state.started_at = clock.now();
    // Eight values are given, so the last field, the byte cap, keeps its default.
    cached->set_cache_stats(models::PromptCacheStats{3, 1, 0, 2048, 1, 0, 1, 0});
    cached->set_kv_cache_bytes(65536);
    cached->set_load_phases(models::arch::LoadPhases{4, 5, 0, 6, 15});
    state.loaded_models->models.push_back({"cached", cached});
    state.loaded_models->models.push_back({"quiet", quiet});
  }

  // Handlers take AppState by value, so each call works on a copy of state.
  HttpResponse get(HttpResponse (*handler)(AppState, RouteRequest&)) {
    RouteRequest request;
    request.http.method = "GET";
    return handler(state, request);
  }
};

TEST(GatherMetrics, ReadsModelsRingsCountersMemoryAndUptime) {
  Server server;
  AppState& state = server.state;
  // Five more than the ring keeps: samples 1 to 5 are dropped and 6 to 25 remain, oldest first.
  for (uint64_t i = 1; i <= 25; ++i) state.ttft_ring->push({"cached", i});
  state.itl_ring->push({"cached", 19, 25, 20, 10});
  state.itl_ring->push({"cached", 1, 1, 1, 1});  // a single step: no rate
  state.tokens_in->fetch_add(30);
  state.requests_started->fetch_add(2);
  state.errors->add(ApiError::Timeout);
  server.clock.advance(2500ms);

  const MetricsSnapshot s = gather_metrics(state);
  // quiet has no cache statistics, so its row is there only if a KV size or the process-wide peak
  // was found. The ASSERT protects the indexing below.
  ASSERT_EQ(s.models.size(), 2u);
  EXPECT_EQ(s.models[0].model_id, "cached");
  ASSERT_TRUE(s.models[0].cache);
  EXPECT_EQ(s.models[0].cache->bytes, 2048u);
  EXPECT_EQ(s.models[0].kv_cache_bytes, 65536u);
  EXPECT_EQ(s.models[1].model_id, "quiet");
  EXPECT_FALSE(s.models[1].cache);
  EXPECT_EQ(s.models[1].peak_alloc_bytes, s.models[0].peak_alloc_bytes) << "one process-wide figure";
  ASSERT_EQ(s.ttft.size(), 20u);
  EXPECT_EQ(s.ttft.front().ttft_ms, 6u);
  EXPECT_EQ(s.ttft.back().ttft_ms, 25u);
  ASSERT_EQ(s.itl.size(), 2u);
  // The 20 ms entry gives 1000 / 20 = 50. The single-step entry still counts in the ring copy
  // above but not in the rate.
  EXPECT_DOUBLE_EQ(*s.avg_decode_tok_s, 50);
  EXPECT_EQ(s.tokens_in, 30u);
  EXPECT_EQ(s.requests_started, 2u);
  // Index 6 is the position of Timeout in ApiError.
  EXPECT_EQ(s.error_counts[6], (std::pair<std::string_view, uint64_t>{"timeout", 1}));
  EXPECT_DOUBLE_EQ(s.uptime_s, 2.5);
  ASSERT_TRUE(s.process_memory) << "read from /proc/self/status";
  EXPECT_GT(s.process_memory->rss_bytes, 0u);

  AppState empty;
  empty.loaded_models->models.clear();
  const MetricsSnapshot none = gather_metrics(empty);
  EXPECT_TRUE(none.models.empty());
  // The last category has its label even though this state has seen no errors.
  EXPECT_EQ(none.error_counts[10].first, "admission_sla_503");
}

TEST(MetricsRoutes, AnswerWithTheirFormats) {
  Server server;
  const HttpResponse text = server.get(metrics_prometheus);
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.content_type, "text/plain; version=0.0.4");
  EXPECT_NE(text.body.find("tessel_prompt_cache_total{model=\"cached\",result=\"hit\"} 3\n"), std::string::npos);
  EXPECT_NE(text.body.find("tessel_process_rss_bytes "), std::string::npos);

  const HttpResponse summary = server.get(metrics_v1_summary);
  EXPECT_EQ(summary.status, 200);
  EXPECT_EQ(summary.content_type, "application/json");
  EXPECT_TRUE(nlohmann::json::parse(summary.body)["last_error"].is_null());

  const HttpResponse cache = server.get(metrics_cache);
  EXPECT_EQ(cache.status, 200);
  const auto report = nlohmann::ordered_json::parse(cache.body);
  // The total comes from the fixture's phases, which shows that the handler joins them to the
  // right model.
  EXPECT_EQ(report["models"][0]["load_phases"]["total_load_ms"], 15);
  EXPECT_FALSE(report["models"][1].contains("load_phases"));
  // Categories with a zero count are reported too.
  EXPECT_EQ(report["error_counts"].size(), kApiErrorCount);
}

}  // namespace
}  // namespace tessel::server
