// The built quarry and tessel as the app runs them: quarry's token, its MCP service and its
// watcher as children; tessel on a model folder.

#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "halyard/helpers/processes/helper_tools.h"
#include "manager_fixture.h"
#include "testkit/model_folder.h"

namespace halyard {
namespace {

// These tests run the built helper programs instead of fakes, so they check that the manager's
// command lines, tokens and ports suit the real ones. The quarry test goes through prepare, start
// and stop in that order: prepare finds the engine and its token, start launches the children, and
// stop must leave neither processes nor a pid file. The tessel test writes a small model folder,
// starts the server on it and stops it again.
class RealQuarryTest : public ManagerTest {
 protected:
  RealQuarryTest() {
    // This replaces the folder of fakes set by the base class. It works because options_ is not
    // read until manager() builds the HelperManager.
    options_.helperFolders = {HALYARD_HELPERS_DIR};
    home_.write(".local/share/quarry/config.toml",
                "[source]\nroot = \"~/Documents\"\n\n[embeddings]\nprovider = \"debug-hash\"\n");
    home_.write("Documents/plan.md", "# Garden\n\nThe garden plan.\n");
  }

  testkit::ScopedEnv quiet_{"QUARRY_LOG", nullptr};
};

TEST_F(RealQuarryTest, ServesAndWatchesAsSupervisedChildren) {
  HelperManager& m = manager(threads_);
  m.prepare();
  ASSERT_EQ(m.engines().size(), 1u);  // no courier on this machine
  const HelperEngine quarry = m.engines()[0];
  EXPECT_EQ(quarry.binary, fs::path(HALYARD_HELPERS_DIR) / "quarry");
  const auto printed = runForOutput(quarry.binary, {"connect", "--token-only"}, 10s);
  ASSERT_TRUE(printed.has_value());
  ASSERT_TRUE(quarry.token.has_value());
  // The program ends its output with a newline, which the stored token must not contain.
  EXPECT_EQ(*quarry.token + "\n", *printed);
  // Loading the config afresh from disk shows that prepare saved the service address and token,
  // not just kept them in memory.
  const AppConfig config = AppConfig::load(home_.paths(), secrets_, hardware_);
  EXPECT_EQ(config.icloud, (AppConfig::Service{*quarry.serveURL, quarry.token}));

  m.start();
  std::set<std::string> roles;
  std::vector<pid_t> pids;
  // The pids are collected now because they are needed after stop, to check that each process is
  // gone.
  for (const auto& child : m.children()) {
    roles.insert(child.role);
    pids.push_back(child.pid);
  }
  EXPECT_EQ(roles, (std::set<std::string>{"serve", "watch"}));
  // A running child may not be listening yet, so the endpoint is polled. The wrong token is tried
  // only after the right one works, so its refusal cannot be mere slowness.
  ASSERT_TRUE(eventually([&] { return m.endpointAnswers(*quarry.serveURL, quarry.token); }));
  EXPECT_FALSE(m.endpointAnswers(*quarry.serveURL, std::string("not-the-token")));

  common::http_client::Request list;
  list.method = "POST";
  list.url = *quarry.serveURL;
  list.total_timeout = 10s;
  list.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *quarry.token}};
  list.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto answer = common::http_client::send(list);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  // With exceptions off, bad JSON gives a discarded value for which contains() is false, so the
  // next check fails and prints the body instead of throwing.
  const auto tools = nlohmann::json::parse(answer->body, nullptr, false);
  ASSERT_TRUE(tools.contains("result")) << answer->body;
  EXPECT_FALSE(tools["result"]["tools"].empty());

  m.stop();
  EXPECT_FALSE(fs::exists(home_.paths().helpersPidFile()));
  // An ended process keeps its /proc entry until it is reaped, so this waits for the reaping as
  // well.
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); })) << pid;
}

class RealTesselTest : public ManagerTest {
 protected:
  RealTesselTest() { options_.helperFolders = {HALYARD_HELPERS_DIR}; }
};

TEST_F(RealTesselTest, ServesTheModelFolderItWasStartedOn) {
  testkit::ModelFolderRecipe recipe;
  recipe.tokenizer = true;
  const fs::path folder = testkit::write_model_folder(home_.path() / "models/qwen3-tiny", recipe).dir;
  AppConfig config{"http://127.0.0.1:" + std::to_string(testkit::closed_port()) + "/v1", "qwen3-tiny", std::nullopt,
                   std::nullopt, std::nullopt};
  ASSERT_TRUE(config.save(home_.paths(), secrets_));
  // The 180 s deadline takes 18 s here: loading the model is real work.
  HelperManager& m = manager(threads_, &slowPaced_);
  const InferenceStart start = m.startInferenceServer(folder);
  // On failure the server's own log is printed, since the outcome alone would not show what tessel
  // reported.
  ASSERT_TRUE(std::holds_alternative<InferenceStart::Started>(start.outcome))
      << testkit::read_file(home_.paths().logsDir() / "tessel-serve.log");
  const InferenceProbe probe = m.probeInference();
  ASSERT_TRUE(std::holds_alternative<InferenceProbe::Healthy>(probe.outcome));
  EXPECT_EQ(std::get<InferenceProbe::Healthy>(probe.outcome).ids, std::vector<std::string>{"qwen3-tiny"});
  // The pid must be read before the stop, as the child list is expected to be empty afterwards.
  const pid_t server = m.children().at(0).pid;
  EXPECT_TRUE(m.stopInferenceServer());
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(server)); }));
  EXPECT_TRUE(m.children().empty());
}

}  // namespace
}  // namespace halyard
