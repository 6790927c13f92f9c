#pragma once
// The three diagnostics the launch itself starts: the rendezvous records ("--selftest-punch"),
// one phone request played through the phone-link monitor ("--selftest-phonelink"), and the
// model's start followed until it settles ("--selftest-model", approving a download on the
// user's behalf). Lines go to the "selftest" log category with truth values written 1 or 0.
// The first two end the process when done; the model test never does.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "halyard/base/foundation/clock.h"
#include "halyard/base/foundation/main_executor.h"
#include "halyard/base/foundation/workers.h"
#include "halyard/helpers/model_manager/model_state.h"
#include "halyard/phonelink/pairing/pairing.h"
#include "halyard/phonelink/rendezvous/pairing_cloud.h"

namespace halyard {

class ModelManager;
class PhoneLinkMonitor;

struct PunchSelfTest {
  PairingCloud& cloud;
  Workers& workers;  // record reads never run on the main thread
  MainExecutor& main;
  Clock& clock;
  // The paired phone as stored under "homestead.pairedDevice"; nothing when none reads.
  std::function<std::optional<PairedDevice>()> pairedDevice;
  std::function<void(int)> exit;

  void run() const;
};

// What the phone-link test plays its events on.
class LinkEvents {
 public:
  virtual ~LinkEvents() = default;
  virtual void connectionOpened(const std::string& name) = 0;
  virtual void beginRequest() = 0;
  virtual void beginWriting() = 0;
  virtual void endRequest() = 0;
  virtual void connectionClosed() = 0;
  virtual std::string stateText() const = 0;
  virtual std::optional<std::string> deviceName() const = 0;
};

class MonitorLinkEvents final : public LinkEvents {
 public:
  explicit MonitorLinkEvents(PhoneLinkMonitor& monitor) : monitor_(monitor) {}
  void connectionOpened(const std::string& name) override;
  void beginRequest() override;
  void beginWriting() override;
  void endRequest() override;
  void connectionClosed() override;
  std::string stateText() const override;
  std::optional<std::string> deviceName() const override;

 private:
  PhoneLinkMonitor& monitor_;
};

struct LinkSelfTest {
  static constexpr std::chrono::milliseconds kSettle{100};
  LinkEvents& link;
  MainExecutor& main;
  std::function<void(int)> exit;

  void run() const;
};

// What the model test follows.
class ModelWatch {
 public:
  virtual ~ModelWatch() = default;
  virtual ModelState state() const = 0;
  virtual void download() = 0;
};

class ManagerModelWatch final : public ModelWatch {
 public:
  explicit ManagerModelWatch(ModelManager& manager) : manager_(manager) {}
  ModelState state() const override;
  void download() override;

 private:
  ModelManager& manager_;
};

struct ModelSelfTest {
  static constexpr std::chrono::seconds kCheck{1};
  static constexpr int kChecks = 240;
  ModelWatch& model;
  MainExecutor& main;
  std::function<void()> done;  // when it stops (tests)

  void run() const;
};

}  // namespace halyard
