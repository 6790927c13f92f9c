#pragma once
// Log calls that cost nothing when their level is off.

#include "common/log.h"

// Emits an event only when its level may reach anyone (common::log_enabled): otherwise neither
// the message nor the fields are built. Debug and trace events with built fields go through it:
//   COMMON_LOG(LogLevel::Debug, kTarget, "step", {{"n", std::to_string(n)}});
#define COMMON_LOG(level, target, ...)                                             \
  do {                                                                             \
    if (::common::log_enabled(level)) ::common::log(level, target, __VA_ARGS__); \
  } while (false)
