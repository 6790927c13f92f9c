// The second system message of every request: what changes from one request to the next.

#include <ctime>
#include <memory>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "common/utf8.h"
#include "halyard/agent/backend/local_agent_backend.h"
#include "halyard/tools/notes/agent_files.h"

namespace halyard {
namespace {

// Indexed by tm_wday, which counts from 0 for Sunday, so the order matters.
constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// localtime_r fills a struct of the caller's own; plain localtime may share one static buffer
// between threads.
std::tm localParts(std::time_t time) {
  std::tm parts{};
  localtime_r(&time, &parts);
  return parts;
}

// strftime returns 0 when the text does not fit, which gives an empty string here. A date with a
// four-digit year takes 10 of the 64 bytes.
std::string formatted(const std::tm& parts, const char* pattern) {
  char text[64];
  const size_t length = std::strftime(text, sizeof text, pattern, &parts);
  return std::string(text, length);
}

std::string day(const std::tm& parts) { return formatted(parts, "%Y-%m-%d"); }

std::string day(Clock::WallTime time) { return day(localParts(std::chrono::system_clock::to_time_t(time))); }

// The same wall-clock time `days` calendar days away; `parts` itself when that cannot be made.
std::tm daysAway(const std::tm& parts, int days) {
  std::tm moved = parts;
  // mktime normalises a day outside the month: 31 January plus 1 is day 32, which becomes 1
  // February. It also recomputes tm_wday, from which dateLine takes tomorrow's weekday name.
  moved.tm_mday += days;
  // A negative value has mktime work out daylight saving for the new date. Today's flag, carried
  // across a clock change, could shift the hour and, near midnight, even the day.
  moved.tm_isdst = -1;
  if (std::mktime(&moved) == static_cast<std::time_t>(-1)) return parts;
  return moved;
}

// The identifier of the zone the process runs in, detected afresh each time.
std::string timeZoneID() {
  // detectHostTimeZone hands over ownership of the zone, so the unique_ptr has to delete it.
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  if (!zone) return "UTC";
  icu::UnicodeString id;
  zone->getID(id);
  std::string text;
  id.toUTF8String(text);
  return text;
}

const char* onOff(bool on) { return on ? "on" : "off"; }

}  // namespace

std::string LocalAgentBackend::dateLine(Clock::WallTime now) {
  // The three dates come from the one instant passed in, so they agree with each other even when
  // midnight passes while the line is built.
  const std::tm today = localParts(std::chrono::system_clock::to_time_t(now));
  const std::tm tomorrow = daysAway(today, 1);
  const std::tm yesterday = daysAway(today, -1);
  return "Today is " + std::string(kWeekdays[today.tm_wday]) + " " + day(today) + ", " + formatted(today, "%H:%M") +
         " " + timeZoneID() + ". Tomorrow is " + kWeekdays[tomorrow.tm_wday] + " " + day(tomorrow) +
         "; yesterday was " + day(yesterday) + ".";
}

std::optional<std::string> LocalAgentBackend::placeForTurn(const std::optional<Asker>& asker) const {
  return builtins_.placeForTurn(asker);
}

std::string LocalAgentBackend::buildContextBlock(const std::optional<Asker>& asker, const common::CancelFlag* cancel) {
  const Clock::WallTime now = services_.clock.wallNow();
  {
    // The lock covers just this check, because the index request and file reads below may be slow
    // and stream(), cancel() and setAsker() need the same mutex. A block made at 12:00:00 is
    // reused at 12:00:59 and rebuilt at 12:01:00. A hit does not compare askers, so setAsker() has
    // to clear the cache.
    std::lock_guard lock(mutex_);
    if (contextCache_ && now - contextCache_->second < kContextLifetime) return contextCache_->first;
  }
  std::vector<std::string> lines{"Current context:", dateLine(now)};
  if (const std::string name = services_.userFullName(); !name.empty())
    lines.push_back("The user is " + name + " — \"Me\" in message transcripts.");

  const IndexStatus status = services_.index.fetch(cancel);
  const AppSettings settings = AppSettings::load(services_.paths);
  // There are three outcomes: counts when the index answered, a notice when it gave an error and
  // the setting is off, and no line at all when it gave an error although the setting is on. The
  // messages below follow the same pattern.
  if (!status.documentsError) {
    std::string line = "Documents: " + std::to_string(status.documents.indexed) + " indexed from your Documents folder";
    if (status.documents.lastScan) line += ", last scanned " + day(*status.documents.lastScan);
    lines.push_back(line + ".");
  } else if (!settings.icloudEnabled) {
    lines.push_back("Document search is turned off in Settings.");
  }
  if (!status.messagesError) {
    // A count that stopped at its limit gets a plus, so 200 reads "200+ conversations indexed" and
    // is not taken for the full number.
    std::string line = "Messages: " + std::to_string(status.messages.chats) + (status.messages.chatsAtLimit ? "+" : "") +
                       " conversations indexed";
    if (status.messages.mostRecent) line += ", newest message " + day(*status.messages.mostRecent);
    line += settings.attachmentsEnabled ? ". Text from shared photos and files appears as [attachment …] lines." : ".";
    lines.push_back(line);
  } else if (!settings.imessageEnabled) {
    lines.push_back("Message search is turned off in Settings.");
  }

  if (const auto place = placeForTurn(asker)) {
    lines.push_back("The user is in or near " + *place + ".");
  } else {
    lines.push_back(
        "You do NOT know where the user is — they haven't shared a location. If a question depends on where they are, "
        "ask which town or area they mean. Never assume one, and never search for the words \"near me\".");
  }
  if (!settings.webSearchEnabled) {
    lines.push_back(
        "Web search is turned off in Settings — you have no access to the internet this conversation. Say so plainly if "
        "a question needs it, and offer to turn it on.");
  }
  std::string changeable = std::string("web search ") + onOff(settings.webSearchEnabled) + ", document indexing " +
                           onOff(settings.icloudEnabled) + ", message indexing " + onOff(settings.imessageEnabled) +
                           ", attachment indexing " + onOff(settings.attachmentsEnabled);
  if (!asker) changeable += ", location sharing " + std::string(rawValue(services_.place.sharing()));
  lines.push_back("Settings you can change with update_setting: " + changeable + ".");
  if (const auto instructions = AgentFiles(config_, services_.paths).readInstructions()) {
    lines.push_back("Standing instructions from the user (their editable " + std::string(AgentFiles::instructionsFileName) +
                    "; follow them):\n" + *instructions);
  }

  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  // The account name and the instructions file are outside text; the request must stay UTF-8.
  std::string block = common::utf8_lossy(joined);
  // Two callers that both missed the cache may each build a block; the later one to finish
  // replaces the other's. The stored time is the one read at the start, so the time spent building
  // counts towards the block's age.
  std::lock_guard lock(mutex_);
  contextCache_ = std::pair{block, now};
  return block;
}

}  // namespace halyard
