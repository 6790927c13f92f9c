/*
 * Checks how a device's keys are made, stored and found again, and how two paired devices reach
 * one channel key. The storage tests run DeviceIdentity and PairingStore over a real key file, a
 * fake secret store or a stub with fixed answers. Reloads go through a new DeviceIdentity on the
 * same vault, so the vault is the only link between two loads. Settings and key files live in a
 * temporary directory that belongs to the fixture.
 */
#include "halyard/phonelink/pairing/pairing.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <map>

#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/fake_secret_store.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

class PairingTest : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  SettingsDefaults defaults{dir.path() / "defaults.conf"};
  EventBus bus;
  std::filesystem::path keyFile = dir.path() / "data" / "pairing-keys";
};

// A vault that another process fills between our read and our add.
class RacingVault final : public IdentityVault {
 public:
  // Only the first read reports nothing stored, which sends the caller on to add. Later reads need
  // that add to have run, since at() throws for an account that is not in the map.
  VaultRead read(std::string_view account) override {
    if (reads++ == 0) return {vault_status::kItemNotFound, {}};
    return {0, stored.at(std::string(account))};
  }
  // The offered key is dropped and the winner's is stored, so a caller that kept its own key after
  // the duplicate status would disagree with the vault.
  int32_t add(std::string_view account, std::string_view) override {
    stored[std::string(account)] = std::string(crypto::view(winner.privateKey));
    return vault_status::kDuplicateItem;
  }
  crypto::KeyPair winner = crypto::x25519::generate().value();
  std::map<std::string, std::string> stored;
  int reads = 0;
};

// Answers with the statuses a test sets. By default a read finds nothing, so setting addStatus
// alone takes the caller past the read and fails it at the add.
class FailingVault final : public IdentityVault {
 public:
  VaultRead read(std::string_view) override { return {readStatus, {}}; }
  int32_t add(std::string_view, std::string_view) override { return addStatus; }
  int32_t readStatus = vault_status::kItemNotFound;
  int32_t addStatus = 0;
};

TEST_F(PairingTest, IdentityIsMadeOnceAndKeptInAFileOnlyItsOwnerReads) {
  FileVault vault(keyFile);
  EXPECT_EQ(vault.read(kAgreementAccount).status, vault_status::kItemNotFound);
  DeviceIdentity identity(vault);
  const auto first = identity.loadKey().value();
  const auto second = DeviceIdentity(vault).loadKey().value();
  EXPECT_EQ(first.privateKey, second.privateKey);
  const auto signing = identity.loadSigningKey().value();
  EXPECT_NE(signing.publicKey, first.publicKey);
  EXPECT_EQ(DeviceIdentity(vault).loadSigningKey()->publicKey, signing.publicKey);

  struct stat info {};
  ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(vault.add(kAgreementAccount, "other"), vault_status::kDuplicateItem);
  EXPECT_EQ(DeviceIdentity(vault).loadKey()->privateKey, first.privateKey);

  // A damaged entry fails instead of giving way to a new identity.
  std::ofstream(keyFile) << "service com.fernhill.homestead\npairing.agreement @@@\n";
  const auto damaged = DeviceIdentity(vault).loadKey();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().description(), "keychain error -36");
}

TEST_F(PairingTest, AnAddThatMeetsAnotherFirstUseReturnsTheStoredKey) {
  RacingVault vault;
  // The path is read (not found), add (duplicate), read again (the winner's key); the key pair
  // made in between is discarded.
  const auto key = DeviceIdentity(vault).loadKey().value();
  EXPECT_EQ(key.privateKey, vault.winner.privateKey);
}

TEST_F(PairingTest, VaultFailuresAreKeychainErrors) {
  FailingVault readFails;
  // Only kItemNotFound may lead to a new key. Any other read status has to come back unchanged as
  // the error, or a store that fails for a moment would have its identity replaced.
  readFails.readStatus = -25293;
  EXPECT_EQ(DeviceIdentity(readFails).loadKey().error(), PairingError::keychain(-25293));
  FailingVault addFails;
  addFails.addStatus = -34;
  EXPECT_EQ(DeviceIdentity(addFails).loadSigningKey().error().description(), "keychain error -34");
}

