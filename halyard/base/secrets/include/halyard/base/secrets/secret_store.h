#pragma once
// Where the app keeps secrets (bearer tokens, pairing keys, passwords): never in a settings
// file. The Secret Service through libsecret when one answers on the session bus, else process
// memory, which the app refills at each launch for what it can fetch again (the indexers print
// their tokens on demand). Tests use testkit's FakeSecretStore.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halyard {

// How long a secret must be kept: for good (the phone link's keys, a password the user typed),
// or for this run of the app only (a bearer token its helper prints again at every launch, which
// is never worth a keyring prompt).
enum class SecretLife { lasting, thisRun };

// A secret's name: the kind of secret and which one of that kind.
struct SecretKey {
  std::string service;  // e.g. "halyard.mcp-token"
  std::string account;  // e.g. the indexer's namespace and URL
  SecretLife life = SecretLife::lasting;

  bool operator==(const SecretKey&) const = default;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored secret, or nothing when there is none or the store cannot be read.
  virtual std::optional<std::string> read(const SecretKey& key) = 0;
  // Stores or replaces the secret; false when the store refused it.
  virtual bool write(const SecretKey& key, std::string_view secret) = 0;
  // Deletes the secret; true when it is gone afterwards (also when there was none).
  virtual bool remove(const SecretKey& key) = 0;
  // Whether the secrets outlive the process.
  virtual bool persistent() const = 0;
};

// Secrets in this process's memory only.
class MemorySecretStore final : public SecretStore {
 public:
  MemorySecretStore();
  ~MemorySecretStore() override;
  std::optional<std::string> read(const SecretKey& key) override;
  bool write(const SecretKey& key, std::string_view secret) override;
  bool remove(const SecretKey& key) override;
  bool persistent() const override { return false; }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether a Secret Service answers (or can be started) on the session bus. Asks nothing when
// no session bus is configured, so it never waits on a missing bus.
bool secretServiceAvailable();

// The Secret Service's store (items of the schema "com.fernhill.homestead.secret" with the
// attributes "service" and "account"), or nothing when no service answers.
std::unique_ptr<SecretStore> openSecretServiceStore();

// The Secret Service when one answers, else process memory.
std::unique_ptr<SecretStore> openSecretStore();

}  // namespace halyard
