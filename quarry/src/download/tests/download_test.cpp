/*
 * Runs fetch_file against a local fake server and checks the result, the files left in the folder
 * and the error or progress text. Fetch bundles the server, a temporary folder and the progress
 * stream; a new one per case keeps leftovers of one download out of the next.
 */
#include "quarry/download/download.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/sha256.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_dir.h"

namespace quarry::download {
namespace {

// The size matters to the tests: 70000 bytes print as "70 KB" and appear in the expected size
// error.
const std::string kBody(70'000, 'w');

struct Fetch {
  testkit::FakeHttpServer server;
  testkit::TempDir dir;
  std::ostringstream progress_text;
  // Without redrawing, a successful download writes a single line. This member uses progress_text
  // and so must be declared after it.
  Progress progress{progress_text, false};

  Fetch() {
    server.on("GET", "/m.bin", [](const auto&) { return testkit::FakeHttpServer::Reply(200, kBody); });
  }
  Result<uint64_t> run(const Expected& expected, const std::string& path = "/m.bin") {
    auto policy = common::UrlPolicy::for_base(server.base_url()).value();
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
  // The exact list also proves that the partial file is gone after the rename.
  EXPECT_EQ(f.files(), std::vector<std::string>{"m.bin"});
  EXPECT_EQ(f.progress_text.str(), "  m.bin  70 KB\n");
  EXPECT_EQ(file_sha256(f.dir / "m.bin").value(), common::sha256_hex(kBody));
}

TEST(FetchFile, AFileThatIsNotWhatIsExpectedNeverTakesItsName) {
  // The cases stop at different points: the digest comparison, the exact size check (one byte
  // short of 70001), the limit during the transfer, and the HTTP status.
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
    // The whole error chain is searched, because a transfer stopped midway can put an "interrupted
    // after" context around the cause.
    EXPECT_NE(fetched.error().display().find(c.cause), std::string::npos) << fetched.error().display();
    EXPECT_TRUE(f.files().empty()) << c.cause;  // neither the target nor a temporary file
  }
}

// Every hop passes the URL policy: a redirect may not leave the loopback hub over plain http.
TEST(FetchFile, ARedirectToPlainHttpElsewhereIsRefused) {
  Fetch f;
  testkit::FakeHttpServer other;
  other.on("GET", "/m.bin", [](const auto&) { return testkit::FakeHttpServer::Reply(200, kBody); });
  f.server.on("GET", "/moved.bin", [&](const auto&) {
    // Built when the request arrives, with the second server's address as the redirect target.
    testkit::FakeHttpServer::Reply reply(302, "");
    reply.headers["Location"] = other.base_url() + "/m.bin";
    return reply;
  });
  auto fetched = f.run({}, "/moved.bin");
  ASSERT_FALSE(fetched.ok());
  EXPECT_NE(fetched.error().display().find("refusing to fetch " + other.base_url() + "/m.bin: only https is allowed"),
            std::string::npos)
      << fetched.error().display();
  // No request arrived, so the hop was refused before the second server was contacted, not after
  // its answer.
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(f.files().empty());
}

}  // namespace
}  // namespace quarry::download
