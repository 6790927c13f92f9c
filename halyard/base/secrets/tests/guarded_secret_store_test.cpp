#include "halyard/base/secrets/guarded_secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base64.h"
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
  const SecretKey token{"halyard.rendezvous-password", "sam@https://dav.example.org"};
  const SecretKey bearer{"com.fernhill.homestead.mcp-token", "icloud http://127.0.0.1:8971/mcp", SecretLife::thisRun};
};

// The first launch asks the keyring for nothing: a bearer token its helper prints at every
// launch stays in this process, and the keyring is opened only once a lasting secret must be
// stored, after the user is told who asks and why.
TEST_F(GuardedSecretStoreTest, TheKeyringIsAskedOnlyWhenALastingSecretMustBeStored) {
  ScriptedKeyring keyring;
  auto store = open(&keyring);
  EXPECT_TRUE(store->write(bearer, "token-1"));
  EXPECT_EQ(store->read(bearer), "token-1");
  EXPECT_EQ(store->read({bearer.service, "imessage http://127.0.0.1:8972/mcp", SecretLife::thisRun}), std::nullopt);
  EXPECT_TRUE(store->remove(bearer));
  EXPECT_EQ(opens.load(), 0);
  EXPECT_EQ(noticeCount(), 0u);

  EXPECT_TRUE(store->write(token, "hunter2"));
  ASSERT_TRUE(eventually([&] { return keyring.writes.load() == 1; }));
  EXPECT_EQ(opens.load(), 1);
  ASSERT_EQ(noticeCount(), 1u);
  EXPECT_NE(notices[0].find("Bramble is asking your keyring to keep the password of your rendezvous account"),
            std::string::npos)
      << notices[0];
  EXPECT_TRUE(store->write(token, "hunter3"));  // told once
  store.reset();
  EXPECT_EQ(noticeCount(), 1u);
  EXPECT_EQ(keyring.items.read(bearer), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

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
  EXPECT_EQ(noticeCount(), 1u);  // who asks, before the prompt
}

// Cancelling the keyring's prompt: the secret is kept in the 0600 file and the app says so once;
// the next launch reads it from there without asking the keyring, and asks it again only when a
// new secret must be stored (that one then leaves the file).
TEST_F(GuardedSecretStoreTest, ARefusalKeepsTheSecretsInAPrivateFileUntilTheKeyringTakesANewOne) {
  ScriptedKeyring keyring;
  keyring.refuseWrites = true;
  auto store = open(&keyring);
  const std::string binary("k\0\xff", 3);
  EXPECT_TRUE(store->write(token, binary));
  ASSERT_TRUE(eventually([&] { return store->usesFallbackFile(); }));
  EXPECT_TRUE(store->write({"second", "one"}, "two"));
  EXPECT_TRUE(store->remove({"second", "one"}));
  store.reset();

  ASSERT_EQ(noticeCount(), 2u);  // who asks, then where the secrets went
  EXPECT_NE(notices[1].find("refused"), std::string::npos) << notices[1];
  EXPECT_NE(notices[1].find(file().string()), std::string::npos) << notices[1];
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const int opensBefore = opens.load();
  auto next = open(&keyring);
  EXPECT_EQ(next->read(token), binary);
  EXPECT_EQ(opens.load(), opensBefore);
  keyring.refuseWrites = false;
  EXPECT_TRUE(next->write(token, "new"));
  ASSERT_TRUE(eventually([&] { return keyring.items.read(token) == std::optional<std::string>("new"); }));
  EXPECT_EQ(opens.load(), opensBefore + 1);
  EXPECT_FALSE(next->usesFallbackFile());
  ASSERT_TRUE(eventually([&] { return testkit::read_file(file()).find(common::base64_encode(binary)) == std::string::npos; }));
  next.reset();
}

// No Secret Service at all: the file once a secret must be kept, said once.
TEST_F(GuardedSecretStoreTest, WithoutAKeyringTheFileIsUsedAndSaid) {
  auto store = open(nullptr);
  EXPECT_TRUE(store->write(token, "abc"));
  ASSERT_TRUE(eventually([&] { return store->usesFallbackFile(); }));
  EXPECT_EQ(store->read(token), "abc");
  store.reset();
  EXPECT_EQ(noticeCount(), 2u);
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
  EXPECT_EQ(noticeCount(), 2u);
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
