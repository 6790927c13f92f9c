#pragma once
// An agent backend whose turns the test plays: each stream() opens a stream the test feeds
// with play(), and the other calls are recorded. Link halyard_agent_types to use it.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "halyard/tools/agent_types/agent_backend.h"

namespace testkit {

class ScriptedBackend final : public halyard::AgentBackend {
 public:
  halyard::AgentEventStream stream(std::vector<halyard::ChatMessage> conversation) override {
    histories.push_back(std::move(conversation));
    streams.emplace_back();
    return streams.back();
  }
  void setAsker(std::optional<halyard::Asker>) override {}
  // The test ends a cancelled turn's stream itself, so that late events can still arrive.
  void cancel() override { ++cancels; }
  std::optional<std::string> availability(const common::CancelFlag&) override { return reason; }
  void warmUp(const common::CancelFlag&) override { ++warmUps; }
  std::optional<std::string> title(const std::string& question, const std::string& answer,
                                   const common::CancelFlag&) override {
    titleRequests.push_back(question + "|" + answer);
    return modelTitle;
  }

  // Feeds the newest turn; `finish` ends its stream after the events.
  void play(std::vector<halyard::AgentEvent> events, bool finish = true) {
    for (auto& event : events) streams.back().yield(std::move(event));
    if (finish) streams.back().finish();
  }

  std::vector<std::vector<halyard::ChatMessage>> histories;
  std::deque<halyard::AgentEventStream> streams;
  int cancels = 0;
  int warmUps = 0;
  std::optional<std::string> reason;
  std::vector<std::string> titleRequests;
  std::optional<std::string> modelTitle = "Model title";
};

}  // namespace testkit
