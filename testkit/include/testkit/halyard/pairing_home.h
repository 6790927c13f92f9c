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

  TempDir dir;
  halyard::SettingsDefaults defaults{dir.path() / "defaults.conf"};
  halyard::EventBus bus;
  halyard::FileVault vault{dir.path() / "keys"};
  halyard::DeviceIdentity identity{vault};
  halyard::PairingStore store{defaults, bus, identity};
};

}  // namespace testkit
