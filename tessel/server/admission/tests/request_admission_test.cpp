/*
 * Checks the request-facing side of admission with no controller and with one that has learned a
 * slow first token. The second case follows a single refusal through the counter, the log and the
 * response, next to a request that passes under the same load.
 */
#include "tessel/server/admission/request_admission.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "tessel/server/admission/controller.h"

namespace tessel::server::admission {
namespace {

TEST(RequestAdmission, WithoutAControllerEverythingPassesAndTheConfiguredBoundHolds) {
  AppState state;
  state.max_queue_depth = 7;
  EXPECT_FALSE(check_request_admission(state, 1'000'000, 0, 1'000'000, "refused"));
  EXPECT_EQ(gpu_queue_limit(state), 7u);
  EXPECT_EQ(state.errors->get(ApiError::AdmissionSla503), 0u);
}

TEST(RequestAdmission, ARefusalIsCountedLoggedAndAnswered503WithRetryAfter) {
  async::ManualClock clock;
  std::atomic<size_t> chunk{0};
  ControllerSettings settings;
  // Differs from the 7 in AppState so that the result shows which bound was used.
  settings.max_queue_depth = 9;
  AppState state;
  state.max_queue_depth = 7;
  state.admission = std::make_shared<AdmissionController>(settings, clock, &chunk);
  EXPECT_EQ(gpu_queue_limit(state), 9u) << "the controller's depth wins";
  // Four samples are the fewest that give an estimate. Being identical, they make it their mean:
  // 5000 ms and 20 ms.
  for (int i = 0; i < 4; ++i) state.admission->record_step({100, 0, 5000, 20, 16, 0, 0});

  common::LogCapture logs;
  // 5000 + 4096 × 20 = 86920 is under 2 × (500 + 4096 × 50) = 410600. With 16 tokens, 5320 exceeds
  // 2600.
  EXPECT_FALSE(check_request_admission(state, 100, 0, 4096, "admission rejected by anticipatory SLA controller"));
  auto refused = check_request_admission(state, 100, 0, 16, "admission rejected by anticipatory SLA controller");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body,
            R"({"error":{"message":"request rejected: predicted TTFT exceeds SLA threshold; retry after backoff",)"
            R"("type":"admission_sla_exceeded"}})");
  ASSERT_EQ(refused->headers.size(), 1u);
  EXPECT_EQ(refused->headers[0].name, "Retry-After");
  EXPECT_EQ(refused->headers[0].value, "5");
  // Two checks but one count: the admitted request leaves the counter alone.
  EXPECT_EQ(state.errors->get(ApiError::AdmissionSla503), 1u);
  const auto warnings = logs.find("admission rejected by anticipatory SLA controller");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].field("reason"), "admission_anticipatory_503");
  EXPECT_EQ(*warnings[0].field("prompt_tokens"), "100");
}

}  // namespace
}  // namespace tessel::server::admission
