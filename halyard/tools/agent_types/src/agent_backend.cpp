/*
 * Gives backends that do not override warmUp() and title() defaults that do nothing, and turns an
 * unavailable backend's reason into a stream already finished when it is returned.
 */
#include "halyard/tools/agent_types/agent_backend.h"

namespace halyard {

void AgentBackend::warmUp(const common::CancelFlag&) {}

std::optional<std::string> AgentBackend::title(const std::string&, const std::string&, const common::CancelFlag&) {
  return std::nullopt;
}

AgentEventStream UnavailableBackend::stream(std::vector<ChatMessage>) {
  AgentEventStream events;
  events.yield(events::Failed{reason_});
  events.yield(events::Done{});
  events.finish();
  return events;
}

}  // namespace halyard
