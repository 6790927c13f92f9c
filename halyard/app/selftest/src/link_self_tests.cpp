/*
 * Exercises the phone rendezvous, the phone link state and the model download from inside the
 * running app, reporting through log lines instead of return values. The rendezvous check does its
 * lookups on a worker and posts the exit back to main, while the link and model checks chain
 * themselves through timers on main. What they need between ticks is held by the pending
 * callbacks, so the test object itself may be gone after run() returns. The executors, link, cloud
 * and model it refers to must outlive the run.
 */
#include "halyard/app/selftest/link_self_tests.h"

#include <array>
#include <cmath>
#include <vector>

#include "halyard/helpers/model_manager/model_manager.h"
#include "halyard/phonelink/rendezvous/peer_record.h"
#include "halyard/phonelink/monitor/phone_link_monitor.h"
#include "halyard/app/selftest/self_test_log.h"

namespace halyard {

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the records' epoch.
constexpr double kRecordEpoch = 978307200;

// Shifts Unix time to the records' epoch, so the result can be subtracted from a record's
// timestamps directly: Unix second 978307260 gives 60.
double recordNow(const Clock& clock) {
  return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count() - kRecordEpoch;
}

// Drops the fraction towards zero: an age of 12.7 gives "12". A `then` that lies 1.5 seconds
// ahead, as with clocks that disagree, gives "-1".
std::string wholeSecondsSince(double then, double now) {
  return std::to_string(static_cast<long long>(std::trunc(now - then)));
}

}  // namespace

void PunchSelfTest::run() const {
  // The stored pairing lives in the user defaults, read on this (the main) thread; the records
  // are read on a worker.
  const std::optional<PairedDevice> paired = pairedDevice ? pairedDevice() : std::nullopt;
  // Captures pointers to the members and copies of `paired` and `exit`, not `this`, because the
  // worker may run after this object has gone.
  workers.run([cloud = &cloud, main = &main, clock = &clock, paired, exit = exit](const common::CancelFlag&) {
    const auto status = cloud->accountStatus();
    // A failed status call is logged as -1 and does not stop the lookups below.
    selftest_log::line("PUNCHTEST rendezvous account status=" +
                       std::to_string(status.ok() ? static_cast<int>(status.value()) : -1));
    // A failed or missing record skips to the next role, so the other side is still reported.
    for (DeviceRole role : {DeviceRole::mac, DeviceRole::phone}) {
      const std::string name(deviceRoleName(role));
      // fetch() takes the asking side's role and reads the other side's record.
      const auto fetched = cloud->fetch(otherRole(role));
      if (!fetched.ok()) {
        selftest_log::error("PUNCHTEST " + name + " fetch failed: " + fetched.error().description());
        continue;
      }
      // A fetch can succeed and still carry no value: the server answered, but holds no record for
      // that role.
      if (!fetched.value()) {
        selftest_log::error("PUNCHTEST " + name + ": no record");
        continue;
      }
      const PeerRecord& record = *fetched.value();
      const double now = recordNow(*clock);
      const std::string lastDial =
          record.connectRequestedAt ? wholeSecondsSince(*record.connectRequestedAt, now) : std::string("never");
      selftest_log::line("PUNCHTEST " + name + " name=" + record.deviceName +
                         " heartbeat=" + wholeSecondsSince(record.heartbeatAt, now) + "s endpoints=[" +
                         selftest_log::joined(record.endpointList, ",") + "] lastDial=" + lastDial);
      // The key decides the match, not the name: a renamed phone still gives 1, and another phone
      // with the same name gives 0.
      if (role == DeviceRole::phone && paired) {
        selftest_log::line("PUNCHTEST phone identity matchesPaired=" +
                           std::string(selftest_log::digit(record.pubKeyAgreement == paired->pubKeyAgreement)) +
                           " pairedWith=" + paired->name);
      }
    }
    // Posted after the last line is logged, and with code 0 whatever the lookups gave: the outcome
    // is read from the log, not from the exit code.
    main->post([exit] {
      if (exit) exit(0);
    });
  });
}

void MonitorLinkEvents::connectionOpened(const std::string& name) { monitor_.connectionOpened(name); }
void MonitorLinkEvents::beginRequest() { monitor_.requestBegan(); }
void MonitorLinkEvents::beginWriting() { monitor_.beginWriting(); }
void MonitorLinkEvents::endRequest() { monitor_.endRequest(); }
void MonitorLinkEvents::connectionClosed() { monitor_.connectionClosed(); }
std::optional<std::string> MonitorLinkEvents::deviceName() const { return monitor_.deviceName(); }

