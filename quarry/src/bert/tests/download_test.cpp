/*
 * Drives load_embedded_model against a local HTTP server that plays the model hub, and checks the
 * files on disk, the number of requests and the text of progress and errors. The fixture writes
 * one tiny model folder for the whole suite; its tests serve that folder through a FakeHub and
 * download into fresh temporary directories. The request counter is what shows whether a load used
 * the network or the files already there.
 */
#include "quarry/bert/download.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "testkit/bert_folder.h"
#include "quarry/bert/model_cache.h"
#include "quarry/download/download.h"
#include "testkit/temp_dir.h"

namespace quarry::bert {
namespace {

// How the fake hub serves the weights file.
enum class WeightsMode { Normal, Interrupted, WrongDigest, WrongSize, MissingTokenizer, RedirectToHttp };

// A local stand-in for the model hub: small files directly, the weights through a redirect
// that carries the published size and SHA-256, as the real hub does.
class FakeHub {
 public:
  // All routes are registered before the listening thread starts, so no request can arrive while
  // the handlers are still being set up. The handlers capture this, which ties them to the life of
  // the hub.
  FakeHub(const std::filesystem::path& source, WeightsMode mode) {
    std::string repo = "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/";
    for (const char* file : {"config.json", "tokenizer.json"}) {
      // The init capture reads the file once, at registration, and later requests are answered
      // from memory. Capturing the pointer file is fine because it points at a string literal.
      server_.Get(repo + file, [this, mode, content = testkit::read_file(source / file), file](const auto&, auto& res) {
        ++requests;
        if (mode == WeightsMode::MissingTokenizer && std::string(file) == "tokenizer.json") {
          res.status = 404;
          return;
        }
        res.set_content(content, "application/json");
      });
    }
    weights_ = testkit::read_file(source / "model.safetensors");
    std::string sha = download::file_sha256(source / "model.safetensors").value();
    server_.Get(repo + "model.safetensors", [this, mode, sha](const auto&, auto& res) {
      ++requests;
      // Sixty-four letters have the length of a hex SHA-256, so the header stays well formed and
      // only the comparison with the received bytes can fail.
      std::string published = mode == WeightsMode::WrongDigest ? std::string(64, 'a') : sha;
      // The published size is one byte too large, while /lfs/weights still sends weights_.size()
      // bytes.
      size_t size = weights_.size() + (mode == WeightsMode::WrongSize ? 1 : 0);
      res.set_header("X-Linked-Etag", "\"" + published + "\"");
      res.set_header("X-Linked-Size", std::to_string(size));
      // The .invalid domain is reserved and never resolves, so even a client that followed this
      // redirect would reach no real host.
      res.set_redirect(mode == WeightsMode::RedirectToHttp ? "http://example.invalid/lfs/weights" : "/lfs/weights");
    });
    server_.Get("/lfs/weights", [this, mode](const auto&, auto& res) {
      ++requests;
      res.set_content_provider(weights_.size(), "application/octet-stream",
                               [this, mode](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // The full length has already been announced when this returns
                                 // false, so the client sees a connection that ends early. Chunks
                                 // are at most 65536 bytes, so the check runs again between them
                                 // and stops the transfer once half the weights have been sent.
                                 if (mode == WeightsMode::Interrupted && offset >= weights_.size() / 2) return false;
                                 sink.write(weights_.data() + offset, std::min<size_t>(length, 65536));
                                 return true;
                               });
    });
    // The port is bound here and not on the thread, so url() is correct as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeHub() {
    // stop() makes listen_after_bind return; without it the join would wait forever. The join must
    // come before the members the handlers use are destroyed.
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Raised by server threads and read by the test thread, hence atomic. Every handler counts, so a
  // redirected download adds two and a 404 adds one.
  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  std::string weights_;
  int port_ = 0;
  std::thread thread_;
};

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new testkit::TempDir("bert-hub");
    // The width is left at its default, which the check for 384 values relies on. The shape also
    // decides the size of the weights file, and with it the 7.8 MB expected in the progress text.
    testkit::bert::write_model_folder(source_->path(), testkit::bert::TinyBert{.layers = 1, .max_positions = 16});
  }
  static void TearDownTestSuite() { delete source_; }

