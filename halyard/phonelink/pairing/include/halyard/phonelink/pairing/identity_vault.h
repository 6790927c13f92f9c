#pragma once
// Where this machine's two pairing keys live: the Secret Service when one answers, else a file
// only its owner can read in the app's data folder. The keys must outlive the process (a new
// identity would silently break the pairing), so memory is never a home for them.
//
// The vault answers like a keychain: a read finds the item, finds nothing, or fails with a
// status; an add succeeds, meets an item already there, or fails with a status.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "halyard/base/foundation/app_paths.h"
#include "halyard/base/foundation/defaults.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/base/secrets/secret_store.h"

namespace halyard {

// The keychain statuses the vaults report.
namespace vault_status {
inline constexpr int32_t kItemNotFound = -25300;
inline constexpr int32_t kDuplicateItem = -25299;
inline constexpr int32_t kNotAvailable = -25291;  // the store that holds the keys does not answer
inline constexpr int32_t kIoError = -36;
}  // namespace vault_status

inline constexpr std::string_view kIdentityService = "com.fernhill.homestead";
inline constexpr std::string_view kAgreementAccount = "pairing.agreement";
inline constexpr std::string_view kSigningAccount = "pairing.signing";

struct VaultRead {
  int32_t status = 0;                // 0, kItemNotFound or a failure
  std::optional<std::string> bytes;  // with status 0
};

class IdentityVault {
 public:
  virtual ~IdentityVault() = default;
  virtual VaultRead read(std::string_view account) = 0;
  // 0, kDuplicateItem (the item stays as it was) or a failure status.
  virtual int32_t add(std::string_view account, std::string_view bytes) = 0;
};

// Items of the service in a secret store that answers.
class SecretStoreVault final : public IdentityVault {
 public:
  explicit SecretStoreVault(SecretStore& store) : store_(store) {}
  VaultRead read(std::string_view account) override;
  int32_t add(std::string_view account, std::string_view bytes) override;

 private:
  SecretStore& store_;
};

// A file of "account Base64" lines under a first line naming the service, created 0600. Adds
// from several processes are serialised by a lock on the file.
class FileVault final : public IdentityVault {
 public:
  explicit FileVault(std::filesystem::path file) : file_(std::move(file)) {}
  VaultRead read(std::string_view account) override;
  int32_t add(std::string_view account, std::string_view bytes) override;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// A vault whose store no longer answers: every read and add fails with kNotAvailable.
class UnreachableVault final : public IdentityVault {
 public:
  VaultRead read(std::string_view) override { return {vault_status::kNotAvailable, {}}; }
  int32_t add(std::string_view, std::string_view) override { return vault_status::kNotAvailable; }
};

// Where the file vault keeps the keys: "pairing-keys" in the app's data folder.
inline std::filesystem::path identityKeyFile(const AppPaths& paths) { return paths.appData() / "pairing-keys"; }

// The user-defaults key recording which store holds the keys: "secret-service" or "file".
inline constexpr std::string_view kIdentityStoreKey = "homestead.identityStore";

// The vault of this machine's keys. The first choice (the Secret Service when `secretService`
// is given, else the file) is recorded in the defaults; later launches keep to it, and a
// recorded Secret Service that no longer answers gives the unreachable vault rather than a new
// identity in another store.
struct IdentityVaultChoice {
  std::unique_ptr<SecretStore> secretService;  // nothing when none answers
  std::unique_ptr<IdentityVault> vault;
};
IdentityVaultChoice openIdentityVault(Defaults& defaults, const std::filesystem::path& file,
                                      std::unique_ptr<SecretStore> secretService);

// The vault of this machine's keys, chosen as openIdentityVault chooses but without making the
// caller wait on the session bus: whether a Secret Service answers can take as long as a keyring
// daemon takes to start or to get past its first-use prompt, and the app's window must not wait
// for that. A recorded file vault is opened at once and the bus is not asked at all; otherwise
// `openSecretService` runs on a thread of its own. Reads and adds wait for the choice up to
// `answerLimit` and fail with kNotAvailable past it (a later call waits again). A first choice
// is recorded in the defaults on the main thread.
class BackgroundIdentityVault final : public IdentityVault {
 public:
  // Long enough for a person to answer the keyring's unlock prompt; the callers wait on their
  // own threads (the punch thread, workers), never on the main one.
  static constexpr std::chrono::milliseconds kAnswerLimit{30000};

  BackgroundIdentityVault(Defaults& defaults, std::filesystem::path file,
                          std::function<std::unique_ptr<SecretStore>()> openSecretService, MainExecutor& main,
                          std::chrono::milliseconds answerLimit = kAnswerLimit);
  ~BackgroundIdentityVault() override;
  BackgroundIdentityVault(const BackgroundIdentityVault&) = delete;
  BackgroundIdentityVault& operator=(const BackgroundIdentityVault&) = delete;

  VaultRead read(std::string_view account) override;
  int32_t add(std::string_view account, std::string_view bytes) override;

  // Whether the store that holds the keys has been chosen.
  bool chosen() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace halyard
