/*
 * Pins down how failures are put on the wire: status, headers, error type names and the order of
 * members in the body. Engine errors are turned into responses by kind, with out-of-memory errors
 * also carrying memory figures. Refusals built by the shared server code are translated into this
 * protocol's type names.
 */
#include "tessel/server/anthropic/errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessel::server::anthropic {
namespace {

using Json = nlohmann::json;

// Gives the first header with exactly this name, or an empty string when there is none. An empty
// expected value in the tests below therefore means that the header must be absent.
std::string header(const HttpResponse& response, std::string_view name) {
  for (const auto& h : response.headers)
    if (h.name == name) return h.value;
  return "";
}

TEST(MessagesErrors, TheTwoMemberBody) {
  auto res = error_response(400, "invalid_request_error", "top_k must be >= 1");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.content_type, "application/json");
  // Compared as text, since parsing would hide the order of the members.
  EXPECT_EQ(res.body, R"({"error":{"message":"top_k must be >= 1","type":"invalid_request_error"}})");
  EXPECT_TRUE(res.headers.empty());
}

// Engine failures by kind; out-of-memory bodies put "type" first and carry the figures.
TEST(MessagesErrors, EngineFailures) {
  struct Row {
    const char* name;
    Error error;
    int status;
    const char* type;
    std::string message;
    std::string retry_after;
  };
  // Running out of memory while loading gives 507 with a retry delay, but during generation it
  // gives 503 without one.
  const Row rows[] = {
      {"loading weights", Error::oom(OomPhase::LoadWeights, 1024, 3, "weights"), 507, "oom_during_load", "weights",
       "5"},
      {"the KV cache", Error::oom(OomPhase::LoadKvCache, std::nullopt, std::nullopt, "kv"), 507, "oom_kv_cache", "kv",
       "5"},
      {"generation", Error::oom(OomPhase::Generation, std::nullopt, std::nullopt, "gen"), 503, "oom_mid_stream", "gen",
       ""},
      {"NaN logits", Error::smoke_probe("step 3"), 500, "internal_server_error", "NaN logits during generation: step 3",
       ""},
      {"anything else", Error::mlx("command buffer failed"), 503, "service_unavailable_error",
       "mlx: command buffer failed", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = engine_error_response(row.error);
    EXPECT_EQ(res.status, row.status);
    EXPECT_EQ(header(res, "Retry-After"), row.retry_after);
    Json error = Json::parse(res.body)["error"];
    EXPECT_EQ(error["type"], row.type);
    EXPECT_EQ(error["message"], row.message);
    // The type used for an error event within a stream has to match the one in the response body.
    EXPECT_EQ(error_event_type(row.error), row.type);
    if (row.error.kind() == Error::Kind::Oom) {
      EXPECT_EQ(res.body.rfind(R"({"error":{"type":)", 0), 0u) << res.body;
      // Seven members are the type, the message and five memory figures. Figures without a value
      // still count, because they are sent as null.
      EXPECT_EQ(error.size(), 7u);
      EXPECT_TRUE(error["compressed_mb"].is_null()) << "no compressed memory on Linux";
    }
  }
  // The two figures given to the error come out unscaled. The process figures are read live, so
  // only their being numbers can be checked.
  auto figures = Json::parse(engine_error_response(Error::oom(OomPhase::LoadWeights, 1024, 3, "w")).body)["error"];
  EXPECT_EQ(figures["requested_bytes"], 1024);
  EXPECT_EQ(figures["peak_alloc_mb"], 3);
  EXPECT_TRUE(figures["process_rss_mb"].is_number());
  EXPECT_TRUE(figures["phys_footprint_mb"].is_number());
}

// Byte counts become whole MiB, the remainder dropped; figures the probe could not read are
// null, and the answer is still sent.
TEST(MessagesErrors, MemoryFigures) {
  const Error oom = Error::oom(OomPhase::Generation, std::nullopt, std::nullopt, "m");
  // 1572864 bytes are 1.5 MiB and come out as 1; 5u << 20 is exactly 5 MiB.
  auto read = Json::parse(oom_error_response(*oom.oom_detail(), {1'572'864, 5u << 20, std::nullopt}).body)["error"];
  EXPECT_EQ(read["process_rss_mb"], 1);
  EXPECT_EQ(read["phys_footprint_mb"], 5);
  EXPECT_TRUE(read["compressed_mb"].is_null());
  auto unread = Json::parse(oom_error_response(*oom.oom_detail(), {}).body)["error"];
  for (const char* member :
       {"process_rss_mb", "phys_footprint_mb", "compressed_mb", "peak_alloc_mb", "requested_bytes"}) {
    // Presence is checked first because indexing a mutable JSON object with a missing key inserts
    // a null, which would satisfy the next check.
    ASSERT_TRUE(unread.contains(member)) << member;
    EXPECT_TRUE(unread[member].is_null()) << member;
  }
  // Reads the running test process itself, so the resident size must be above zero.
  const OomMemoryFigures mine = read_process_memory();
  ASSERT_TRUE(mine.rss_bytes && mine.footprint_bytes);
  EXPECT_GT(*mine.rss_bytes, 0u);
  EXPECT_FALSE(mine.compressed_bytes);
}

// Refusals built by the pieces shared with chat completions speak this protocol's type names.
TEST(MessagesErrors, SharedRefusalsInThisProtocolsTerms) {
  auto renamed = in_protocol_terms(server::error_response(503, "service_unavailable", "server is shutting down"));
  EXPECT_EQ(renamed.status, 503);
  EXPECT_EQ(renamed.body, R"({"error":{"message":"server is shutting down","type":"service_unavailable_error"}})");
  // This type name already belongs to the protocol, so the body must come back unchanged and the
  // header must survive.
  HttpResponse limited = server::error_response(429, "rate_limit_error", "server queue full");
  limited.set_header("Retry-After", "1");
  auto kept = in_protocol_terms(limited);
  EXPECT_EQ(kept.body, limited.body);
  EXPECT_EQ(header(kept, "Retry-After"), "1");
  EXPECT_EQ(protocol_error_type("internal_error"), "internal_server_error");
  // A name without a translation passes through as it is.
  EXPECT_EQ(protocol_error_type("timeout"), "timeout");
}

}  // namespace
}  // namespace tessel::server::anthropic