  static LoadOptions options(const FakeHub& hub, std::ostream& progress) {
    LoadOptions options;
    // The extra slash is deliberate: the failure test expects the reported URL to have a single
    // slash between host and repository.
    options.download.hub_base_url = hub.url() + "/";
    // Only the address is stored, so the caller's stream has to outlive the load.
    options.download.progress = &progress;
    options.download.redraw = false;
    options.encoder.threads = 2;
    return options;
  }

  // Looks at the top level of the folder only. The iterator throws when the folder does not exist,
  // so callers need it to be there even after a failed download.
  static std::vector<std::string> leftovers(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().filename().string().ends_with(".partial")) names.push_back(entry.path().filename());
    return names;
  }

  static testkit::TempDir* source_;
};

testkit::TempDir* DownloadTest::source_ = nullptr;

TEST_F(DownloadTest, FetchesTheModelOnceAndLoadsIt) {
  FakeHub hub(source_->path(), WeightsMode::Normal);
  testkit::TempDir models;
  std::ostringstream progress;
  auto encoder = load_embedded_model(models.path(), "all-MiniLM-L6-v2", options(hub, progress));
  ASSERT_TRUE(encoder.ok()) << encoder.error().display();
  EXPECT_EQ(encoder->encode({"hello world"}, false)[0].size(), 384u);

  auto folder = models / "all-MiniLM-L6-v2";
  for (auto file : kModelFiles)
    EXPECT_EQ(testkit::read_file(folder / file), testkit::read_file(source_->path() / file)) << file;
  EXPECT_TRUE(leftovers(folder).empty());
  // One request each for config.json and tokenizer.json, and two for the weights: the redirect and
  // its target.
  EXPECT_EQ(hub.requests.load(), 4);
  EXPECT_NE(progress.str().find("downloading the embedding model all-MiniLM-L6-v2 from "
                                "sentence-transformers/all-MiniLM-L6-v2 (one time)\n"),
            std::string::npos)
      << progress.str();
  EXPECT_NE(progress.str().find("  model.safetensors  "), std::string::npos) << progress.str();

  std::ostringstream again;
  auto reopened = load_embedded_model(models.path(), "all-MiniLM-L6-v2", options(hub, again));
  ASSERT_TRUE(reopened.ok());
  // An unchanged count and empty progress output show that the second load was served from the
  // folder alone.
  EXPECT_EQ(hub.requests.load(), 4);
  EXPECT_EQ(again.str(), "");

  // Only what is missing is fetched again (the redirect and the weights).
  std::filesystem::remove(folder / "model.safetensors");
  std::ostringstream redrawn;
  auto redraw_options = options(hub, redrawn);
  redraw_options.download.redraw = true;
  ASSERT_TRUE(load_embedded_model(models.path(), "all-MiniLM-L6-v2", redraw_options).ok());
  EXPECT_EQ(hub.requests.load(), 6);
  EXPECT_EQ(redrawn.str().find("config.json"), std::string::npos);
  // The carriage return moves back to the start of the line, which is how redraw mode overwrites
  // its own progress.
  EXPECT_NE(redrawn.str().find("\r  model.safetensors  7.8 MB of 7.8 MB  100%"), std::string::npos) << redrawn.str();
}

TEST_F(DownloadTest, AFailedDownloadLeavesNoPartialFileAndSaysWhy) {
  // Each case pairs a hub fault with the file that must be blamed and a fragment of the innermost
  // reason.
  struct Case {
    WeightsMode mode;
    std::string failing_file;
    std::string cause;
  } cases[] = {
      {WeightsMode::Interrupted, "model.safetensors", "the transfer was interrupted after "},
      {WeightsMode::WrongDigest, "model.safetensors", "but the model hub published " + std::string(64, 'a')},
      {WeightsMode::WrongSize, "model.safetensors", "but the model hub published a size of"},
      {WeightsMode::MissingTokenizer, "tokenizer.json", "the server answered with HTTP status 404"},
      {WeightsMode::RedirectToHttp, "model.safetensors",
       "refusing to fetch http://example.invalid/lfs/weights: only https is allowed"},
  };
  for (const auto& c : cases) {
    // A new hub and a new folder for each case keep files fetched in one case from counting as
    // present in the next.
    FakeHub hub(source_->path(), c.mode);
    testkit::TempDir models;
    std::ostringstream progress;
    auto encoder = load_embedded_model(models.path(), "all-MiniLM-L6-v2", options(hub, progress));
    ASSERT_FALSE(encoder.ok()) << c.cause;
    const auto& chain = encoder.error().chain();
    // Stops here if the chain is short, since the next lines index into it.
    ASSERT_GE(chain.size(), 3u) << encoder.error().display();
    EXPECT_EQ(chain[0], "could not load the embedded model (first run downloads it)");
    EXPECT_EQ(chain[1], "could not download " + hub.url() + "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/" +
                            c.failing_file);
    EXPECT_NE(encoder.error().display().find(c.cause), std::string::npos) << encoder.error().display();
    auto folder = models / "all-MiniLM-L6-v2";
    // A file under its final name is taken as downloaded by the next load, so a failed one must
    // not appear there.
    EXPECT_FALSE(std::filesystem::exists(folder / c.failing_file)) << c.cause;
    EXPECT_TRUE(leftovers(folder).empty()) << c.cause;
  }
}

