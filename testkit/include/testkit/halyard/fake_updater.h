#pragma once
// An updater whose reports the test sends itself (from any thread) and whose checks it counts.

#include "halyard/app/updates/updater_model.h"

namespace testkit {

class FakeUpdater final : public halyard::Updater {
 public:
  void start(CanCheckHandler h) override { handler = std::move(h); }
  void checkForUpdates() override { ++checks; }
  CanCheckHandler handler;
  int checks = 0;
};

}  // namespace testkit
