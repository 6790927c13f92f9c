/*
 * Exercises the models folder and its manifest against a test home directory. The fixture joins
 * that home, a guarded environment variable and the ModelsFolder under test, and most cases write
 * files below the home and then ask the folder what it sees. Table-driven cases rebuild their
 * files on each pass, so no row depends on what the one before left behind.
 */
#include "halyard/helpers/models/models_folder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/halyard/halyard_home.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;

// The values probe the encoding: 5000000000 does not fit in 32 bits, the time has a long fraction,
// the path has slashes, and just one of the two files carries a sha256. standsFor stays unset.
ModelManifest downloadedManifest() {
  return ModelManifest{"org__m",
                       "/data/models/org__m",
                       "downloaded",
                       "org/m",
                       "0123abcd",
                       {{"config.json", 12, "aa11", std::nullopt}, {"sub/w.safetensors", 5000000000, "bb22", "cc33"}},
                       787654321.123456789,
                       std::nullopt};
}

class ModelsFolderTest : public ::testing::Test {
 protected:
  // Declared first because folder_ is built from its paths, and members are initialised in
  // declaration order.
  testkit::HalyardHome home_;
  // Keeps a value from the surrounding environment out of the tests; with one set, directory()
  // would not point below home_.
  testkit::ScopedEnv noOverride_{"HOMESTEAD_MODELS_DIR", nullptr};
  ModelsFolder folder_{home_.paths()};
};

TEST_F(ModelsFolderTest, TheFolderFollowsTheEnvironmentAtEachCall) {
  EXPECT_EQ(folder_.directory(), home_.path() / ".local/share/vellmar/models");
  {
    testkit::ScopedEnv set("HOMESTEAD_MODELS_DIR", "~/weights");
    EXPECT_EQ(folder_.directory(), home_.path() / "weights");
    EXPECT_EQ(folder_.manifestFile(), home_.path() / "weights/manifest.json");
    EXPECT_EQ(folder_.stagingFolder("a__b"), home_.path() / "weights/a__b.partial");
  }
  {
    // Set but empty is not the same as unset: the result is an empty path, not the default folder.
    testkit::ScopedEnv set("HOMESTEAD_MODELS_DIR", "");
    EXPECT_EQ(folder_.directory(), fs::path());
  }
  EXPECT_EQ(folder_.homeModelFolder("a__b"), home_.path() / "models/a__b");
}

