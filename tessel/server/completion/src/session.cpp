/*
 * Ties a request to a client-named session and suggests how many prompt cache slots to keep. A
 * missing or malformed header gives an empty Session and leaves the cache alone.
 */
#include "tessel/server/completion/session.h"

#include "common/log.h"

namespace tessel::server::completion {

Session touch_session(const AppState& state, const HttpRequest& http, const std::string& model_id,
                      std::string_view log_target, std::string_view log_message) {
  Session session;
  const std::string* header = http.header("x-session-id");
  if (header == nullptr || !is_session_id(*header)) return session;
  session.id = *header;
  bool hit = false;
  size_t active = 0;
  {
    // One lock covers both calls, so the count belongs to the same moment as the touch; logging
    // waits until it is released.
    std::lock_guard lock(state.session_cache->mutex);
    hit = state.session_cache->cache.touch(SessionKey{model_id, *session.id});
    active = state.session_cache->cache.size();
  }
  // Four slots beyond the active sessions: 3 active give a hint of 7.
  session.slot_hint = active + 4;
  if (common::log_enabled(common::LogLevel::Debug)) {
    common::log(common::LogLevel::Debug, std::string(log_target), std::string(log_message),
                {{"model_id", model_id},
                 {"session_id", *session.id},
                 {"is_hit", hit ? "true" : "false"},
                 {"active_sessions", std::to_string(active)},
                 {"effective_prompt_cache_slots", std::to_string(*session.slot_hint)}});
  }
  return session;
}

}  // namespace tessel::server::completion
