#include "quarry/transcribe/model_files.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/sha256.h"
#include "fixtures.h"
#include "testkit/result_checks.h"

namespace quarry::transcribe {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct Hub {
  testkit::FakeHttpServer server;
  testkit::TempDir models;
  std::ostringstream progress;
  std::string bytes = testkit::read_file(fixtures::kTestModel);

  FetchOptions options() {
    FetchOptions o;
    o.base_url = server.base_url() + "/";
    o.progress = &progress;
    o.redraw = false;
    return o;
  }
};

TEST(ModelFiles, TheModelIsFetchedOnceCheckedAndRenamedIntoPlace) {
  Hub hub;
  fixtures::publish_model(hub.server, "tiny", hub.bytes, common::sha256_hex(hub.bytes));
  auto path = ensure_model_file(hub.models.path(), "tiny", hub.options());
  ASSERT_TRUE(path.ok()) << path.error().display();
  EXPECT_EQ(*path, hub.models / "whisper" / "ggml-tiny.bin");
  EXPECT_EQ(testkit::read_file(*path), hub.bytes);
  EXPECT_EQ(names_in(hub.models / "whisper"), std::vector<std::string>{"ggml-tiny.bin"});
  EXPECT_EQ(hub.progress.str(), "  ggml-tiny.bin  575 KB\n");

  ASSERT_TRUE(ensure_model_file(hub.models.path(), "tiny", hub.options()).ok());
  EXPECT_EQ(hub.server.requests().size(), 1u);  // the second call found the file
}

TEST(ModelFiles, AFailedDownloadNeverLeavesAFileUnderTheModelName) {
  const std::string wrong(64, 'c');
  struct Case {
    std::string published_sha;  // empty: the hub has no such file
    std::optional<download::Expected> pinned;
    std::string cause;
  } cases[] = {
      {wrong, std::nullopt, "but the model hub published " + wrong},
      {"", std::nullopt, "the server answered with HTTP status 404"},
      {"", download::Expected{123, std::nullopt}, "the server sent more than the 123 bytes the file has"},
  };
  for (const auto& c : cases) {
    Hub hub;
    if (!c.published_sha.empty()) fixtures::publish_model(hub.server, "base.en", hub.bytes, c.published_sha);
    if (c.pinned) fixtures::publish_model(hub.server, "base.en", hub.bytes, common::sha256_hex(hub.bytes));
    auto options = hub.options();
    options.expected = c.pinned;
    ASSERT_ERROR_AND_MOVE(error, ensure_model_file(hub.models.path(), "base.en", options));
    EXPECT_EQ(error.message(), "could not download the whisper model base.en; to put it in place by hand, save "
                               "ggml-base.en.bin (from " + hub.server.base_url() + ") as " +
                                   (hub.models / "whisper" / "ggml-base.en.bin").string());
    ASSERT_GE(error.chain().size(), 2u);
    EXPECT_EQ(error.chain()[1], "could not download " + hub.server.base_url() + "/ggml-base.en.bin");
    EXPECT_NE(error.display().find(c.cause), std::string::npos) << error.display();
    EXPECT_TRUE(names_in(hub.models / "whisper").empty()) << c.cause;
  }
}

TEST(ModelFiles, ANameThatIsNotPlainIsRefusedBeforeAnyRequest) {
  Hub hub;
  for (std::string name : {"../../etc/x", "a/b", "", ".hidden", "large v3"}) {
    ASSERT_ERROR_AND_MOVE(error, ensure_model_file(hub.models.path(), name, hub.options()));
    EXPECT_NE(error.display().find("is not a plain name"), std::string::npos) << name;
  }
  EXPECT_TRUE(hub.server.requests().empty());
  EXPECT_NE(find_model_row("large-v3-turbo"), nullptr);
  EXPECT_EQ(find_model_row("large-v4"), nullptr);
}

}  // namespace
}  // namespace quarry::transcribe

namespace quarry::transcribe {
namespace {

TEST(ModelFiles, TheHubOfTheEnvironmentIsWhereModelsComeFrom) {
  Hub hub;
  {
    testkit::ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:1/");
    EXPECT_EQ(FetchOptions{}.base_url, "http://127.0.0.1:1/ggerganov/whisper.cpp/resolve/main");
  }
  testkit::ScopedEnv offline("HF_HUB_OFFLINE", "1");
  auto options = hub.options();
  options.offline = FetchOptions{}.offline;
  ASSERT_ERROR_AND_MOVE(error, ensure_model_file(hub.models.path(), "tiny", options));
  EXPECT_EQ(error.display(), "the model hub is not used while HF_HUB_OFFLINE is set; to put the model in place by "
                             "hand, save ggml-tiny.bin (from " + hub.server.base_url() + ") as " +
                                 (hub.models / "whisper" / "ggml-tiny.bin").string());
  EXPECT_TRUE(hub.server.requests().empty());
}

}  // namespace
}  // namespace quarry::transcribe
