/*
 * Runs ensure_model_file and check_model_file against a fake HTTP server and a temporary folder.
 * Each test publishes some bytes with a checksum, asks for the model, then compares the returned
 * path or error, the folder's contents and the number of requests. The file check is also tested
 * alone on model files cut or extended at chosen places. Request counts are meaningful because
 * each Hub has its own server and folder.
 */
#include "quarry/transcribe/model_files.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/sha256.h"
#include "fixtures.h"
#include "testkit/result_checks.h"

namespace quarry::transcribe {
namespace {

namespace fs = std::filesystem;

// Sorted because a directory iterator promises no order. A missing folder throws, so an empty
// result also proves that the folder exists.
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

  // The result points at this Hub's progress stream, so the Hub must outlive it.
  FetchOptions options() {
    FetchOptions o;
    // The added slash is deliberate: the expected messages join base_url() and the file name with
    // a single one, so a doubled slash fails them.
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
  // The whole listing is compared, so a temporary file left beside the model fails the test too.
  EXPECT_EQ(names_in(hub.models / "whisper"), std::vector<std::string>{"ggml-tiny.bin"});
  EXPECT_EQ(hub.progress.str(), "  ggml-tiny.bin  575 KB\n");

  ASSERT_TRUE(ensure_model_file(hub.models.path(), "tiny", hub.options()).ok());
  EXPECT_EQ(hub.server.requests().size(), 1u);  // the second call found the file
}

// One ggml tensor record: its header, its name and `elements` f32 values of zero.
std::string tensor_record(const std::string& name, int32_t elements) {
  // The sizes come before the name because neither name nor data has a terminator. A record takes
  // 16 bytes of integers, the name and 4 bytes per element: "t0" with 3 elements takes 16 + 2 + 12
  // = 30.
  std::string out;
  auto put = [&](int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  // The number of dimensions; with 1, a single size follows the type.
  put(1);
  put(static_cast<int32_t>(name.size()));
  put(0);  // f32
  put(elements);
  out += name;
  out.append(static_cast<size_t>(elements) * 4, '\0');
  return out;
}

// The test model (tiny's header: four layers each way) with the 167 tensors those layers need.
std::string whole_model() {
  std::string bytes = testkit::read_file(fixtures::kTestModel);
  // The names and sizes are made up, yet this file must pass: the check goes by the count and
  // completeness of the records, not by what they are called.
  for (int i = 0; i < 167; ++i) bytes += tensor_record("t" + std::to_string(i), 3);
  return bytes;
}

TEST(ModelFiles, OnlyAWholeModelFilePassesTheCheck) {
  const std::string weightless = testkit::read_file(fixtures::kTestModel);
  const std::string whole = whole_model();
  const size_t first_tensor = weightless.size();
  // Holds for records with a two-character name. The cases below use it only to find the end of
  // the first one, 30 bytes after the header and vocabulary.
  const size_t record = tensor_record("t0", 3).size();
  // No tensors at all passes, as the test model has none, but one of 167 does not. The cut in
  // tensor 2 falls 7 bytes into its 16 bytes of integers; the "one tensor" file ends exactly
  // between records, so only the count gives it away.
  struct Case {
    std::string name;
    std::string bytes;
    std::string verdict;  // empty: passes
  } cases[] = {
      {"whole", whole, ""},
      {"weightless test model", weightless, ""},
      {"temporary text", "tmp", "it is not a whisper.cpp model (no ggml header)"},
      {"random bytes", std::string(4096, '\x5a'), "it is not a whisper.cpp model (no ggml header)"},
      {"header only", weightless.substr(0, 30), "it ends inside its header"},
      {"cut in the vocabulary", weightless.substr(0, weightless.size() - 10), "it ends inside its vocabulary"},
      {"cut in tensor 2", whole.substr(0, first_tensor + record + 7), "it ends inside tensor 2 of 167"},
      {"one tensor", whole.substr(0, first_tensor + record), "it holds 1 tensors where the model needs 167"},
      {"one tensor too many", whole + tensor_record("extra", 1), "it holds 168 tensors where the model needs 167"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    auto checked = check_model_file(dir.write("ggml-tiny.bin", c.bytes));
    if (c.verdict.empty()) {
      EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error().display();
    } else {
      // Stops the test here, since error() on the next line needs a failed result.
      ASSERT_FALSE(checked.ok()) << c.name;
      EXPECT_EQ(checked.error().display(), c.verdict) << c.name;
    }
  }
}

// A damaged file under the model's name is replaced by a fresh download; a download that is
// not a whole model does not take the name.
TEST(ModelFiles, ADamagedFileIsFetchedAgainAndABadDownloadRefused) {
  Hub hub;
  fixtures::publish_model(hub.server, "tiny", hub.bytes, common::sha256_hex(hub.bytes));
  const fs::path file = hub.models / "whisper" / "ggml-tiny.bin";
  // One file without a header and one cut at half its length. The second round overwrites the good
  // file that the first one fetched.
  for (std::string damaged : {std::string("tmp"), hub.bytes.substr(0, hub.bytes.size() / 2)}) {
    hub.models.write("whisper/ggml-tiny.bin", damaged);
    auto path = ensure_model_file(hub.models.path(), "tiny", hub.options());
    ASSERT_TRUE(path.ok()) << path.error().display();
    EXPECT_EQ(testkit::read_file(file), hub.bytes);
    // The damaged file is kept under a second name. In the second round that name is already taken
    // by "tmp", and the newer file must replace it.
    EXPECT_EQ(testkit::read_file(file.string() + ".damaged"), damaged);
  }
  // One request per damaged file: neither was accepted as it stood, and neither took a second try.
  EXPECT_EQ(hub.server.requests().size(), 2u);

  Hub bad;
  // The published checksum matches these bytes, so a checksum comparison alone would accept them;
  // only the look at the contents can refuse them.
  fixtures::publish_model(bad.server, "tiny", "tmp", common::sha256_hex(std::string("tmp")));
  ASSERT_ERROR_AND_MOVE(error, ensure_model_file(bad.models.path(), "tiny", bad.options()));
  EXPECT_EQ(error.display(), "the whisper model tiny downloaded from " + bad.server.base_url() +
                                 "/ggml-tiny.bin is not a whole whisper.cpp model; to put it in place by hand, save "
                                 "ggml-tiny.bin (from " + bad.server.base_url() + ") as " +
                                 (bad.models / "whisper" / "ggml-tiny.bin").string() +
                                 ": it is not a whisper.cpp model (no ggml header)");
  EXPECT_TRUE(names_in(bad.models / "whisper").empty());
}

TEST(ModelFiles, AFailedDownloadNeverLeavesAFileUnderTheModelName) {
  // As long as a SHA-256 in hex, but not the one of the bytes served.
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
    // The pinned case does publish the file, with its true checksum, so the wrong size of 123
    // bytes is the one thing that can fail.
    if (c.pinned) fixtures::publish_model(hub.server, "base.en", hub.bytes, common::sha256_hex(hub.bytes));
    auto options = hub.options();
    options.expected = c.pinned;
    ASSERT_ERROR_AND_MOVE(error, ensure_model_file(hub.models.path(), "base.en", options));
    // message() is the outermost text alone. The cause may sit at any depth of the chain, so it is
    // searched for in display() below.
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
  // The name becomes part of both a URL and a file name, so separators, an empty name, a leading
  // dot and a space are all refused.
  for (std::string name : {"../../etc/x", "a/b", "", ".hidden", "large v3"}) {
    ASSERT_ERROR_AND_MOVE(error, ensure_model_file(hub.models.path(), name, hub.options()));
    EXPECT_NE(error.display().find("is not a plain name"), std::string::npos) << name;
  }
  // The server counts every request it gets, so an empty list shows that the refusal came first.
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
    // FetchOptions takes its defaults from the environment when it is built, so the variable has
    // to be set first. The slash that ends this value must not be doubled in the result.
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
  // The server is up and would have recorded a request, so the refusal came from the setting and
  // not from a failed connection.
  EXPECT_TRUE(hub.server.requests().empty());
}

}  // namespace
}  // namespace quarry::transcribe
