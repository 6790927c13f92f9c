#pragma once
// The phone link as the Devices tab sees it: the stored pairing, the link monitor and a
// pairing session over an in-process rendezvous, with a fake clock and a main thread the test
// pumps. phone() publishes the test phone's record after reading the Mac's, as the phone runs the
// pairing exchange; pairStored() stores a pairing directly.

#include <memory>
#include <optional>
#include <string>

#include "halyard/base/foundation/defaults.h"
#include "halyard/base/foundation/event_bus.h"
#include "halyard/onboarding/settings/devices_model.h"
#include "halyard/onboarding/settings/rendezvous_account.h"
#include "halyard/phonelink/rendezvous/fake_peer_cloud.h"
#include "halyard/phonelink/pairing/identity_vault.h"
#include "halyard/phonelink/rendezvous/pairing_cloud.h"
#include "halyard/phonelink/rendezvous/pairing_exchange.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/fake_secret_store.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/halyard/queued_workers.h"
#include "testkit/temp_dir.h"

namespace halyard {

class DevicesFixture {
 protected:
  DevicesFixture() {
    starts_ = bus_.subscribe(std::string(notifications::agentServerStartRequested),
                             [this](const QVariantMap&) { ++startRequests_; });
    (void)phoneExchange_.begin();
  }

  DevicesModel::Services services() {
    return {pairing_, monitor_, bus_, clock_, {pairingCloud_, identity_, pairing_, clock_, main_, workers_, "studio"}};
  }

  void pump() {
    while (workers_.drain() + main_.runPending() > 0) {
    }
  }

  double now() const { return referenceSeconds(clock_.wallNow()); }

  // The phone's record on the rendezvous, fresh, approved or not.
  void phone(std::optional<double> approvedAt = std::nullopt) {
    PeerRecord record;
    record.deviceName = "Ann's phone";
    record.role = DeviceRole::phone;
    record.pubKeyAgreement = std::string(reinterpret_cast<const char*>(phoneKeys_.publicKey.data()), 32);
    record.pubKeySigning = std::string(32, 's');
    record.heartbeatAt = now();
    record.approvedAt = approvedAt;
    if (const auto mac = records_.stored("peer-mac"))
      (void)phoneExchange_.observe(*PeerRecord::fromRecord(*mac), true);
    phoneExchange_.writeTo(record);
    CloudRecord stored{kDevicePeerType, "peer-phone", {}, {}};
    record.write(PeerRecord::identity | PeerRecord::approval | PeerRecord::exchange, stored);
    records_.put(stored);
  }

  void pairStored(const std::string& name = "Ann's phone") {
    pairing_.save({name, DeviceRole::phone, std::string(32, 'k'), now() - 3600});
    pump();
  }

  testkit::TempDir dir_;
  SettingsDefaults defaults_{dir_.path() / "defaults.conf"};
  EventBus bus_;
  testkit::FakeSecretStore secrets_;
  SecretStoreVault vault_{secrets_};
  DeviceIdentity identity_{vault_};
  PairingStore pairing_{defaults_, bus_, identity_};
  FakePeerCloud records_;
  PairingCloud pairingCloud_{records_};
  testkit::FakeClock clock_;
  testkit::ManualExecutor main_{clock_};
  testkit::QueuedWorkers workers_;
  PhoneLinkMonitor monitor_{{pairing_, bus_, main_, clock_}};
  crypto::KeyPair phoneKeys_ = *crypto::x25519::generate();
  PairingExchange phoneExchange_{DeviceRole::phone, std::string(crypto::view(phoneKeys_.publicKey))};
  EventBus::Subscription starts_;
  int startRequests_ = 0;
};

}  // namespace halyard
