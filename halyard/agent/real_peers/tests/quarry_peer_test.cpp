// quarry's MCP service over HTTP, as the app reaches it: a temporary home with two documents
// indexed with debug-hash embeddings, `quarry serve --http` on a free port, its own bearer token.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include "halyard/tools/mcp_client/mcp_client.h"
#include "halyard/library/index_status/index_parsers.h"
#include "halyard/library/index_source/index_source.h"
#include "halyard/base/settings/app_files.h"
#include "quarry/index/index_db.h"
#include "testkit/halyard/fake_secret_store.h"
#include "testkit/halyard/halyard_home.h"
#include "testkit/halyard/quarry_service.h"
#include "testkit/run_command.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// 2024-03-09 07:05:00 UTC, the modification time given to the documents.
constexpr std::time_t kModified = 1709967900;

// Integer division cuts the time down to the full minute, the precision of the times read back
// from the status texts. For example, 1709967959999 ms is 28499465 whole minutes, which gives
// 1709967900 s.
IndexDate atMinute(int64_t ms) {
  return IndexDate(std::chrono::seconds(ms / 1000 / 60 * 60));
}

class QuarryPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The member zone_ has already set TZ when SetUp runs; tzset() makes the C library take it up.
    tzset();  // the test's zone is two hours east of UTC: quarry's times must not move with it
    home_.write(".local/share/quarry/config.toml",
                "[source]\nroot = \"~/Documents\"\n\n[embeddings]\nprovider = \"debug-hash\"\n");
    for (const auto& [name, text] : std::map<std::string, std::string>{
             {"Documents/plan.md", "# Garden\n\nThe garden plan: tomatoes along the south fence.\n"},
             {"Documents/Trips/rome.txt", "Rome in April: the Pantheon, then lunch in Trastevere.\n"}}) {
      const fs::path file = home_.write(name, text);
      // Access and modification time are both set, and before the scan, so that the index stores a
      // known time and not the moment the file was written.
      const timespec times[2] = {{kModified, 0}, {kModified, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    // The scan has to finish first: the tests expect both documents in the index as soon as the
    // service is up.
    const auto scanned = testkit::run_command(std::string(QUARRY_BINARY) + " scan");
    ASSERT_EQ(scanned.status, 0) << scanned.out << scanned.err;

    // The service is optional so that it can start here, after the scan, and be stopped in
    // TearDown before the other members go.
    serve_.emplace(QUARRY_BINARY, home_.path());
    ASSERT_EQ(serve_->failure(), std::nullopt);
    url_ = serve_->url();
    token_ = serve_->token();
  }

  void TearDown() override {
    serve_.reset();
    // Resetting zone_ puts the environment back, and only then can tzset() pick up the former zone
    // for the tests that follow.
    zone_.reset();
    tzset();
  }

  fs::path database() const { return home_.path() / ".local/share/quarry/index.sqlite"; }

  // POSIX counts the offset westwards, so "TST-2" is two hours ahead of UTC.
  std::optional<testkit::ScopedEnv> zone_{std::in_place, "TZ", "TST-2"};
  testkit::HalyardHome home_;
  std::optional<testkit::QuarryService> serve_;
  std::string url_;
  std::string token_;
};

TEST_F(QuarryPeerTest, TheMcpClientListsSearchesAndIsTurnedAwayWithoutTheToken) {
  auto made = McpClient::make("icloud", url_, token_);
  ASSERT_TRUE(made.ok());
  const McpClient& mcp = *made;

  const auto tools = mcp.listTools();
  ASSERT_TRUE(tools.ok()) << tools.error().message;
  std::set<std::string> names;
  // The tools arrive already in the form a chat request takes, with a type of "function" and an
  // object of parameters.
  for (const json& tool : *tools) {
    EXPECT_EQ(tool["type"], "function");
    EXPECT_TRUE(tool["function"]["parameters"].is_object());
    names.insert(tool["function"]["name"].get<std::string>());
  }
  for (const char* expected : {"icloud_search_documents", "icloud_list_documents", "icloud_sync_status"})
    EXPECT_TRUE(names.contains(expected)) << expected;
  // The name given to make() is the prefix of every tool, and it also opens the error text checked
  // below.
  for (const std::string& name : names) EXPECT_TRUE(name.starts_with("icloud_")) << name;

  // Both words occur only in rome.txt, so a match on the text leads to that file and not to
  // plan.md.
  const auto found = mcp.callTool("icloud_search_documents", json{{"query", "Pantheon Trastevere"}});
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_NE(found->text.find("rome.txt"), std::string::npos) << found->text;

  // A wrong token and no token at all are both accepted by make(); the refusal comes with the
  // first request.
  for (const std::optional<std::string>& wrong : {std::optional<std::string>("not-the-token"),
                                                  std::optional<std::string>()}) {
    auto stranger = McpClient::make("icloud", url_, wrong);
    ASSERT_TRUE(stranger.ok());
    const auto refused = stranger->listTools();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "icloud MCP HTTP 401");
  }
}

