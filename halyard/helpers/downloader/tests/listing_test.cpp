// The hub's tree listing: what becomes a file, what is refused, and the request for it.

#include <gtest/gtest.h>

#include "halyard/helpers/downloader/model_downloader.h"
#include "testkit/fake_model_hub.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/ports.h"

namespace halyard {
namespace {

using Kind = DownloadError::Kind;

// On a failed parse the test is marked as failed but goes on with an empty list, so the caller's
// own checks run without reading a missing value.
std::vector<RemoteFile> parsed(std::string_view body) {
  auto files = ModelDownloader::parseListing(body);
  EXPECT_TRUE(files.ok()) << files.error().detail;
  return files.ok() ? *files : std::vector<RemoteFile>{};
}

// The type is matched exactly, so "File" is skipped as a directory is. An lfs object replaces the
// size, here 134 by 5,000,000,000, which does not fit in 32 bits, and adds the SHA-256 with its
// case kept. An lfs of null counts as none.
TEST(Listing, KeepsFilesInOrderAndTakesSizeAndChecksumFromLfs) {
  const auto files = parsed(R"([
    {"type":"file","path":"config.json","size":12,"oid":"aa11","extra":true},
    {"type":"directory","path":"sub","size":0,"oid":"00"},
    {"type":"file","path":"sub/model.safetensors","size":134,"oid":"bb22","lfs":{"oid":"CC33","size":5000000000}},
    {"type":"File","path":"odd","size":1,"oid":"dd44"},
    {"type":"file","path":"z","size":0,"oid":"ee55","lfs":null}
  ])");
  const std::vector<RemoteFile> expected = {
      {"config.json", 12, "aa11", std::nullopt},
      {"sub/model.safetensors", 5000000000, "bb22", "CC33"},
      {"z", 0, "ee55", std::nullopt},
  };
  EXPECT_EQ(files, expected);
}

TEST(Listing, RefusesWhatCannotBeAFileInTheFolder) {
  // The path is pasted into the JSON as it stands, so escapes in it are read by the JSON parser:
  // four backslashes in the source are two in the JSON and one in the path.
  const auto entry = [](const std::string& path, int64_t size = 1) {
    return R"({"type":"file","path":")" + path + R"(","size":)" + std::to_string(size) + R"(,"oid":"aa"})";
  };
  // Descriptions are compared whole, the offending path included. The one with a NUL is put
  // together from pieces, because a string made from a plain literal would end at that byte. A
  // listing with both w.bin and w.bin.part is refused since the download of the first writes to
  // the name of the second.
  struct Case {
    std::string body;
    std::string description;
  } cases[] = {
      {"[]", "Couldn't read the model listing — repo listed no files"},
      {R"([{"type":"directory","path":"d","size":0,"oid":"aa"}])",
       "Couldn't read the model listing — repo listed no files"},
      {"[" + entry("") + "]", "Couldn't read the model listing — the listing names a file with an empty path"},
      {"[" + entry("/etc/passwd") + "]",
       "Couldn't read the model listing — the listing names a file outside the model folder: /etc/passwd"},
      {"[" + entry("a/../../b") + "]",
       "Couldn't read the model listing — the listing names a file outside the model folder: a/../../b"},
      {"[" + entry("./a") + "]",
       "Couldn't read the model listing — the listing names a file outside the model folder: ./a"},
      {"[" + entry("a/..") + "]",
       "Couldn't read the model listing — the listing names a file outside the model folder: a/.."},
      {"[" + entry("a\\\\b") + "]",
       "Couldn't read the model listing — the listing names a file with a backslash or NUL in its path: a\\b"},
      {"[" + entry("a\\u0000b") + "]",
       std::string("Couldn't read the model listing — the listing names a file with a backslash or NUL in its path: a") +
           '\0' + "b"},
      {"[" + entry("w.bin") + "," + entry("w.bin.part") + "]",
       "Couldn't read the model listing — the listing names both w.bin and w.bin.part"},
      {"[" + entry("w.bin", -1) + "]", "Couldn't read the model listing — the listing gives w.bin a negative size"},
  };
  for (const auto& c : cases) {
    auto files = ModelDownloader::parseListing(c.body);
    ASSERT_FALSE(files.ok()) << c.body;
    // The JSON is well formed in these rows, so the kind is badListing, not the decoding error of
    // a malformed entry.
    EXPECT_EQ(files.error().kind, Kind::badListing) << c.body;
    EXPECT_EQ(files.error().description(), c.description);
  }
  // Names that only look like the refused ones are fine.
  EXPECT_EQ(parsed("[" + entry("..a/b..") + "," + entry("a.part") + "]").size(), 2u);
}

TEST(Listing, AMalformedEntryFailsTheWholeListing) {
  // A missing field, a wrong type or a fraction is not skipped over. The second body is an object
  // where an array is needed, the directory without a size fails although directories are dropped,
  // and 18446744073709551615 is too large for a signed 64-bit size.
  for (const char* body : {
           "not json",
           R"({"type":"file"})",
           R"([{"type":"file","path":"a","size":1}])",
           R"([{"type":"file","path":"a","size":"1","oid":"aa"}])",
           R"([{"type":"file","path":"a","size":1.5,"oid":"aa"}])",
           R"([{"type":"file","path":"a","size":1,"oid":"aa","lfs":{"size":1}}])",
           R"([{"type":"file","path":"a","size":1,"oid":"aa"},{"type":"directory","path":"d","oid":"00"}])",
           R"([{"path":"a","size":1,"oid":"aa"}])",
           R"([{"type":"file","path":"a","size":18446744073709551615,"oid":"aa"}])",
       }) {
    auto files = ModelDownloader::parseListing(body);
    ASSERT_FALSE(files.ok()) << body;
    EXPECT_EQ(files.error().kind, Kind::decoding) << body;
  }
}

// Encoding works on bytes: é is two bytes in UTF-8 and becomes %C3%A9. A percent sign is encoded
// itself, as %25, so the server decodes the path back to the same name.
TEST(Listing, PathsArePercentEncodedExceptTheirSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/c.bin", "a/b/c.bin"},
      {"my model/x y.json", "my%20model/x%20y.json"},
      {"q?#%.txt", "q%3F%23%25.txt"},
      {"é", "%C3%A9"},
      {"a+b=c@d:e~f", "a+b=c@d:e~f"},
  };
  for (const auto& [path, encoded] : cases) EXPECT_EQ(ModelDownloader::encodePath(path), encoded);
}

