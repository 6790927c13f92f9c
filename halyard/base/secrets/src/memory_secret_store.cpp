/*
 * Holds secrets in a map that lives and dies with the store object, each call taking the one mutex
 * so threads can share it, and chooses between this store and the Secret Service for callers that
 * take either.
 */
#include <map>
#include <mutex>
#include <utility>

#include "halyard/base/secrets/secret_store.h"

namespace halyard {

struct MemorySecretStore::State {
  std::mutex mutex;
  // Keyed by service and account alone: the same name written as lasting and as thisRun is one
  // entry, and the later write wins.
  std::map<std::pair<std::string, std::string>, std::string> secrets;
};

MemorySecretStore::MemorySecretStore() : state_(std::make_unique<State>()) {}
MemorySecretStore::~MemorySecretStore() = default;

std::optional<std::string> MemorySecretStore::read(const SecretKey& key) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->secrets.find({key.service, key.account});
  if (found == state_->secrets.end()) return std::nullopt;
  return found->second;
}

bool MemorySecretStore::write(const SecretKey& key, std::string_view secret) {
  std::lock_guard lock(state_->mutex);
  state_->secrets[{key.service, key.account}] = std::string(secret);
  return true;
}

bool MemorySecretStore::remove(const SecretKey& key) {
  std::lock_guard lock(state_->mutex);
  state_->secrets.erase({key.service, key.account});
  return true;
}

std::unique_ptr<SecretStore> openSecretStore() {
  // The choice is made once per call; a store already handed out never switches.
  if (auto service = openSecretServiceStore()) return service;
  return std::make_unique<MemorySecretStore>();
}

}  // namespace halyard
