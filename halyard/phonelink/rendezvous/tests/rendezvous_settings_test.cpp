/*
 * Exercises how link settings are split between a JSON file and a secret store, by saving and
 * loading real files in a temporary directory. One test uses a store that keeps secrets, where the
 * password must never reach the disk settings. The other uses in-memory stores, where a separate
 * owner-only file has to carry the password to the next settings object.
 */
#include "halyard/phonelink/rendezvous/rendezvous_settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/read_file.h"
#include "testkit/halyard/fake_secret_store.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

TEST(RendezvousSettings, KeepsThePasswordOnlyInTheSecretStore) {
  testkit::TempDir dir;
  testkit::FakeSecretStore secrets;
  RendezvousSettings settings(dir.path() / "data", secrets);
  // Nothing has created "data" yet, so loading from a missing directory must give empty settings,
  // and the save below has to create it.
  EXPECT_TRUE(settings.load().collectionURL.empty());

  ASSERT_TRUE(settings.save({"https://dav.example/peers/", "ann", "hunter2"}).ok());
  const auto file = dir.path() / "data" / "rendezvous.json";
  auto text = common::read_whole_file(file);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("hunter2"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file-type bits, leaving 0600: read and write for the owner, nothing for
  // group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto loaded = settings.load();
  EXPECT_EQ(loaded.collectionURL, "https://dav.example/peers/");
  EXPECT_EQ(loaded.user, "ann");
  EXPECT_EQ(loaded.password, "hunter2");

  ASSERT_TRUE(settings.save({"https://other.example/", "bob", "pw2"}).ok());
  EXPECT_EQ(secrets.secrets().size(), 1u);  // the old account's password is gone
  settings.clear();
  EXPECT_TRUE(settings.load().collectionURL.empty());
  EXPECT_TRUE(secrets.secrets().empty());
}

TEST(RendezvousSettings, WithoutAPersistentSecretStoreThePasswordOutlivesTheProcessInAnOwnerOnlyFile) {
  testkit::TempDir dir;
  {
    MemorySecretStore secrets;
    RendezvousSettings settings(dir.path() / "data", secrets);
    ASSERT_TRUE(settings.save({"https://dav.example/peers/", "ann", "hunter2"}).ok());
  }
  const auto file = dir.path() / "data" / "rendezvous-password";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(common::read_whole_file(file)->find("hunter2"), std::string::npos) << "not as typed";

  // The first store went with its scope, so this empty one can't supply "hunter2"; it has to come
  // from the file.
  MemorySecretStore afterRestart;
  RendezvousSettings settings(dir.path() / "data", afterRestart);
  EXPECT_EQ(settings.load().password, "hunter2");
  // The kept password belongs to its account only.
  ASSERT_TRUE(settings.save({"https://dav.example/peers/", "bob", "pw2"}).ok());
  MemorySecretStore again;
  // Another empty store shows that bob's save replaced ann's password on disk, not just in memory.
  EXPECT_EQ(RendezvousSettings(dir.path() / "data", again).load().password, "pw2");
  settings.clear();
  EXPECT_FALSE(std::filesystem::exists(file));

  // A store that keeps its secrets needs no file.
  testkit::FakeSecretStore persistent;
  ASSERT_TRUE(RendezvousSettings(dir.path() / "data", persistent).save({"https://d/", "c", "pw3"}).ok());
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace halyard
