#include "halyard/secrets/secret_store.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace halyard {
namespace {

TEST(MemorySecretStoreTest, KeepsBytesPerServiceAndAccount) {
  MemorySecretStore store;
  const SecretKey token{"halyard.mcp-token", "icloud http://127.0.0.1:7700/mcp"};
  const SecretKey other{"halyard.mcp-token", "imessage http://127.0.0.1:7701/mcp"};
  const std::string binary("k\0\xff", 3);
  EXPECT_EQ(store.read(token), std::nullopt);
  EXPECT_TRUE(store.write(token, "abc"));
  EXPECT_TRUE(store.write(token, binary));
  EXPECT_TRUE(store.write(other, "xyz"));
  EXPECT_EQ(store.read(token), binary);
  EXPECT_TRUE(store.remove(token));
  EXPECT_TRUE(store.remove(token));
  EXPECT_EQ(store.read(token), std::nullopt);
  EXPECT_EQ(store.read(other), "xyz");
  EXPECT_FALSE(store.persistent());
}

TEST(SecretStoreTest, WithoutASessionBusTheStoreIsProcessMemory) {
  testkit::TempDir runtime;
  testkit::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  testkit::ScopedEnv dir("XDG_RUNTIME_DIR", runtime.path().c_str());
  EXPECT_FALSE(secretServiceAvailable());
  EXPECT_EQ(openSecretServiceStore(), nullptr);
  auto store = openSecretStore();
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(store->persistent());
}

}  // namespace
}  // namespace halyard
