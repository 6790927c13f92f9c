#pragma once
// Halyard's log: each line belongs to a category (the part of the app that wrote it) and goes
// through the shared log facility (common/log.h) with the target "halyard.<category>". The app
// installs installAppLog() at launch, which writes every line to logs/halyard.log in its data
// folder and to stderr; tests read the lines with common::LogCapture and logCategory().

#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "halyard/foundation/app_paths.h"

namespace halyard {

enum class LogCategory {
  general,      // lines without a category of their own (file and process failures)
  server,       // the phone-link server
  permissions,  // the permission monitor
  quickaccess,  // the status-bar item and hot key
  selftest,     // the command-line self-tests
  pairing,      // phone pairing
  punch,        // UDP hole punching
};

std::string_view logCategoryName(LogCategory category);
// The log target of a category: "halyard." + its name.
std::string logTarget(LogCategory category);
// The category of an event written through this channel, or nothing for other events.
std::optional<LogCategory> logCategory(const common::LogEvent& event);

// Writes one line; `text` is the whole line as the reader should see it.
void logLine(LogCategory category, common::LogLevel level, std::string text);
inline void logInfo(LogCategory category, std::string text) {
  logLine(category, common::LogLevel::Info, std::move(text));
}
inline void logError(LogCategory category, std::string text) {
  logLine(category, common::LogLevel::Error, std::move(text));
}

// Sends every line at or above `minLevel` to <logs>/halyard.log (created with its folder, lines
// appended, each stamped with the UTC time) and to stderr. Once per process; false when a
// destination was installed already. A log file that cannot be opened leaves stderr alone.
bool installAppLog(const AppPaths& paths, common::LogLevel minLevel = common::LogLevel::Info);

}  // namespace halyard
