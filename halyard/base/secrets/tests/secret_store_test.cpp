/*
 * Checks that a secret store gives back exactly the bytes written, keeps entries apart by service
 * and account, and reads a removed entry as nothing. The test against the machine's own session
 * bus skips when no Secret Service answers there. The last test therefore runs that same test
 * again in a child process under a private bus, where a skip counts as a failure.
 */
#include "halyard/base/secrets/secret_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testkit/required_check.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

TEST(MemorySecretStoreTest, KeepsBytesPerServiceAndAccount) {
  MemorySecretStore store;
  const SecretKey token{"halyard.mcp-token", "icloud http://127.0.0.1:7700/mcp"};
  const SecretKey other{"halyard.mcp-token", "imessage http://127.0.0.1:7701/mcp"};
  // The explicit length of 3 keeps the zero byte and the one after it; built from the bare
  // literal, the string would end after "k".
  const std::string binary("k\0\xff", 3);
  EXPECT_EQ(store.read(token), std::nullopt);
  EXPECT_TRUE(store.write(token, "abc"));
  EXPECT_TRUE(store.write(token, binary));
  EXPECT_TRUE(store.write(other, "xyz"));
  EXPECT_EQ(store.read(token), binary);
  EXPECT_TRUE(store.remove(token));
  // Removing an entry that is already gone also succeeds.
  EXPECT_TRUE(store.remove(token));
  EXPECT_EQ(store.read(token), std::nullopt);
  EXPECT_EQ(store.read(other), "xyz");
  EXPECT_FALSE(store.persistent());
}

TEST(SecretStoreTest, WithoutASessionBusTheStoreIsProcessMemory) {
  testkit::TempDir runtime;
  testkit::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  // D-Bus clients may also look for a bus socket under XDG_RUNTIME_DIR, so clearing the address
  // alone would not be enough to hide a running session.
  testkit::ScopedEnv dir("XDG_RUNTIME_DIR", runtime.path().c_str());
  EXPECT_FALSE(secretServiceAvailable());
  EXPECT_EQ(openSecretServiceStore(), nullptr);
  auto store = openSecretStore();
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(store->persistent());
}

TEST(SecretStoreTest, TheSecretServiceKeepsBytesWhenOneAnswers) {
  auto store = openSecretServiceStore();
  if (!store) GTEST_SKIP() << "no Secret Service answers on this machine's session bus";
  // The process id keeps test runs going on at the same time from sharing one entry.
  const SecretKey key{"halyard.test", "round trip " + std::to_string(::getpid())};
  const std::string binary("k\0\xff", 3);
  ASSERT_TRUE(store->write(key, binary));
  EXPECT_EQ(store->read(key), binary);
  EXPECT_TRUE(store->remove(key));
  EXPECT_EQ(store->read(key), std::nullopt);
  EXPECT_TRUE(store->persistent());
}

// The same round trip against a real Secret Service: gnome-keyring in a private session bus
// of its own, with a fresh keyring under a temporary home.
TEST(SecretStoreTest, TheSecretServiceRoundTripInAPrivateSession) {
  if (testkit::run_command("command -v dbus-run-session && command -v gnome-keyring-daemon").status != 0)
    TESTKIT_SKIP_OR_FAIL("dbus-run-session or gnome-keyring-daemon is missing (./x setup installs them)");
  testkit::TempDir home;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string h = home.path().string();
  const auto run = testkit::run_command(
      "env -u DBUS_SESSION_BUS_ADDRESS HOME='" + h + "' XDG_DATA_HOME='" + h + "/data' XDG_RUNTIME_DIR='" + h +
      "' timeout 120 dbus-run-session -- sh -c \"printf pw | gnome-keyring-daemon --unlock --components=secrets "
      ">/dev/null 2>&1; '" + self + "' --gtest_filter=SecretStoreTest.TheSecretServiceKeepsBytesWhenOneAnswers\"");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Exit status 0 is not proof enough, since gtest also exits with 0 when the selected test
  // skipped itself; the output must show one pass and no skip.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("SKIPPED"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace halyard
