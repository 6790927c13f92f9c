// A POST /v1/chat/completions body: reading it into records, then the steps the handler takes on
// a request that read (unknown-field rule, bounds, media extraction, message normalisation, logit
// bias) never fail other than with an error.

#include <cstdint>
#include <string_view>

#include "tessel/server/openai/chat_bounds.h"
#include "tessel/server/openai/normalize.h"
#include "tessel/server/openai/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = tessel::server::openai::read_chat_request(body);
  if (!request.ok()) return 0;
  (void)tessel::server::openai::refuse_unknown_fields(*request);
  (void)tessel::server::openai::check_chat_bounds(*request);
  (void)tessel::server::openai::extract_request_media(request->messages);
  for (const auto& message : request->messages) {
    auto owned = tessel::server::openai::to_template_message(message);
    (void)owned.view();
  }
  (void)tessel::server::openai::parse_logit_bias(request->logit_bias);
  return 0;
}
