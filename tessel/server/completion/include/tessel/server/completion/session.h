#pragma once
// The session a generation request names with "x-session-id": touched in the server's session
// cache, and the prompt-cache slot hint the engine is given for it (it only logs the hint; the
// family's prompt cache keeps the server's slot count).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/server/http/route.h"

namespace tessel::server::completion {

struct Session {
  std::optional<std::string> id;
  std::optional<uint64_t> slot_hint;  // the sessions held after the touch, plus 4
};

// A header value that is not header text counts as absent: no session, no hint. The lookup is
// logged at debug level as `log_message` under `log_target`.
Session touch_session(const AppState& state, const HttpRequest& http, const std::string& model_id,
                      std::string_view log_target, std::string_view log_message);

}  // namespace tessel::server::completion
