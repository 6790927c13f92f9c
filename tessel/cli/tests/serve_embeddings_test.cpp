// `tessel serve` end to end for embeddings: a server whose registry lists a tiny random-weight
// embedding-model folder answers raw HTTP and the official OpenAI client's embeddings calls
// (texts, several inputs, truncation, an image as a data URI); without node or the client it skips
// (fails in CI).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tessel/server/claim/claim.h"
#include "tessel/server/embeddings/test_support/embedding_folder.h"
#include "testkit/child_process.h"
#include "testkit/official_clients.h"
#include "testkit/raw_http.h"
#include "testkit/required_check.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"
#include "testkit/vision_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The JSON bodies below spell this id out as a literal, so changing it here means changing them
// too, or the requests would name a model the registry does not list.
constexpr const char* kModelId = "tiny-embed";

// Draws from 20000 to 31999 until a port passes both checks. The generator is static, so it is
// seeded once per process and later calls continue its sequence.
uint16_t unclaimed_free_port() {
  static std::mt19937 rng(std::random_device{}());
  for (;;) {
    // Below the system's ephemeral range (32768 and up), where outgoing connections take their ports.
    const auto port = static_cast<uint16_t>(20000 + rng() % 12000);
    // A file at the port's claim path rules the port out even if nothing answers there, and an
    // accepted connection rules it out even without a claim.
    if (!fs::exists(tessel::server::claim::claim_path(port)) && !testkit::RawConnection(port).connected())
      return port;
  }
}

// Content-Length counts bytes, which is what size() gives, so a body with multi-byte characters is
// still framed correctly.
std::string post(const std::string& body) {
  return "POST /v1/embeddings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(TesselServeEmbeddings, AnswersRawHttpAndTheOfficialClient) {
  testkit::TempDir dir("tessel-serve-embeddings");
  tessel::server::embeddings::test::write_embedding_folder(dir / kModelId);
  const fs::path registry = dir.write(
      "registry.json", nlohmann::json{{"models", {{{"id", kModelId}, {"path", (dir / kModelId).string()}}}}}.dump());
  fs::create_directories(dir / "home");

  const uint16_t port = unclaimed_free_port();
  testkit::ChildProcess serve(TESSEL_BINARY, {"serve", "--registry", registry.string(), "--port", std::to_string(port)},
                              {"TESSEL_HOME=" + (dir / "home").string(), "NO_COLOR=1"}, dir / "serve.log");
  ASSERT_GT(serve.pid(), 0);
  testkit::RawResponse health;
  // Polls every 50 ms for up to 120 s; any status other than 200 means another round. The exit
  // check comes first so that a server that dies at startup fails the test at once, with its log,
  // instead of using up the deadline.
  for (auto deadline = std::chrono::steady_clock::now() + 120s; health.status != 200;) {
    ASSERT_FALSE(serve.exited().has_value()) << serve.log();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << serve.log();
    std::this_thread::sleep_for(50ms);
    health = testkit::exchange(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }

  const auto answer = testkit::exchange(port, post(R"({"model":"tiny-embed","input":["a","b"],"dimensions":16})"));
  ASSERT_EQ(answer.status, 200) << answer.raw << serve.log();
  const auto body = nlohmann::json::parse(answer.body);
  // Must be fatal: the next line indexes element 1 of a const JSON array, which is undefined when
  // the element is absent.
  ASSERT_EQ(body["data"].size(), 2u);
  EXPECT_EQ(body["data"][1]["index"], 1);
  EXPECT_EQ(body["data"][0]["embedding"].size(), 16u);
  const auto refused = testkit::exchange(port, post(R"({"model":"tiny-embed","input":"a","task":"chat"})"));
  EXPECT_EQ(refused.status, 400) << refused.raw;

  const std::string clients = testkit::client_library_folder("openai-sdk").string();
  // Placed after the raw HTTP checks so that those have already run on a machine without node or
  // the client.
  if (auto missing = testkit::missing_for_official_client(clients, "openai")) TESTKIT_SKIP_OR_FAIL(*missing);
  // The two paths are single-quoted so that a space in either does not split it into several
  // arguments.
  const auto sdk = testkit::run_command(std::string("node ") + TESSEL_EMBEDDINGS_CLIENT_CHECK + " http://127.0.0.1:" +
                                        std::to_string(port) + " '" + clients + "' " + kModelId + " '" +
                                        testkit::vision_fixture("images/rgb.png").string() + "'");
  // This exit status is tested before the general one, so a piece the script finds missing is not
  // reported as a failed check.
  if (sdk.status == testkit::kClientCheckMissingPiece) TESTKIT_SKIP_OR_FAIL(sdk.out);
  EXPECT_EQ(sdk.status, 0) << sdk.out << sdk.err << serve.log();
  std::cout << "OpenAI client check: " << sdk.out;
}

}  // namespace
