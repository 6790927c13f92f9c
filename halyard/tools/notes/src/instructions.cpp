// The standing instructions: one Markdown file at the top of the document root that the
// remember tool appends dated lines to and the agent reads back into the model's context.

#include <ctime>

#include "common/atomic_file.h"
#include "common/read_file.h"
#include "common/unicode_case.h"
#include "common/utf8.h"
#include "halyard/base/engine_config/engine_files.h"
#include "halyard/tools/notes/agent_files.h"
#include "halyard/base/settings/helper_control.h"
#include "halyard/base/text/graphemes.h"

namespace halyard {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader =
    "# Agent Instructions\n"
    "\n"
    "Standing directions for Bramble, the assistant that lives on this computer. It reads this file at the start of "
    "every conversation. Edit or delete lines freely — this file is yours.\n";

// Counted in graphemes, not bytes.
constexpr size_t kReadLimit = 4000;

// The day is that of the computer's local time zone. Ten characters and the terminator fit the
// buffer for four-digit years.
std::string localDate(Clock::WallTime now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

}  // namespace

std::optional<fs::path> AgentFiles::instructionsURL() const {
  if (!root_) return std::nullopt;
  return *root_ / instructionsFileName;
}

// Reads the whole file, adds one bullet line and writes it back atomically. Whitespace is trimmed
// only at the ends of the text, so line breaks inside it stay.
AgentResult<fs::path> AgentFiles::remember(std::string_view text, Clock::WallTime now, const AppPaths& paths,
                                           HelperControl& helpers) const {
  auto file = instructionsURL();
  if (!file) return common::fail(AgentError::config("no document root configured"));
  std::string_view fact = common::trim_unicode_whitespace(text);
  if (fact.empty()) return common::fail(AgentError::config("nothing to remember"));

  std::string existing;
  std::error_code ec;
  if (fs::exists(*file, ec)) {
    auto read = common::read_whole_file(*file);
    // Going on with empty text here would replace the user's file with the header and a single
    // line, so a failed read ends the call. The UTF-8 check below guards the file in the same way.
    if (!read) {
      return common::fail(AgentError::config("could not read " + file->string() + " (" + read.error().message() +
                                             "); it was left as it is and nothing was remembered"));
    }
    if (!common::is_valid_utf8(*read)) {
      return common::fail(AgentError::config(file->string() +
                                             " is not UTF-8 text; it was left as it is and nothing was remembered. "
                                             "Ask the user to save it as UTF-8 or move it aside."));
    }
    existing = std::move(*read);
  }
  // The header goes in when the file is absent or empty; a user who deletes the header but keeps
  // other text does not get it back.
  if (existing.empty()) existing = kHeader;
  // Without this, the bullet would join a last line that the user left without a newline.
  if (existing.back() != '\n') existing += '\n';
  existing += "- " + std::string(fact) + " *(added " + localDate(now) + ")*\n";
  if (auto written = common::write_file_atomic(*file, existing); !written) {
    return common::fail(AgentError::service(written.error().text(*file)));
  }
  excludeInstructionsFromIndex(paths, helpers);
  return *file;
}

// Gives nothing when the file is missing, unreadable, not UTF-8 or blank, so callers cannot tell
// these cases apart.
std::optional<std::string> AgentFiles::readInstructions() const {
  auto file = instructionsURL();
  if (!file) return std::nullopt;
  auto read = common::read_whole_file(*file);
  if (!read || !common::is_valid_utf8(*read)) return std::nullopt;
  std::string_view trimmed = common::trim_unicode_whitespace(*read);
  if (trimmed.empty()) return std::nullopt;
  if (graphemeCount(trimmed) <= kReadLimit) return std::string(trimmed);
  // remember appends at the end, so the end is kept and the oldest text is lost first. The
  // ellipsis marks the cut and comes on top of the limit.
  return "…" + std::string(graphemeSuffix(trimmed, kReadLimit));
}

void AgentFiles::excludeInstructionsFromIndex(const AppPaths& paths, HelperControl& helpers) {
  // The qualifier is needed: inside this method the plain name means the method itself. The
  // watcher is restarted only when the call returns true.
  if (halyard::excludeInstructionsFromIndex(paths)) helpers.restartWatcher("icloud");
}

}  // namespace halyard
