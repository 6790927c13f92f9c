/*
 * Checks how the settings and the app config are read from and written to JSON files in a
 * throwaway home folder. Settings and config both fall back to defaults as a whole when a required
 * key is missing or has the wrong type; the config's default model depends on the machine's memory
 * and the preferred model in the settings. Service tokens are kept apart in a secret store, and
 * loading an older file moves its token there. The remaining tests cover failed writes, path
 * resolution and the list of services.
 */
#include "halyard/base/settings/app_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "halyard/base/catalog/model_catalog.h"
#include "testkit/halyard/fake_secret_store.h"
#include "testkit/halyard/halyard_home.h"
#include "testkit/halyard/log_capture.h"

namespace halyard {
namespace {

constexpr int64_t GiB = ModelCatalog::GiB;
// With no preference saved, the tests expect this model at 32 GiB and the quick one at 24 GiB.
const std::string kThorough = "mlx-community__gemma-4-26B-A4B-it-qat-4bit";
const std::string kQuick = "mlx-community__gemma-4-E4B-it-qat-4bit";

// Only the memory varies between machines, so a different default model can come from nothing
// else.
FixedHardwareProbe machineWith(int64_t memory) {
  return FixedHardwareProbe({MachineFacts::System::linux, MachineFacts::Processor::x86_64, false, memory});
}

// One bad required key discards the whole record instead of mixing file values with defaults.
// promptCacheDiskGB is the lenient exception: a negative number or text there falls back to its
// own default and the rest is kept.
TEST(AppSettingsTest, DecodesAllOrNothing) {
  const AppSettings defaults;
  struct Case {
    const char* name;
    const char* json;
    std::optional<AppSettings> expected;  // nothing: the file is set aside
  };
  // The expected records are filled by position, in the order the keys have in the "complete"
  // case, with the prompt cache size last. 90.0 passes as the whole number 90, while 1.5 rejects
  // the file.
  const Case cases[] = {
      {"complete", R"({"icloudEnabled":false,"imessageEnabled":true,"attachmentsEnabled":true,"attachmentLookbackDays":30,"webSearchEnabled":false,"preferredModelID":"x"})",
       AppSettings{false, true, true, 30, false, "x"}},
      {"unknown keys are ignored", R"({"webSearchEnabled":true,"zzz":[1],"icloudEnabled":true,"imessageEnabled":false,"attachmentsEnabled":false,"attachmentLookbackDays":7})",
       AppSettings{true, false, false, 7, true, std::nullopt}},
      {"null preferred model", R"({"icloudEnabled":true,"imessageEnabled":true,"attachmentsEnabled":false,"attachmentLookbackDays":365,"webSearchEnabled":true,"preferredModelID":null})",
       defaults},
      {"a whole number written with a fraction", R"({"icloudEnabled":true,"imessageEnabled":true,"attachmentsEnabled":false,"attachmentLookbackDays":90.0,"webSearchEnabled":true})",
       AppSettings{true, true, false, 90, true, std::nullopt}},
      {"missing webSearchEnabled", R"({"icloudEnabled":true,"imessageEnabled":true,"attachmentsEnabled":true,"attachmentLookbackDays":365})",
       std::nullopt},
      {"lookback as text", R"({"icloudEnabled":true,"imessageEnabled":true,"attachmentsEnabled":false,"attachmentLookbackDays":"365","webSearchEnabled":true})",
       std::nullopt},
      {"lookback with a fraction", R"({"icloudEnabled":true,"imessageEnabled":true,"attachmentsEnabled":false,"attachmentLookbackDays":1.5,"webSearchEnabled":true})",
       std::nullopt},
      {"preferred model of the wrong type", R"({"icloudEnabled":true,"imessageEnabled":true,"attachmentsEnabled":false,"attachmentLookbackDays":1,"webSearchEnabled":true,"preferredModelID":5})",
       std::nullopt},
      {"prompt cache disk", R"({"icloudEnabled":true,"imessageEnabled":true,"attachmentsEnabled":false,"attachmentLookbackDays":365,"webSearchEnabled":true,"promptCacheDiskGB":0})",
       AppSettings{true, true, false, 365, true, std::nullopt, 0}},
      {"a negative prompt cache disk is the default", R"({"icloudEnabled":true,"imessageEnabled":true,"attachmentsEnabled":false,"attachmentLookbackDays":365,"webSearchEnabled":true,"promptCacheDiskGB":-3})",
       defaults},
      {"a prompt cache disk as text is the default", R"({"icloudEnabled":true,"imessageEnabled":true,"attachmentsEnabled":false,"attachmentLookbackDays":365,"webSearchEnabled":true,"promptCacheDiskGB":"9"})",
       defaults},
      {"not an object", "[true]", std::nullopt},
      {"not JSON", "{\"icloudEnabled\":", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppSettings::decode(c.json), c.expected) << c.name;
    testkit::HalyardHome home;
    home.write(".local/share/vellmar/settings.json", c.json);
    // Where decode gives nothing, load must still return a usable record, hence the defaults. A
    // fresh home for each case keeps one file from affecting the next.
    EXPECT_EQ(AppSettings::load(home.paths()), c.expected.value_or(defaults)) << c.name;
  }
}

TEST(AppSettingsTest, SavesCompactlyAndLoadsTheSameRecord) {
  testkit::HalyardHome home;
  // With no file in the home yet, load gives the defaults.
  EXPECT_EQ(AppSettings::load(home.paths()), AppSettings{});
  AppSettings settings;
  settings.attachmentsEnabled = true;
  // A negative lookback is written and read back unchanged; neither save nor load clamps it.
  settings.attachmentLookbackDays = -1;
  settings.save(home.paths());
  // The two optional fields are unset here and leave no key behind, not even a null.
  EXPECT_EQ(testkit::read_file(home.paths().settingsFile()),
            R"({"icloudEnabled":true,"imessageEnabled":true,"attachmentsEnabled":true,"attachmentLookbackDays":-1,"webSearchEnabled":true})");
  EXPECT_EQ(AppSettings::load(home.paths()), settings);
  // The quotes inside the name have to be escaped in the file for the second round trip to give
  // the same record.
  settings.preferredModelID = "Quick \"one\"";
  settings.promptCacheDiskGB = 9;
  settings.save(home.paths());
  EXPECT_EQ(AppSettings::load(home.paths()), settings);
}

TEST(AppConfigTest, DefaultsFollowTheCatalogueForThisMachine) {
  testkit::HalyardHome home;
  testkit::FakeSecretStore secrets;
  EXPECT_EQ(AppConfig::load(home.paths(), secrets, machineWith(32 * GiB)),
            (AppConfig{"http://127.0.0.1:7659/v1", kThorough, std::nullopt, std::nullopt, std::nullopt}));
  // At 8 GiB no model is chosen, and the load reports that as an empty name rather than failing.
  EXPECT_EQ(AppConfig::load(home.paths(), secrets, machineWith(8 * GiB)).model, "");

  // The preference reaches AppConfig::load through the saved settings file, not through an
  // argument. It decides the model even at 64 GiB, where memory would allow more than the quick
  // one needs.
  AppSettings preferring;
  preferring.preferredModelID = kQuick;
  preferring.save(home.paths());
  EXPECT_EQ(AppConfig::load(home.paths(), secrets, machineWith(64 * GiB)).model, kQuick);
}

// A fault in an optional part costs the required values too: a service without a url throws away
// the valid "m" and its endpoint. An explicit null, by contrast, reads the same as a key that is
// left out.
TEST(AppConfigTest, DecodesRequiredKeysOrFallsBackToTheDefaults) {
  // Matches the 24 GiB machine used in the loop, whose default is the quick model.
  const auto fallback = AppConfig{"http://127.0.0.1:7659/v1", kQuick, std::nullopt, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    const char* json;
    AppConfig expected;
  };
  const Case cases[] = {
      {"full", R"({"inferenceURL":"http://h/v1","model":"m","icloud":{"url":"http://q/mcp"},"imessage":{"url":"http://c/mcp"},"documentRoot":"~/Docs","extra":1})",
       {"http://h/v1", "m", AppConfig::Service{"http://q/mcp", std::nullopt}, AppConfig::Service{"http://c/mcp", std::nullopt}, "~/Docs"}},
      {"null optionals", R"({"model":"m","inferenceURL":"http://h/v1","icloud":null,"imessage":{"url":"u","token":null},"documentRoot":null})",
       {"http://h/v1", "m", std::nullopt, AppConfig::Service{"u", std::nullopt}, std::nullopt}},
      {"service without url", R"({"inferenceURL":"http://h/v1","model":"m","icloud":{"token":"t"}})", fallback},
      {"missing model", R"({"inferenceURL":"http://h/v1"})", fallback},
      {"document root of the wrong type", R"({"inferenceURL":"http://h/v1","model":"m","documentRoot":7})", fallback},
      {"not JSON", "inferenceURL = 1", fallback},
  };
  for (const auto& c : cases) {
    testkit::HalyardHome home;
    testkit::FakeSecretStore secrets;
    home.write(".local/share/vellmar/config.json", c.json);
    EXPECT_EQ(AppConfig::load(home.paths(), secrets, machineWith(24 * GiB)), c.expected) << c.name;
  }
}

// The file keeps only the service urls. Loading puts each token back from the store, so the caller
// still gets the full record.
TEST(AppConfigTest, TokensLiveInTheSecretStoreNeverInTheFile) {
  testkit::HalyardHome home;
  testkit::FakeSecretStore secrets;
  const auto machine = machineWith(24 * GiB);
  const AppConfig config{"http://127.0.0.1:7659/v1", "m", AppConfig::Service{"http://127.0.0.1:7700/mcp", "q-token"},
                         AppConfig::Service{"http://127.0.0.1:7701/mcp", std::nullopt}, "~/Documents"};
  ASSERT_TRUE(config.save(home.paths(), secrets));

  const std::string bytes = testkit::read_file(home.paths().configFile());
  EXPECT_EQ(bytes,
            R"({"inferenceURL":"http://127.0.0.1:7659/v1","model":"m","icloud":{"url":"http://127.0.0.1:7700/mcp"},"imessage":{"url":"http://127.0.0.1:7701/mcp"},"documentRoot":"~/Documents"})");
  EXPECT_EQ(bytes.find("q-token"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(home.paths().configFile().c_str(), &st), 0);
  // The mask keeps the permission bits alone: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key joins the service name with its url, so the lookup must use the same url that was
  // saved.
  EXPECT_EQ(secrets.read(AppConfig::tokenKey("icloud", "http://127.0.0.1:7700/mcp")), "q-token");
  EXPECT_EQ(AppConfig::load(home.paths(), secrets, machine), config);

  AppConfig without = config;
  // Saving without a token must also remove the stored one, or the next load would bring it back.
  without.icloud->token.reset();
  ASSERT_TRUE(without.save(home.paths(), secrets));
  EXPECT_EQ(secrets.read(AppConfig::tokenKey("icloud", "http://127.0.0.1:7700/mcp")), std::nullopt);
  EXPECT_EQ(AppConfig::load(home.paths(), secrets, machine), without);
}

// The move happens during load: the token goes into the store, and the file is then rewritten
// without it. The caller gets the same record whether or not the move succeeds.
TEST(AppConfigTest, ATokenLeftInAnOlderFileMovesToTheStore) {
  const std::string old =
      R"({"inferenceURL":"http://h/v1","model":"m","icloud":{"url":"http://q/mcp","token":"old-token"},"documentRoot":"~/D"})";
  const AppConfig expected{"http://h/v1", "m", AppConfig::Service{"http://q/mcp", "old-token"}, std::nullopt, "~/D"};
  {
    testkit::HalyardHome home;
    testkit::FakeSecretStore secrets;
    home.write(".local/share/vellmar/config.json", old);
    EXPECT_EQ(AppConfig::load(home.paths(), secrets, machineWith(24 * GiB)), expected);
    EXPECT_EQ(secrets.read(AppConfig::tokenKey("icloud", "http://q/mcp")), "old-token");
    // The rewrite drops only the token; url, model and document root stay as they were.
    EXPECT_EQ(testkit::read_file(home.paths().configFile()),
              R"({"inferenceURL":"http://h/v1","model":"m","icloud":{"url":"http://q/mcp"},"documentRoot":"~/D"})");
    struct stat st{};
    ASSERT_EQ(::stat(home.paths().configFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file no longer has the token, so this second load can only get it from the store.
    EXPECT_EQ(AppConfig::load(home.paths(), secrets, machineWith(24 * GiB)), expected);
  }
  {
    testkit::HalyardHome home;
    testkit::FakeSecretStore secrets;
    // If the store refuses, rewriting the file would lose the only copy of the token, so the file
    // must stay byte for byte the same.
    secrets.refuseWrites = true;
    home.write(".local/share/vellmar/config.json", old);
    EXPECT_EQ(AppConfig::load(home.paths(), secrets, machineWith(24 * GiB)), expected);
    EXPECT_EQ(testkit::read_file(home.paths().configFile()), old);  // kept until the store takes it
  }
}

TEST(AppConfigTest, AFileThatCannotBeWrittenIsLoggedAndReported) {
  testkit::HalyardHome home;
  testkit::FakeSecretStore secrets;
  // A plain file sits where the data folder should be, so neither the folder nor anything inside
  // it can be created.
  home.write(".local/share/vellmar", "a file where the data folder belongs");
  testkit::HalyardLogCapture log;
  const AppConfig config{"u", "m", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_FALSE(config.save(home.paths(), secrets));
  EXPECT_TRUE(log.contains(LogCategory::general, "could not write app config: "));
  // For the settings, the test looks for the failure in the log alone, whereas the config's save
  // also returns false.
  AppSettings().save(home.paths());
  EXPECT_TRUE(log.contains(LogCategory::general, "could not save settings: "));
  // A failed save must not remove or replace what blocks it.
  EXPECT_EQ(testkit::read_file(home.path() / ".local/share/vellmar"), "a file where the data folder belongs");
}

TEST(AppConfigTest, ResolvesPathsAndListsServices) {
  testkit::HalyardHome home;
  AppConfig config{"u", "m", std::nullopt, std::nullopt, "~/Docs"};
  // An absolute path is returned as it is, and the last such check shows that this holds without a
  // document root. A relative path is joined to the root after "~" is expanded.
  EXPECT_EQ(config.fileURL("/etc/x.md", home.paths()), std::filesystem::path("/etc/x.md"));
  EXPECT_EQ(config.fileURL("Notes/x.md", home.paths()), home.path() / "Docs/Notes/x.md");
  config.documentRoot = "/srv/docs";
  EXPECT_EQ(config.fileURL("a.md", home.paths()), std::filesystem::path("/srv/docs/a.md"));
  // An empty root counts the same as none, so a relative path resolves to nothing instead of to
  // the working folder.
  config.documentRoot = "";
  EXPECT_EQ(config.fileURL("a.md", home.paths()), std::nullopt);
  config.documentRoot.reset();
  EXPECT_EQ(config.fileURL("a.md", home.paths()), std::nullopt);
  EXPECT_EQ(config.fileURL("/abs", home.paths()), std::filesystem::path("/abs"));

  EXPECT_TRUE(config.services().empty());
  config.imessage = AppConfig::Service{"http://c/mcp", "t"};
  ASSERT_EQ(config.services().size(), 1u);
  EXPECT_EQ(config.services()[0].first, "imessage");
  config.icloud = AppConfig::Service{"http://q/mcp", std::nullopt};
  ASSERT_EQ(config.services().size(), 2u);
  // The icloud service comes first although it was set last, so the order is fixed and does not
  // follow assignment.
  EXPECT_EQ(config.services()[0].first, "icloud");
}

}  // namespace
}  // namespace halyard