std::string MonitorLinkEvents::stateText() const {
  using Kind = PhoneLinkMonitor::State::Kind;
  const auto& state = monitor_.state();
  switch (state.kind) {
    case Kind::unpaired:
      return "unpaired";
    case Kind::idle:
      return "idle";
    case Kind::connected:
      return "connected";
    case Kind::working:
      return std::string("working(writing: ") + (state.writing ? "true" : "false") + ")";
  }
  // Reached just for a value outside the enum. Without a default case, the compiler can warn when
  // a new Kind is not handled above.
  return "unknown";
}

namespace {

// `label` names the state expected after `event`, so it is logged one wait later. It must point to
// a string that outlives the timers, such as a literal.
struct LinkStep {
  std::function<void(LinkEvents&)> event;
  const char* label;
};

// Waits, logs the monitor under `label`, then plays the step at `next` (or ends the process).
void logThenContinue(const LinkSelfTest& test, const std::shared_ptr<std::vector<LinkStep>>& steps, size_t next,
                     const char* label) {
  // The callback holds its own copy of the test and a share of the steps, which keeps both alive
  // from one timer to the next.
  test.main.postAfter(LinkSelfTest::kSettle, [test, steps, next, label] {
    selftest_log::line(std::string("LINKTEST ") + label + " state=" + test.link.stateText() +
                       " phone=" + test.link.deviceName().value_or("-"));
    // Five steps give six lines: `next` runs from 0 to 5, and at 5 the last event has been logged
    // and there is nothing left to play.
    if (next == steps->size()) {
      if (test.exit) test.exit(0);
      return;
    }
    // The event runs as its own task while the next line's wait is under way.
    const LinkStep& step = (*steps)[next];
    // Copies the event into the task, so the task does not depend on the step list still existing
    // when it runs.
    test.main.post([&link = test.link, event = step.event] { event(link); });
    logThenContinue(test, steps, next + 1, step.label);
  });
}

}  // namespace

void LinkSelfTest::run() const {
  auto steps = std::make_shared<std::vector<LinkStep>>(std::vector<LinkStep>{
      {[](LinkEvents& link) { link.connectionOpened("Selftest iPhone"); }, "authenticated"},
      {[](LinkEvents& link) { link.beginRequest(); }, "asked"},
      {[](LinkEvents& link) { link.beginWriting(); }, "firstToken"},
      {[](LinkEvents& link) { link.endRequest(); }, "answered"},
      {[](LinkEvents& link) { link.connectionClosed(); }, "hungUp"},
  });
  // "launch" labels the state found before any event has been played.
  logThenContinue(*this, steps, 0, "launch");
}

ModelState ManagerModelWatch::state() const { return manager_.state(); }
void ManagerModelWatch::download() { manager_.download(); }

namespace {

// Shared by the successive timer callbacks. `lastLogged` starts as Idle, so a model that is idle
// from the start gives no state line.
struct ModelRun {
  ModelSelfTest test;
  ModelState lastLogged = model_state::Idle{};
  int checks = 0;

  // Logs a change; true when the test stops here.
  bool observe() {
    // Read once, so that the comparison and both log lines speak of the same state.
    const ModelState state = test.model.state();
    if (state != lastLogged) {
      selftest_log::line("MODELTEST state=" + describe(state));
      lastLogged = state;
    }
    // From these four states the test expects no further progress, so failure and success both end
    // it with a "done" line.
    if (holds<model_state::UnsupportedHardware>(state) || holds<model_state::InsufficientDisk>(state) ||
        holds<model_state::Failed>(state) || holds<model_state::Ready>(state)) {
      selftest_log::line("MODELTEST done=" + describe(state));
      return true;
    }
    // Approves the download without asking anyone. This repeats at each check for as long as the
    // state stays NeedsDownload.
    if (holds<model_state::NeedsDownload>(state)) test.model.download();
    return false;
  }
};

void nextCheck(const std::shared_ptr<ModelRun>& run) {
  run->test.main.postAfter(ModelSelfTest::kCheck, [run] {
    // The count is tested before the state: the check numbered kChecks writes the timeout line and
    // ends the run, whatever the state is by then.
    if (++run->checks == ModelSelfTest::kChecks) {
      selftest_log::line("MODELTEST timeout state=" + describe(run->test.model.state()));
    } else if (!run->observe()) {
      // Returns early so that `done` is not called while checks are still to come.
      return nextCheck(run);
    }
    if (run->test.done) run->test.done();
  });
}

}  // namespace

void ModelSelfTest::run() const {
  auto state = std::make_shared<ModelRun>(ModelRun{*this});
  // The first look happens at once and is not counted as a check; a model that is already ready
  // ends the test without starting a timer.
  if (state->observe()) {
    if (done) done();
    return;
  }
  nextCheck(state);
}

}  // namespace halyard
