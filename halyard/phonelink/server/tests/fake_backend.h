#pragma once
// A scripted agent backend for the phone link's tests: the test yields the turn's events into
// its stream (from the test's thread) and sets what availability answers.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halyard/tools/agent_types/agent_backend.h"

namespace halyard::testing_phone {

class FakeBackend final : public AgentBackend {
 public:
  AgentEventStream events;  // what stream() hands out
  std::optional<std::string> reason;

  AgentEventStream stream(std::vector<ChatMessage> conversation) override {
    std::lock_guard lock(mutex_);
    conversations_.push_back(std::move(conversation));
    return events;
  }
  void setAsker(std::optional<Asker> asker) override {
    std::lock_guard lock(mutex_);
    asker_ = std::move(asker);
  }
  void cancel() override {}
  std::optional<std::string> availability(const common::CancelFlag&) override { return reason; }

  // Yields every event and finishes the stream.
  void script(const std::vector<AgentEvent>& all) {
    for (const auto& event : all) events.yield(event);
    events.finish();
  }
  std::vector<std::vector<ChatMessage>> conversations() const {
    std::lock_guard lock(mutex_);
    return conversations_;
  }
  std::optional<Asker> asker() const {
    std::lock_guard lock(mutex_);
    return asker_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<ChatMessage>> conversations_;
  std::optional<Asker> asker_;
};

// A factory that hands out the queued backends in order, counting its calls; with none queued it
// fails with `failure`.
struct FakeFactory {
  std::vector<std::shared_ptr<FakeBackend>> queued;
  std::string failure = "The model isn't downloaded yet.";
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  std::shared_ptr<FakeBackend> add() {
    queued.push_back(std::make_shared<FakeBackend>());
    return queued.back();
  }
  BackendFactory factory() {
    return [this]() -> AgentResult<std::shared_ptr<AgentBackend>> {
      const int index = (*calls)++;
      if (index >= static_cast<int>(queued.size())) return common::fail(AgentError::config(failure));
      return std::shared_ptr<AgentBackend>(queued[static_cast<size_t>(index)]);
    };
  }
};

}  // namespace halyard::testing_phone