class ListFiles : public ::testing::Test {
 protected:
  // Builds a downloader for each call, so a test can pass an address other than the fake hub's.
  DownloadResult<std::vector<RemoteFile>> list(const std::string& base) {
    ModelDownloader downloader({.hubBaseURL = base}, clock_);
    return downloader.listFiles(hub_.repo(), hub_.revision(), common::CancelFlag());
  }
  testkit::FakeClock clock_;
  testkit::FakeModelHub hub_{"Org/Model-7B", "0123abcd"};
};

TEST_F(ListFiles, AsksForTheRecursiveTreeOfTheRevision) {
  hub_.add({.path = "config.json", .content = "{}"});
  hub_.add({.path = "model.safetensors", .content = "weights", .lfs = true});
  auto files = list(hub_.baseURL());
  ASSERT_TRUE(files.ok()) << files.error().description();
  ASSERT_EQ(files->size(), 2u);
  // The checksum comes from the lfs part of the listing; no file is downloaded for it.
  EXPECT_EQ((*files)[1].sha256, testkit::FakeModelHub::sha256Hex("weights"));
  ASSERT_EQ(hub_.requests().size(), 1u);
  // The slash in the repository's name stays a slash in the request.
  EXPECT_EQ(hub_.requests()[0].target, "/api/models/Org/Model-7B/tree/0123abcd?recursive=true");
}

TEST_F(ListFiles, AnswersOtherThan200AndUnusableHubsAreRefused) {
  hub_.setListing(404, "{}");
  EXPECT_EQ(list(hub_.baseURL()).error().description(), "Couldn't read the model listing — server answered 404");
  // The spaces alone fill the limit and the two brackets go past it by 2 bytes. The body is still
  // valid JSON, so only its size can be the reason for the refusal.
  hub_.setListing(200, "[" + std::string(ModelDownloader::kMaxListingBytes, ' ') + "]");
  EXPECT_EQ(list(hub_.baseURL()).error().description(),
            "Couldn't read the model listing — the listing is larger than 16 MiB");
  // Plain http is accepted for the fake hub on this machine but not for a public host.
  EXPECT_EQ(list("http://example.com").error().description(),
            "Couldn't read the model listing — the model hub URL http://example.com must use https");
}

// The machine may be offline: a hub that cannot be reached is tried again until the request's
// time limit, then the failure is passed on.
TEST_F(ListFiles, AnUnreachableHubIsTriedAgainUntilTheTimeLimit) {
  // Nothing listens on this port, so the connection is refused at once and only the retries take
  // up time.
  const std::string base = "http://127.0.0.1:" + std::to_string(testkit::closed_port());
  ModelDownloader downloader({.hubBaseURL = base,
                              .resourceTimeout = std::chrono::seconds(10),
                              .connectRetryInterval = std::chrono::seconds(3)},
                             clock_);
  auto files = downloader.listFiles("a/b", "main", common::CancelFlag());
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().kind, Kind::network);
  // Three waits of 3 seconds reach 9; a fourth would pass the limit of 10. They are waits on the
  // fake clock.
  EXPECT_EQ(clock_.sleeps().size(), 3u);

  common::CancelFlag cancelled;
  // Set before the call, so the request ends as cancelled instead of going through the retries.
  cancelled.cancel();
  EXPECT_EQ(downloader.listFiles("a/b", "main", cancelled).error().kind, Kind::cancelled);
}

// A hub that goes silent mid-answer ends the request after the idle time.
TEST_F(ListFiles, ASilentHubTimesOut) {
  // Promises 100 bytes and sends one, so the answer has begun but cannot be complete.
  testkit::StallingServer silent("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[");
  ModelDownloader downloader({.hubBaseURL = silent.base_url(), .idleTimeout = std::chrono::milliseconds(300)}, clock_);
  auto files = downloader.listFiles("a/b", "main", common::CancelFlag());
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().kind, Kind::network);
  // Other failures share the network kind, so the text is what shows that the idle limit ended the
  // request.
  EXPECT_NE(files.error().detail.find("no data moved"), std::string::npos) << files.error().detail;
}

}  // namespace
}  // namespace halyard
