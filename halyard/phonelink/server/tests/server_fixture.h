#pragma once
// Everything a phone-link server needs, over a temporary folder, the fake clock and a pumped
// main thread; turns run on real workers.

#include <QCoreApplication>

#include <atomic>
#include <memory>

#include "fake_backend.h"
#include "halyard/phonelink/server/agent_server.h"
#include "testkit/halyard/fake_clock.h"
#include "testkit/halyard/manual_executor.h"
#include "testkit/temp_dir.h"

namespace halyard::testing_phone {

class CountingIndexSource final : public IndexSource {
 public:
  IndexStatus fetch(const common::CancelFlag*) override {
    ++fetches;
    IndexStatus status;
    status.documents.indexed = 3;
    IndexStatus::Item item;
    item.path = "Taxes/2024.pdf";
    item.fileURL = "/home/u/Documents/Taxes/2024.pdf";
    status.recentDocuments.push_back(item);
    return status;
  }
  std::atomic<int> fetches{0};
};

// A stream that hands the server's writes to the test and never reports an end it caused.
class FakeTransport final : public WireTransport {
 public:
  void start() override { started = true; }
  void send(std::string_view bytes) override {
    if (!closes) sent.append(bytes);
  }
  void close() override { ++closes; }
  std::string source() const override { return from; }
  bool openedUnderPairingKey() const override { return punched; }
  void deliver(std::string_view bytes) {
    if (onBytes) onBytes(bytes);
  }
  bool started = false;
  int closes = 0;
  std::string sent;
  std::string from = "192.0.2.7";
  bool punched = false;
};

class ServerFixture {
 public:
  ServerFixture() { QObject::connect(&monitor, &PhoneLinkMonitor::changed, [this] { ++monitorChanges; }); }

  // Pairs a fresh phone and returns the channel key it would derive.
  crypto::Key32 pairPhone() {
    const auto phone = crypto::x25519::generate().value();
    store.save({"Test iPhone", DeviceRole::phone, std::string(crypto::view(phone.publicKey)), 1.0});
    const auto own = identity.loadKey().value();
    return PairingCrypto::derive(phone.privateKey, crypto::view(own.publicKey))->channelKey;
  }
  void pump() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    main.runPending();
  }

  int argc = 1;
  char name[16] = "phonelink_test";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
  testkit::TempDir dir;
  SettingsDefaults defaults{dir.path() / "defaults.conf"};
  EventBus bus;
  FileVault vault{dir.path() / "keys"};
  DeviceIdentity identity{vault};
  PairingStore store{defaults, bus, identity};
  testkit::FakeClock clock;
  testkit::ManualExecutor main{clock};
  ThreadWorkers workers{4};
  PhoneLinkMonitor monitor{{store, bus, main, clock}};
  LiveTurns turns{{main, workers, monitor}};
  CountingIndexSource index;
  NoAdvertiser advertiser;
  FakeFactory backends;
  AgentServer server{{store, index, turns, monitor, main, workers, advertiser, &clock}, backends.factory(), 0};
  int monitorChanges = 0;
};

}  // namespace halyard::testing_phone
