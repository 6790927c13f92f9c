#pragma once
// The app's secret store. The Secret Service can take minutes to answer (a keyring daemon asks
// the user to choose or type a password in a window of its own, which names no app and holds the
// pointer and keyboard), so no call of the app waits on it: every call answers from this
// process's copy at once, the keyring is asked on a worker of its own in order, and a read of a
// secret not yet known waits for the keyring only up to a time limit.
//
// The keyring is asked for nothing until a lasting secret must be stored or read; a secret of
// this run only (a bearer token) never goes to it. Before the first lasting secret is stored the
// user is told that Bramble is asking and why. When the keyring refuses (the user cancels its
// prompt), is missing, or is still busy when the app quits, the secrets are kept in a private
// file (mode 0600) in the app's data folder and the app says so; a later launch reads them from
// there and asks the keyring again only when a new secret must be stored.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "halyard/base/secrets/secret_store.h"

namespace halyard {

class GuardedSecretStore final : public SecretStore {
 public:
  struct Options {
    std::filesystem::path fallbackFile;
    // How long a read of a secret this process has not seen yet waits for the keyring; the same
    // bound applies to the keyring's pending work when the store closes.
    std::chrono::milliseconds answerLimit{1500};
    // Told once that Bramble asks the keyring and why, and once why the secrets went to the
    // file; by default a warning in the log. Called on any thread.
    std::function<void(const std::string&)> notice;
  };

  // `openKeyring` runs on the store's worker; nothing means no Secret Service answers.
  GuardedSecretStore(std::function<std::unique_ptr<SecretStore>()> openKeyring, Options options);
  ~GuardedSecretStore() override;

  std::optional<std::string> read(const SecretKey& key) override;
  bool write(const SecretKey& key, std::string_view secret) override;
  bool remove(const SecretKey& key) override;
  bool persistent() const override { return true; }

  // Whether the secrets are kept in the file rather than the keyring.
  bool usesFallbackFile() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The guarded store over the Secret Service, with its file in `appData`; `notice` hears what the
// user should be told (empty: the log).
std::unique_ptr<SecretStore> openAppSecretStore(const std::filesystem::path& appData,
                                                std::function<void(const std::string&)> notice = {});

}  // namespace halyard
