#include "halyard/base/secrets/guarded_secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "testkit/temp_dir.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;

// A keyring that answers only once the test opens its gate (as gnome-keyring does once its
// prompt is answered), and that refuses writes when told to.
struct ScriptedKeyring {
  std::mutex mutex;
  std::condition_variable opened;
  bool gateOpen = true;
  bool refuseWrites = false;
  MemorySecretStore items;
  std::atomic<int> writes{0};
  std::atomic<int> reads{0};

  void open() {
    std::lock_guard lock(mutex);
    gateOpen = true;
    opened.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return gateOpen; });
  }

  struct Store final : SecretStore {
    ScriptedKeyring& keyring;
    explicit Store(ScriptedKeyring& k) : keyring(k) {}
    std::optional<std::string> read(const SecretKey& key) override {
      keyring.wait();
      ++keyring.reads;
      return keyring.items.read(key);
    }
    bool write(const SecretKey& key, std::string_view secret) override {
      keyring.wait();
      ++keyring.writes;
      return !keyring.refuseWrites && keyring.items.write(key, secret);
    }
    bool remove(const SecretKey& key) override {
      keyring.wait();
      return keyring.items.remove(key);
    }
    bool persistent() const override { return true; }
  };
};

// Waits for work done on the store's worker, with a bound that only stops a broken test.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

class GuardedSecretStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<GuardedSecretStore> open(ScriptedKeyring* keyring) {
    GuardedSecretStore::Options options;
    options.fallbackFile = file();
    options.answerLimit = 100ms;
    options.notice = [this](const std::string& text) {
      std::lock_guard lock(noticeMutex);
      notices.push_back(text);
    };
    return std::make_unique<GuardedSecretStore>(
        [this, keyring]() -> std::unique_ptr<SecretStore> {
          ++opens;
          if (keyring == nullptr) return nullptr;
          return std::make_unique<ScriptedKeyring::Store>(*keyring);
        },
        std::move(options));
  }
  std::filesystem::path file() const { return dir.path() / "secrets.json"; }
  size_t noticeCount() {
    std::lock_guard lock(noticeMutex);
    return notices.size();
  }

  testkit::TempDir dir;
  std::mutex noticeMutex;
  std::vector<std::string> notices;
  std::atomic<int> opens{0};
  const SecretKey token{"com.fernhill.homestead.mcp-token", "icloud http://127.0.0.1:8971/mcp"};
};

// A keyring waiting on its password prompt holds nothing up: writes return at once, a read of an
// unseen secret gives up after the limit, and what this process wrote reads back meanwhile.
TEST_F(GuardedSecretStoreTest, AKeyringWaitingOnItsPromptBlocksNoCall) {
  ScriptedKeyring keyring;
  keyring.gateOpen = false;
  auto store = open(&keyring);
  EXPECT_TRUE(store->write(token, "secret-1"));
  EXPECT_EQ(store->read(token), "secret-1");
  EXPECT_EQ(store->read({"other", "account"}), std::nullopt);
  EXPECT_FALSE(store->usesFallbackFile());

  keyring.open();  // the user answered: the queued write reaches the keyring
  ASSERT_TRUE(eventually([&] { return keyring.writes.load() == 1 && keyring.reads.load() == 1; }));
  EXPECT_EQ(keyring.items.read(token), "secret-1");
  store.reset();
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(noticeCount(), 0u);
}

// Cancelling the keyring's prompt: the secret is kept in the 0600 file, the app says so once,
// and the next launch reads it from there without asking the keyring again.
TEST_F(GuardedSecretStoreTest, ARefusalKeepsTheSecretsInAPrivateFileAndIsNotAskedAgain) {
  ScriptedKeyring keyring;
  keyring.refuseWrites = true;
  auto store = open(&keyring);
  const std::string binary("k\0\xff", 3);
  EXPECT_TRUE(store->write(token, binary));
  ASSERT_TRUE(eventually([&] { return store->usesFallbackFile(); }));
  EXPECT_TRUE(store->write({"second", "one"}, "two"));
  EXPECT_TRUE(store->remove({"second", "one"}));
  store.reset();

  ASSERT_EQ(noticeCount(), 1u);
  EXPECT_NE(notices[0].find("refused"), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find(file().string()), std::string::npos) << notices[0];
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const int opensBefore = opens.load();
  auto next = open(&keyring);
  EXPECT_EQ(next->read(token), binary);
  EXPECT_EQ(next->read({"second", "one"}), std::nullopt);
  EXPECT_TRUE(next->usesFallbackFile());
  next.reset();
  EXPECT_EQ(opens.load(), opensBefore);
  EXPECT_EQ(keyring.writes.load(), 1);
}

// No Secret Service at all: the file from the start, said once.
TEST_F(GuardedSecretStoreTest, WithoutAKeyringTheFileIsUsedAndSaid) {
  auto store = open(nullptr);
  ASSERT_TRUE(eventually([&] { return store->usesFallbackFile(); }));
  EXPECT_TRUE(store->write(token, "abc"));
  EXPECT_EQ(store->read(token), "abc");
  store.reset();
  EXPECT_EQ(noticeCount(), 1u);
  auto next = open(nullptr);
  EXPECT_EQ(next->read(token), "abc");
}

// A keyring still on its prompt when the app quits: the last change survives in the file.
TEST_F(GuardedSecretStoreTest, ChangesPendingAtQuitAreNotLost) {
  // Outlives the test: the first store's worker is still inside the keyring's write when the
  // store closes, and finishes it only once the gate opens.
  static ScriptedKeyring& keyring = *new ScriptedKeyring;
  keyring.gateOpen = false;
  {
    auto store = open(&keyring);
    EXPECT_TRUE(store->write(token, "pending"));
  }
  EXPECT_EQ(noticeCount(), 1u);
  ScriptedKeyring answering;
  auto next = open(&answering);
  EXPECT_EQ(next->read(token), "pending");
  keyring.open();  // lets the first store's worker end
}

// A corrupt file is ignored, not fatal, and the keyring is used as usual.
TEST_F(GuardedSecretStoreTest, ACorruptFileIsIgnored) {
  {
    std::FILE* out = std::fopen(file().c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("{not json", out);
    std::fclose(out);
  }
  ScriptedKeyring keyring;
  ASSERT_TRUE(keyring.items.write(token, "from keyring"));
  auto store = open(&keyring);
  EXPECT_EQ(store->read(token), "from keyring");
  EXPECT_FALSE(store->usesFallbackFile());
}

}  // namespace
}  // namespace halyard