TEST_F(PairingTest, TheRecordedStoreIsKeptAndAMissingOneIsAnError) {
  {
    auto choice = openIdentityVault(defaults, keyFile, std::make_unique<testkit::FakeSecretStore>());
    auto* store = static_cast<testkit::FakeSecretStore*>(choice.secretService.get());
    ASSERT_TRUE(DeviceIdentity(*choice.vault).loadKey());
    EXPECT_EQ(store->secrets().size(), 1u);
    EXPECT_TRUE(store->secrets().contains({"com.fernhill.homestead", "pairing.agreement"}));
    EXPECT_EQ(defaults.string(kIdentityStoreKey), "secret-service");
  }
  // The Secret Service no longer answers: no new identity in the file.
  auto choice = openIdentityVault(defaults, keyFile, nullptr);
  // The defaults still say secret-service from the block above, so a null store gives
  // kNotAvailable and not the file that the fresh settings get below.
  EXPECT_EQ(DeviceIdentity(*choice.vault).loadKey().error(), PairingError::keychain(vault_status::kNotAvailable));
  EXPECT_FALSE(std::filesystem::exists(keyFile));

  // Without a Secret Service at the first launch the file holds the keys from then on.
  SettingsDefaults fresh(dir.path() / "fresh.conf");
  auto fileChoice = openIdentityVault(fresh, keyFile, nullptr);
  ASSERT_TRUE(DeviceIdentity(*fileChoice.vault).loadKey());
  EXPECT_EQ(fresh.string(kIdentityStoreKey), "file");
  // A secret store is on offer this time, but the recorded choice wins. Had the empty store been
  // used, loadKey would have made a new key and the public keys would differ.
  auto later = openIdentityVault(fresh, keyFile, std::make_unique<testkit::FakeSecretStore>());
  EXPECT_EQ(DeviceIdentity(*later.vault).loadKey()->publicKey, DeviceIdentity(*fileChoice.vault).loadKey()->publicKey);
}

