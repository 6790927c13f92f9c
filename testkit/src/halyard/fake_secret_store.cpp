/*
 * Keeps secrets in memory by service and account, and counts write and remove calls, refused
 * writes included. Removing an absent key still reports success, and a refused write leaves the
 * old secret in place.
 */
#include "testkit/halyard/fake_secret_store.h"

namespace testkit {

std::optional<std::string> FakeSecretStore::read(const halyard::SecretKey& key) {
  auto found = secrets_.find({key.service, key.account});
  if (found == secrets_.end()) return std::nullopt;
  return found->second;
}

bool FakeSecretStore::write(const halyard::SecretKey& key, std::string_view secret) {
  ++writes;
  if (refuseWrites) return false;
  secrets_[{key.service, key.account}] = std::string(secret);
  return true;
}

bool FakeSecretStore::remove(const halyard::SecretKey& key) {
  ++removes;
  secrets_.erase({key.service, key.account});
  return true;
}

}  // namespace testkit
