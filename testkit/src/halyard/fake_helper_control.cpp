/*
 * Records the requests made to it and answers from values the test sets. Completion callbacks are
 * queued until finishSetEngine(), so a test decides when an engine switch finishes.
 */
#include "testkit/halyard/fake_helper_control.h"

namespace testkit {

void FakeHelperControl::setEngine(std::string_view engine, bool enabled, std::function<void()> done) {
  engineSwitches.emplace_back(engine, enabled);
  pending_.push_back(std::move(done));
}

std::optional<std::filesystem::path> FakeHelperControl::engineBinary(std::string_view engine) {
  auto found = binaries.find(std::string(engine));
  if (found == binaries.end()) return std::nullopt;
  return found->second;
}

bool FakeHelperControl::validateEngineConfig(std::string_view configText, const std::filesystem::path&) {
  validated.emplace_back(configText);
  return accepts(configText);
}

size_t FakeHelperControl::finishSetEngine() {
  // Taken out before running, so a callback that calls setEngine() queues work for the next round.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& done : pending) done();
  return pending.size();
}

}  // namespace testkit
