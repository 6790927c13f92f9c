#pragma once
// A pairing store over a temporary folder: its user defaults, the key file and a bus of its own.
// Header-only: only tests that link the pairing module include it.

#include "halyard/base/foundation/defaults.h"
#include "halyard/base/foundation/event_bus.h"
#include "halyard/phonelink/pairing/identity_vault.h"
#include "halyard/phonelink/pairing/pairing.h"
#include "testkit/temp_dir.h"

namespace testkit {

struct PairingHome {
  // Remembers a phone with this name and a fixed key.
  void pair(const std::string& name) { store.save({name, halyard::DeviceRole::phone, std::string(32, '\x05'), 1.0}); }
  // Remembers a phone with a key made now; gives the channel key that phone derives.
  halyard::crypto::Key32 pairNewPhone(const std::string& name) {
    const auto phone = halyard::crypto::x25519::generate().value();
    store.save({name, halyard::DeviceRole::phone, std::string(halyard::crypto::view(phone.publicKey)), 0});
    const auto own = identity.loadKey().value();
    return halyard::PairingCrypto::derive(phone.privateKey, halyard::crypto::view(own.publicKey))->channelKey;
  }

  TempDir dir;
  halyard::SettingsDefaults defaults{dir.path() / "defaults.conf"};
  halyard::EventBus bus;
  halyard::FileVault vault{dir.path() / "keys"};
  halyard::DeviceIdentity identity{vault};
  halyard::PairingStore store{defaults, bus, identity};
};

}  // namespace testkit
