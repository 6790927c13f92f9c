// A POST /v1/messages body: reading it into records, then the steps the handler takes on a
// request that read (parameter checks, bounds, tools and tool choice, the conversation's
// template messages) never fail other than with an error.

#include <cstdint>
#include <string_view>

#include "tessel/server/anthropic/checks.h"
#include "tessel/server/anthropic/conversation.h"
#include "tessel/server/anthropic/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace anthropic = tessel::server::anthropic;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = anthropic::read_messages_request(body);
  if (!request.ok()) return 0;
  (void)anthropic::parameter_refusal(*request);
  (void)anthropic::check_messages_bounds(*request);
  (void)anthropic::normalized_tools(*request);
  (void)anthropic::map_tool_choice(request->tool_choice);
  auto messages = anthropic::template_messages(*request, anthropic::system_text_of(*request));
  if (messages.ok()) {
    for (const auto& message : *messages) (void)message.view();
  }
  return 0;
}