TEST_F(QuarryPeerTest, TheStatusTextsReadBackToWhatTheIndexHolds) {
  // The expected values are read straight from the index file, read-only, and then compared with
  // what the app gathers by its own route.
  auto db = quarry::IndexDb::open_read_only(database());
  ASSERT_TRUE(db.ok());
  int64_t indexed = 0;
  const auto counts = db->status_counts().value();
  for (const auto& [status, count] : counts)
    if (status == "indexed") indexed = static_cast<int64_t>(count);
  const auto lastScan = db->last_scan_ms().value();
  ASSERT_TRUE(lastScan.has_value());
  const auto stored = db->list_documents(std::nullopt, std::nullopt, std::nullopt, 12).value();
  // Asserted, because the loop at the end walks both lists by the same index and so expects them
  // in the same order.
  ASSERT_EQ(stored.size(), 2u);

  const AppConfig config{"http://127.0.0.1:7659/v1", "m", AppConfig::Service{url_, token_}, std::nullopt,
                         "~/Documents"};
  testkit::FakeSecretStore secrets;
  // The configuration and the settings must be saved before fetch(), because the source is given
  // only the paths, the secrets and the hardware.
  ASSERT_TRUE(config.save(home_.paths(), secrets));
  AppSettings settings;
  // With message indexing off, the messages part reports a fixed sentence, and the documents part
  // must still come without an error.
  settings.imessageEnabled = false;
  settings.save(home_.paths());
  // Fixed machine facts keep the result independent of the computer running the test. The 16 is
  // widened before the shift because 16 GiB does not fit in a 32-bit int.
  const FixedHardwareProbe hardware({MachineFacts::System::linux, MachineFacts::Processor::x86_64, false,
                                     int64_t{16} << 30});
  const IndexStatus status = LocalIndexSource({home_.paths(), secrets, hardware}).fetch();

  EXPECT_EQ(status.documentsError, std::nullopt);
  EXPECT_EQ(status.messagesError, "Message indexing is turned off in Settings.");
  EXPECT_EQ(status.documents.indexed, indexed);
  EXPECT_EQ(status.documents.indexed, 2);
  EXPECT_EQ(status.documents.chunks, static_cast<int64_t>(db->count("chunks").value()));
  EXPECT_EQ(status.documents.embedded, static_cast<int64_t>(db->count("embeddings").value()));
  // The comparison above would also hold with zero on both sides; this makes sure that embeddings
  // were really stored.
  EXPECT_GT(status.documents.embedded, 0);
  EXPECT_EQ(status.documents.lastScan, atMinute(*lastScan));
  ASSERT_EQ(status.recentDocuments.size(), stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    const IndexStatus::Item& item = status.recentDocuments[i];
    EXPECT_EQ(item.path, stored[i].rel_path);
    EXPECT_EQ(item.chunks, stored[i].chunk_count);
    EXPECT_EQ(item.modified, atMinute(stored[i].mtime_ms));
    // Checked against the known time as well as the index: 07:05 UTC is a full minute, so nothing
    // is lost in rounding, and a slip into the local zone would show as two hours.
    EXPECT_EQ(item.modified, std::chrono::system_clock::from_time_t(kModified));
    EXPECT_EQ(item.fileURL, (home_.path() / "Documents" / stored[i].rel_path).string());
  }
}

}  // namespace
}  // namespace halyard
