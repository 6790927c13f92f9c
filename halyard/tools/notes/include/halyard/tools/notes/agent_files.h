#pragma once
// The assistant's files in the user's indexed document root: notes and the standing
// instructions. A note is a pair of files with one base name in "Bramble Notes": a visible
// .rtf the user opens, and a hidden Markdown twin that the document index reads and cites
// ("Bramble Notes/<name>.md"). The twin is hidden through the folder's freedesktop ".hidden"
// list, which file managers honour and the indexer never reads (it skips dot files).
//
// Nothing is held between calls: all state is the files. Refusals are AgentError values whose
// texts go to the model word for word; housekeeping the user did not ask for (hiding a twin,
// copying a date, moving the legacy folder) ignores its own failures.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halyard/base/foundation/agent_error.h"
#include "halyard/base/foundation/app_paths.h"
#include "halyard/base/foundation/clock.h"

namespace halyard {

struct AppConfig;
class HelperControl;

struct AgentNote {
  std::filesystem::path rtf;       // the visible rich text
  std::filesystem::path markdown;  // the hidden twin beside it

  static AgentNote forRtf(std::filesystem::path rtf);

  std::string name() const;         // base name of the .rtf
  std::string fileName() const;     // "<name>.rtf"
  std::string indexedPath() const;  // "Bramble Notes/<name>.md"

  bool operator==(const AgentNote&) const = default;
};

class AgentFiles {
 public:
  static constexpr std::string_view notesFolderName = "Bramble Notes";
  static constexpr std::string_view legacyNotesFolderName = "Homestead Notes";
  static constexpr std::string_view instructionsFileName = "Agent Instructions.md";

  // The configured document root, "~" expanded; nothing when absent or empty.
  static std::optional<std::filesystem::path> documentRoot(const AppConfig& config, const AppPaths& paths);

  explicit AgentFiles(std::optional<std::filesystem::path> documentRoot) : root_(std::move(documentRoot)) {}
  AgentFiles(const AppConfig& config, const AppPaths& paths) : root_(documentRoot(config, paths)) {}

  // The notes folder; a legacy folder is moved into its place first. `create` makes it.
  AgentResult<std::filesystem::path> notesFolder(bool create) const;

  static std::string sanitizeNoteName(std::string_view title);
  static std::string normalizedTitle(std::string_view name);
  static bool noteExists(std::string_view name, const std::filesystem::path& folder);
  // Every .rtf of the folder, in directory order; empty when it cannot be read.
  static std::vector<AgentNote> listNotes(const std::filesystem::path& folder);

  AgentResult<AgentNote> save(std::string_view title, std::string_view content) const;
  // Writes the rich text and the twin (with a final line feed), hides the twin and gives it
  // the rich text's modification date.
  static AgentResult<void> write(const AgentNote& note, std::string_view markdown);
  AgentResult<AgentNote> resolve(std::string_view name) const;
  AgentResult<AgentNote> append(std::string_view name, std::string_view text) const;
  AgentResult<AgentNote> update(std::string_view name, std::string_view text) const;
  AgentResult<AgentNote> remove(std::string_view name) const;

  // Brings twins back in step with rich text the user edited, deleted or added by hand; the
  // indexed paths whose twin changed or went away.
  std::vector<std::string> syncNotes() const;
  std::vector<std::string> noteNames() const;
  // The visible .rtf of a cited "Bramble Notes/<name>.md", when it exists.
  std::optional<std::filesystem::path> visibleNote(std::string_view indexedPath) const;

  // Standing instructions.
  std::optional<std::filesystem::path> instructionsURL() const;
  // Appends "- <text> *(added YYYY-MM-DD)*" (the local date of `now`), starting the file with
  // its header; then keeps the file out of the index. A file that is not UTF-8 is refused and
  // left as it is.
  AgentResult<std::filesystem::path> remember(std::string_view text, Clock::WallTime now, const AppPaths& paths,
                                              HelperControl& helpers) const;
  // The file's trimmed text, its last 4000 characters behind "…" when longer; nothing when
  // missing, unreadable or blank.
  std::optional<std::string> readInstructions() const;
  // Adds the file's name to quarry's exclude_globs once, and restarts quarry's watcher then.
  static void excludeInstructionsFromIndex(const AppPaths& paths, HelperControl& helpers);

  // Hidden-flag and date housekeeping, shared with the tests.
  static bool isHidden(const std::filesystem::path& file);
  static std::optional<std::filesystem::file_time_type> modificationDate(const std::filesystem::path& file);

 private:
  std::optional<std::filesystem::path> root_;

  std::optional<AgentNote> matchLegacyNote(const std::filesystem::path& folder, std::string_view key) const;
  static std::optional<AgentNote> adoptLegacyNote(const std::filesystem::path& markdownFile);
};

}  // namespace halyard