TEST_F(ModelsFolderTest, AManifestReadsBackAsWritten) {
  // A third of 1e9 has no finite decimal form, so equality after reading back shows that the
  // double survives the text exactly. The empty file list and missing revision cover the bare end
  // of the format.
  ModelManifest adopted{"org__m", "/home/u/models/org__m", "adopted", "org/m", std::nullopt, {}, 1e9 / 3, std::nullopt};
  ModelManifest standing = downloadedManifest();  // a served model in the catalogue model's place
  standing.standsFor = "mlx-community__gemma-4-E4B-it-qat-4bit";
  for (const auto& manifest : {downloadedManifest(), standing, adopted}) {
    folder_.writeManifest(manifest);
    EXPECT_EQ(folder_.readManifest(), manifest);
  }
  // The loop wrote adopted last, so this is its text: no revision key, a single line, and slashes
  // escaped in the path.
  const std::string text = testkit::read_file(folder_.manifestFile());
  EXPECT_EQ(text.find("revision"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find(R"("path":"\/home\/u\/models\/org__m")"), std::string::npos) << text;

  // Another model's manifest replaces it; the model folders are not touched.
  home_.write(".local/share/vellmar/models/org__m/config.json", "{}");
  auto other = downloadedManifest();
  other.id = "org__other";
  folder_.writeManifest(other);
  EXPECT_EQ(folder_.readManifest()->id, "org__other");
  EXPECT_TRUE(fs::exists(folder_.modelFolder("org__m") / "config.json"));
  // Removes the current manifest only, which is the one the call without an id reads.
  folder_.removeManifest();
  EXPECT_EQ(folder_.readManifest(), std::nullopt);
  folder_.removeManifest();  // nothing to remove: no harm
}

TEST_F(ModelsFolderTest, UnreadableManifestsAreNoManifest) {
  const std::string good = downloadedManifest().encode();
  // If the unmodified text did not decode, every rejection below would pass for the wrong reason.
  ASSERT_TRUE(ModelManifest::decode(good).has_value());
  auto without = [&](const std::string& key) {
    auto json = nlohmann::json::parse(good);
    json.erase(key);
    return json.dump();
  };
  auto with = [&](const std::string& key, nlohmann::json value) {
    auto json = nlohmann::json::parse(good);
    json[key] = std::move(value);
    return json.dump();
  };
  // Each edited row differs from the good text in one key, so a failure points at one rule. The
  // two file rows lack a gitOID and give the size as a string.
  for (const std::string& text : {
           std::string("not json"),
           std::string("[]"),
           without("files"),
           without("id"),
           without("verifiedAt"),
           with("verifiedAt", "787654321"),
           with("revision", 5),
           with("files", nlohmann::json::array({{{"path", "a"}, {"size", 1}}})),
           with("files", nlohmann::json::array({{{"path", "a"}, {"size", "1"}, {"gitOID", "aa"}}})),
       }) {
    EXPECT_EQ(ModelManifest::decode(text), std::nullopt) << text;
  }
  // Unknown keys are ignored; a null optional is absent.
  auto extra = ModelManifest::decode(with("extra", 1));
  // Stops the test here on failure, before the optional is dereferenced below.
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(*extra, downloadedManifest());
  EXPECT_EQ(ModelManifest::decode(with("revision", nullptr))->revision, std::nullopt);

  // JSON cut off midway in the file on disk gives the same answer as having no file.
  home_.write(".local/share/vellmar/models/manifest.json", "{\"id\":");
  EXPECT_EQ(folder_.readManifest(), std::nullopt);
}

// The two checks differ on config.json: a lone a.safetensors counts as downloaded, but
// weightsPresent also wants the config. The suffix is matched by case, so a.SAFETENSORS satisfies
// neither.
TEST_F(ModelsFolderTest, WeightsPresentAndIsDownloaded) {
  struct Case {
    std::vector<std::string> names;
    bool weightsPresent, isDownloaded;
  } cases[] = {
      {{"config.json", "a.safetensors", "b.safetensors"}, true, true},
      {{"a.safetensors"}, false, true},
      {{"config.json", "a.SAFETENSORS"}, false, false},
      {{"config.json"}, false, false},
      {{"config.json", "sub/a.safetensors"}, false, false},  // only names directly inside count
      {{}, false, false},
  };
  ModelCatalogEntry entry;
  entry.id = "org__m";
  int n = 0;
  for (const auto& c : cases) {
    const std::string where = ".local/share/vellmar/models/org__m";
    // Both places are cleared because the previous pass ended with its folder moved under models,
    // where isDownloaded would still find it.
    fs::remove_all(home_.path() / where);
    fs::remove_all(home_.path() / "models");
    fs::create_directories(home_.path() / where);
    for (const auto& name : c.names) home_.write(where + "/" + name, "x");
    EXPECT_EQ(ModelsFolder::weightsPresent(home_.path() / where), c.weightsPresent) << n;
    EXPECT_EQ(folder_.isDownloaded(entry), c.isDownloaded) << n;
    // The home models folder is the second place looked at.
    fs::create_directories(home_.path() / "models");
    // Moving the folder empties the first place, so a true result now can only come from the home
    // models folder.
    fs::rename(home_.path() / where, home_.path() / "models/org__m");
    EXPECT_EQ(folder_.isDownloaded(entry), c.isDownloaded) << n;
    ++n;
  }
  EXPECT_FALSE(ModelsFolder::weightsPresent(home_.path() / "nowhere"));
}

TEST_F(ModelsFolderTest, FilesMatchTheManifestBySizeAlone) {
  const fs::path model = home_.path() / "m";
  const std::vector<RemoteFile> files = {{"config.json", 2, "x", std::nullopt}, {"sub/w.bin", 5, "y", "z"}};
  struct Case {
    std::string name;
    std::string config, weights;
    bool matches;
  } cases[] = {
      {"as listed", "{}", "12345", true},
      {"truncated", "{}", "1234", false},
      {"other bytes of the same size", "[]", "abcde", true},
      {"missing", "{}", "", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(model);
    home_.write("m/config.json", c.config);
    // Empty weights mean that the file is not created at all, which makes the last row a missing
    // file rather than one of zero bytes.
    if (!c.weights.empty()) home_.write("m/sub/w.bin", c.weights);
    EXPECT_EQ(ModelsFolder::filesMatchManifest(files, model), c.matches) << c.name;
  }
  // With nothing listed there is nothing to compare, so even a folder that does not exist matches.
  EXPECT_TRUE(ModelsFolder::filesMatchManifest({}, home_.path() / "nowhere"));
}

TEST_F(ModelsFolderTest, FreeSpaceIsThatOfTheVolume) {
  // The models folder does not exist yet; its volume still answers.
  auto free = folder_.availableDiskSpace();
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0);
}

TEST(ModelManifestTime, CountsFromTheStartOf2001) {
  EXPECT_EQ(ModelManifest::referenceSeconds(std::chrono::system_clock::from_time_t(978307200)), 0.0);
  // One day after the reference is 24 * 3600 = 86400 seconds.
  EXPECT_EQ(ModelManifest::referenceSeconds(std::chrono::system_clock::from_time_t(978307200 + 86400)), 86400.0);
}

}  // namespace
}  // namespace halyard
