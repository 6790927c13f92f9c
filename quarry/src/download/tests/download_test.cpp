#include "quarry/download/download.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/sha256.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_dir.h"

namespace quarry::download {
namespace {

const std::string kBody(70'000, 'w');

struct Fetch {
  testkit::FakeHttpServer server;
  testkit::TempDir dir;
  std::ostringstream progress_text;
  Progress progress{progress_text, false};

  Fetch() {
    server.on("GET", "/m.bin", [](const auto&) { return testkit::FakeHttpServer::Reply(200, kBody); });
  }
  Result<uint64_t> run(const Expected& expected, const std::string& path = "/m.bin") {
    auto policy = UrlPolicy::for_base(server.base_url()).value();
    return fetch_file(server.base_url() + path, dir / "m.bin", policy, {}, expected, progress);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    return names;
  }
};

TEST(FetchFile, StoresAFileThatMatchesWhatIsExpectedOfIt) {
  Fetch f;
  auto fetched = f.run({kBody.size(), common::sha256_hex(kBody)});
  ASSERT_TRUE(fetched.ok()) << fetched.error().display();
  EXPECT_EQ(*fetched, kBody.size());
  EXPECT_EQ(testkit::read_file(f.dir / "m.bin"), kBody);
  EXPECT_EQ(f.files(), std::vector<std::string>{"m.bin"});
  EXPECT_EQ(f.progress_text.str(), "  m.bin  70 KB\n");
  EXPECT_EQ(file_sha256(f.dir / "m.bin").value(), common::sha256_hex(kBody));
}

TEST(FetchFile, AFileThatIsNotWhatIsExpectedNeverTakesItsName) {
  struct Case {
    Expected expected;
    std::string path;
    std::string cause;
  } cases[] = {
      {{std::nullopt, std::string(64, 'b')}, "/m.bin",
       "the file's SHA-256 is " + common::sha256_hex(kBody) + ", but it should be " + std::string(64, 'b')},
      {{kBody.size() + 1, std::nullopt}, "/m.bin", "received 70000 bytes, but the file has 70001"},
      {{1000, std::nullopt}, "/m.bin", "the server sent more than the 1000 bytes the file has"},
      {{std::nullopt, std::nullopt}, "/missing.bin", "the server answered with HTTP status 404"},
  };
  for (const auto& c : cases) {
    Fetch f;
    auto fetched = f.run(c.expected, c.path);
    ASSERT_FALSE(fetched.ok()) << c.cause;
    EXPECT_EQ(fetched.error().message(), "could not download " + f.server.base_url() + c.path);
    EXPECT_NE(fetched.error().display().find(c.cause), std::string::npos) << fetched.error().display();
    EXPECT_TRUE(f.files().empty()) << c.cause;  // neither the target nor a temporary file
  }
}

TEST(UrlPolicy, PlainHttpOnlyWithinALoopbackBase) {
  EXPECT_EQ(UrlPolicy::for_base("http://example.com/x").error().display(),
            "the model hub URL http://example.com/x must use https");
  EXPECT_EQ(UrlPolicy::for_base("not a url").error().display(), "the model hub URL not a url is not a valid URL");
  auto local = UrlPolicy::for_base("http://127.0.0.1:5000/hub").value();
  EXPECT_TRUE(local.check("http://127.0.0.1:5000/other").ok());
  EXPECT_TRUE(local.check("https://cdn.example.com/file").ok());
  EXPECT_FALSE(local.check("http://127.0.0.1:5001/other").ok());
  EXPECT_FALSE(UrlPolicy::for_base("https://hub.example").value().check("http://hub.example/file").ok());
}

}  // namespace
}  // namespace quarry::download
