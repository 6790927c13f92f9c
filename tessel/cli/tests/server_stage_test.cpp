/*
 * Runs the server stage inside the test process over fake models and checks what is loaded before
 * the port opens, what is logged, and how a stop or an unusable address ends the run. The fixture
 * builds the stage's inputs in a temporary folder, and its run helper drives one full cycle: the
 * listening callback records the loads so far and starts a client thread, whose request is
 * followed by the stop that lets the stage return. Tests that need a stop set beforehand, or none
 * at all, call the stage directly. Log captures are created before the stage runs so that they see
 * its preload messages.
 */
#include "tessel/cli/commands/server_stage.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/log.h"
#include "testkit/fake_generator.h"
#include "testkit/raw_http.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using common::LogLevel;
using tessel::commands::ServerStageInputs;

// What a stage over fake models saw once it listened: it is stopped at that moment.
struct StageRun {
  common::Result<void, std::string> result;
  // Follows the order of the ids handed to the run helper, not the order in which the models were
  // loaded.
  std::vector<std::string> loaded_before_listening;
  testkit::RawResponse models;
};

class ServerStage : public testing::Test {
 protected:
  // Each model folder holds only a config.json, with no weights, because loading goes through the
  // fake factory.
  ServerStageInputs inputs(const std::vector<std::string>& ids) {
    std::vector<tessel::server::ModelIdPath> pairs;
    for (const auto& id : ids) {
      dir.write(id + "/config.json", R"({"architectures": ["Qwen3ForCausalLM"]})");
      pairs.emplace_back(id, dir / id);
    }
    ServerStageInputs in;
    in.metrics_db_path = dir / "runs.db";
    in.registry = std::make_shared<const tessel::server::ModelRegistry>(
        tessel::server::ModelRegistry::from_id_paths(pairs));
    in.generation_lock = std::make_shared<std::mutex>();
    in.factory = factory.factory();
    // Port 0 lets the system choose a free port; the listening callback learns the real one from
    // the address it receives.
    in.port = 0;
    return in;
  }

  // The stage blocks until it is stopped or fails, so the stop has to come from the client thread
  // started in the callback.
  StageRun run(ServerStageInputs in, const std::vector<std::string>& ids) {
    StageRun out;
    tessel::server::ShutdownSignal stop;
    std::thread client;
    out.result = tessel::commands::run_server_stage(
        std::move(in), stop, {}, [&](const common::http::SocketAddress& a) {
          for (const auto& id : ids)
            if (factory.loads_of(id)) out.loaded_before_listening.push_back(id);
          // Called before the server accepts: the request goes from a thread of its own.
          client = std::thread([&out, &stop, port = a.port()] {
            out.models =
                testkit::exchange(port, "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
            // Triggered only after the exchange has returned, so the stop cannot cut off the reply
            // being recorded.
            stop.trigger();
          });
        });
    // A stage that fails before listening never starts the client, hence the check. Otherwise the
    // join must precede the return: the thread writes to locals of this function, and destroying a
    // joinable thread terminates the process.
    if (client.joinable()) client.join();
    return out;
  }

  testkit::TempDir dir;
  testkit::FakeGeneratorFactory factory;
};

// The ids are given unsorted so that taking the first three (e, b, d) would give a different
// result from taking the smallest three.
TEST_F(ServerStage, PreloadsTheSmallestIdsUpToTheLoadedModelLimitBeforeListening) {
  const std::vector<std::string> ids = {"e", "b", "d", "a", "c"};
  auto in = inputs(ids);
  in.max_loaded_models = 3;
  common::LogCapture log;
  const StageRun r = run(std::move(in), ids);
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  // In the order of `ids`: the three smallest are a, b and c.
  EXPECT_EQ(r.loaded_before_listening, (std::vector<std::string>{"b", "a", "c"}));
  // A total of three, with one load each for a, b and c, leaves none for d or e, even after the
  // model list has been requested.
  EXPECT_EQ(factory.loads(), 3u);
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(factory.loads_of(id), 1u) << id;
  EXPECT_EQ(log.find("eager preload starting").size(), 3u);
  EXPECT_EQ(log.find("eager preload complete").size(), 3u);
  EXPECT_EQ(r.models.status, 200);
  EXPECT_FALSE(log.contains(LogLevel::Info, "adaptive admission controller enabled"));
}

TEST_F(ServerStage, AFailedPreloadIsLoggedAndTheServerStillListens) {
  factory.fail_loads("weights missing");
  auto in = inputs({"m"});
  in.max_loaded_models = 0;  // still one model
  common::LogCapture log;
  const StageRun r = run(std::move(in), {"m"});
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  const auto failed = log.find("eager preload failed; model will load on first request");
  // Fatal because the lines below index the first record.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*failed[0].field("model_id"), "m");
  EXPECT_NE(failed[0].field("error")->find("weights missing"), std::string::npos);
  EXPECT_EQ(r.models.status, 200) << "the port opened all the same";
}

TEST_F(ServerStage, AdmissionControllerStartsWithTheClampedDepthAndLogsTheConfiguredOne) {
  auto in = inputs({"m"});
  in.adaptive_admission = true;
  in.max_queue_depth = 0;
  common::LogCapture log;
  ASSERT_TRUE(run(std::move(in), {"m"}).result.ok());
  const auto enabled = log.find("adaptive admission controller enabled");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(*enabled[0].field("initial_queue_depth"), "0");
  EXPECT_EQ(*enabled[0].field("step_target_ms"), "500");
}

TEST_F(ServerStage, AStopDuringThePreloadEndsTheServerOnceItListens) {
  tessel::server::ShutdownSignal stop;
  // Triggered before the stage starts, so no client thread is needed to end it; the model is still
  // loaded and the callback still called.
  stop.trigger();
  bool listened = false;
  const auto r = tessel::commands::run_server_stage(
      inputs({"m"}), stop, {}, [&](const common::http::SocketAddress&) { listened = true; });
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(listened);
  EXPECT_EQ(factory.loads_of("m"), 1u);
}

TEST_F(ServerStage, AnAddressThatIsNotAnIpLiteralFailsAfterThePreload) {
  auto in = inputs({"m"});
  in.host = "localhost";
  // Never triggered, so the stage has to return through its own error.
  tessel::server::ShutdownSignal stop;
  const auto r = tessel::commands::run_server_stage(std::move(in), stop);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, making this a prefix test; the text after
  // the prefix is left open.
  EXPECT_EQ(r.error().rfind("invalid address localhost:0: ", 0), 0u) << r.error();
  // One load despite the error shows that the address is rejected after the preload, not before
  // it.
  EXPECT_EQ(factory.loads_of("m"), 1u);
}

}  // namespace