// A machine that names its hub (a mirror) in HF_ENDPOINT is served from there without any
// setting of quarry's own; HF_HUB_OFFLINE keeps every request off the network.
TEST_F(DownloadTest, FollowsTheHubVariablesOfTheEnvironment) {
  FakeHub hub(source_->path(), WeightsMode::Normal);
  testkit::TempDir models;
  std::ostringstream progress;
  {
    // The endpoint points at a running hub, so the zero requests below show that the offline
    // variable wins over it.
    testkit::ScopedEnv endpoint("HF_ENDPOINT", (hub.url() + "/").c_str());
    testkit::ScopedEnv offline("HF_HUB_OFFLINE", "1");
    // hub_base_url is left alone here and in the second half, so the address can only come from
    // the environment.
    LoadOptions options;
    options.download.progress = &progress;
    auto refused = load_embedded_model(models.path(), "all-MiniLM-L6-v2", options);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(),
              "could not load the embedded model (first run downloads it): the model hub is not used while "
              "HF_HUB_OFFLINE is set; put config.json, tokenizer.json, model.safetensors of "
              "sentence-transformers/all-MiniLM-L6-v2 in " +
                  (models / "all-MiniLM-L6-v2").string());
    EXPECT_EQ(hub.requests.load(), 0);
  }
  testkit::ScopedEnv endpoint("HF_ENDPOINT", (hub.url() + "/").c_str());
  // The download below must not see this variable, even if the machine running the tests has it
  // set.
  testkit::ScopedEnv offline("HF_HUB_OFFLINE", nullptr);
  LoadOptions options;
  options.download.progress = &progress;
  options.download.redraw = false;
  options.encoder.threads = 2;
  auto encoder = load_embedded_model(models.path(), "all-MiniLM-L6-v2", options);
  ASSERT_TRUE(encoder.ok()) << encoder.error().display();
  EXPECT_EQ(hub.requests.load(), 4);

  // Once the folder is complete the model opens offline too.
  testkit::ScopedEnv offline_again("HF_HUB_OFFLINE", "1");
  LoadOptions offline_options;
  offline_options.encoder.threads = 2;
  EXPECT_TRUE(load_embedded_model(models.path(), "all-MiniLM-L6-v2", offline_options).ok());
  // Still the four requests of the first download.
  EXPECT_EQ(hub.requests.load(), 4);
}

TEST(Download, RefusesAHubThatIsNotHttps) {
  testkit::TempDir models;
  std::ostringstream progress;
  LoadOptions options;
  options.download.hub_base_url = "http://example.invalid";
  options.download.progress = &progress;
  auto encoder = load_embedded_model(models.path(), "bge-small-en-v1.5", options);
  ASSERT_FALSE(encoder.ok());
  EXPECT_EQ(encoder.error().display(), "could not load the embedded model (first run downloads it): the model hub URL "
                                       "http://example.invalid must use https");

  // The hub URL is still the refused one, yet the error is about the name, so the model name has
  // to be checked first.
  auto unknown = load_embedded_model(models.path(), "bge-base-en", options);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display(),
            "unsupported embedded model \"bge-base-en\" (supported: bge-small-en-v1.5, all-MiniLM-L6-v2)");
}

}  // namespace
}  // namespace quarry::bert