TEST_F(PairingTest, TheBackgroundVaultDoesNotWaitOnTheSecretService) {
  testkit::FakeClock clock;
  // Work posted to this executor waits for runPending, which lets the test look at the state
  // between the choice and its recording.
  testkit::ManualExecutor main(clock);
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<int> asked{0};
  BackgroundIdentityVault vault(
      defaults, keyFile,
      [answered, &asked]() -> std::unique_ptr<SecretStore> {
        ++asked;
        answered.wait();
        return std::make_unique<testkit::FakeSecretStore>();
      },
      main, std::chrono::milliseconds(0));
  // Made while the Secret Service has not answered; a read meanwhile fails as unavailable.
  EXPECT_FALSE(vault.chosen());
  EXPECT_EQ(DeviceIdentity(vault).loadKey().error(), PairingError::keychain(vault_status::kNotAvailable));

  answer.set_value();
  while (!vault.chosen()) std::this_thread::yield();
  // The vault has chosen although the defaults hold no record yet, so keys can be loaded before
  // the main thread gets to run.
  const auto key = DeviceIdentity(vault).loadKey();
  ASSERT_TRUE(key);
  EXPECT_FALSE(std::filesystem::exists(keyFile));
  EXPECT_EQ(asked.load(), 1);
  // The choice reaches the defaults on the main thread.
  EXPECT_FALSE(defaults.string(kIdentityStoreKey));
  main.runPending();
  EXPECT_EQ(defaults.string(kIdentityStoreKey), "secret-service");

  // A recorded file vault is opened at once, and the bus is not asked.
  SettingsDefaults fileDefaults(dir.path() / "file.conf");
  fileDefaults.setString(kIdentityStoreKey, "file");
  // The opener would raise the counter, so a count still at 1 below shows that it was not called.
  // The key file, absent until now, is created by loadKey.
  BackgroundIdentityVault fileVault(
      fileDefaults, keyFile, [&asked]() -> std::unique_ptr<SecretStore> { ++asked; return nullptr; }, main);
  EXPECT_TRUE(fileVault.chosen());
  ASSERT_TRUE(DeviceIdentity(fileVault).loadKey());
  EXPECT_TRUE(std::filesystem::exists(keyFile));
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(PairingTest, BothSidesDeriveOneChannelKey) {
  for (int i = 0; i < 5; ++i) {
    const auto a = crypto::x25519::generate().value();
    const auto b = crypto::x25519::generate().value();
    // Each side combines its own private key with the other's public key. X25519 gives both the
    // same secret, so derive must not mix in anything that depends on the side.
    const auto fromA = PairingCrypto::derive(a.privateKey, crypto::view(b.publicKey)).value();
    const auto fromB = PairingCrypto::derive(b.privateKey, crypto::view(a.publicKey)).value();
    EXPECT_EQ(fromA.channelKey, fromB.channelKey);
  }
  EXPECT_FALSE(PairingCrypto::derive(crypto::Key32{1}, std::string(31, 'x')));
}

TEST_F(PairingTest, TheCodeAndTheCommitmentDependOnEveryInput) {
  // Each input repeats a different character, so a swap really changes the bytes. Six digits leave
  // a million codes and random inputs could collide now and then; fixed ones give the same result
  // on every run.
  const std::string macKey(32, 'm'), phoneKey(32, 'p'), macNonce(32, '1'), phoneNonce(32, '2');
  const std::string code = PairingCrypto::shortCode(macKey, phoneKey, macNonce, phoneNonce);
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  // Each swap or change below gives another code for these fixed inputs.
  EXPECT_NE(PairingCrypto::shortCode(phoneKey, macKey, macNonce, phoneNonce), code);
  EXPECT_NE(PairingCrypto::shortCode(macKey, phoneKey, phoneNonce, macNonce), code);
  EXPECT_NE(PairingCrypto::shortCode(macKey, phoneKey, macNonce, std::string(32, '3')), code);

  const std::string commitment = PairingCrypto::commitment(DeviceRole::phone, phoneKey, phoneNonce);
  EXPECT_EQ(commitment.size(), 32u);
  EXPECT_NE(PairingCrypto::commitment(DeviceRole::mac, phoneKey, phoneNonce), commitment);
  EXPECT_NE(PairingCrypto::commitment(DeviceRole::phone, macKey, phoneNonce), commitment);
  EXPECT_NE(PairingCrypto::commitment(DeviceRole::phone, phoneKey, macNonce), commitment);
}

TEST_F(PairingTest, StoreSavesLoadsClearsAndNotifies) {
  FileVault vault(keyFile);
  DeviceIdentity identity(vault);
  PairingStore store(defaults, bus, identity);
  int notified = 0;
  auto subscription = bus.subscribe(std::string(notifications::pairingChanged), [&](const QVariantMap&) { ++notified; });

  EXPECT_FALSE(store.load());
  EXPECT_EQ(store.channelKey().error().description(), "No paired device.");

  const auto phone = crypto::x25519::generate().value();
  // The time has a long fraction because load must return an equal device, so the double has to
  // survive storage unchanged.
  const PairedDevice device{"Ann's iPhone", DeviceRole::phone, std::string(crypto::view(phone.publicKey)),
                            787654321.123456789};
  store.save(device);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(store.load(), device);
  EXPECT_TRUE(store.hasEverPaired());
  const auto own = identity.loadKey().value();
  // Computed from the phone's end, with its private key and this device's public key, so the check
  // does not merely repeat the store's own calculation.
  EXPECT_EQ(store.channelKey().value(),
            PairingCrypto::derive(phone.privateKey, crypto::view(own.publicKey))->channelKey);

  store.clear();
  EXPECT_EQ(notified, 2);
  EXPECT_FALSE(store.load());
  EXPECT_TRUE(store.hasEverPaired());
  EXPECT_EQ(DeviceIdentity(vault).loadKey()->privateKey, own.privateKey) << "unpairing keeps the keys";

  const char* garbage[] = {"not json", R"({"name":"x","role":"tablet","pubKeyAgreement":"AAAA","pairedAt":1})",
                           R"({"name":"x","role":"phone","pubKeyAgreement":"AA","pairedAt":1})",
                           R"({"name":"x","role":"phone","pubKeyAgreement":"AAAA"})"};
  for (const char* value : garbage) {
    // Written directly to the defaults, since save takes a PairedDevice and not raw text. Each
    // value has to give the same error as having no pairing at all.
    defaults.setBytes(defaults_keys::pairedDevice, value);
    EXPECT_FALSE(store.load()) << value;
    EXPECT_EQ(store.channelKey().error(), PairingError::notPaired()) << value;
    EXPECT_EQ(defaults.bytes(defaults_keys::pairedDevice), value) << "a bad value stays in place";
  }
}

}  // namespace
}  // namespace halyard
