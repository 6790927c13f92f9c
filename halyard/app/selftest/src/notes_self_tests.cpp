/*
 * Runs the notes store on real files and checks that a note's rich text and its Markdown twin stay
 * a pair through saving, updating, a user's edit, deletion and the arrival of an older Markdown
 * file. The steps build on each other's files, so their order matters. A failed expectation is
 * counted and the run goes on, while a step that cannot be carried out throws and ends it. The
 * memory test uses the configured folders instead of a temporary root, so it notes the state of
 * the instructions file beforehand and puts it back after reporting.
 */
#include "halyard/app/selftest/notes_self_tests.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "common/atomic_file.h"
#include "common/read_file.h"
#include "halyard/base/engine_config/engine_toml.h"
#include "halyard/tools/notes/note_format.h"
#include "halyard/app/selftest/self_test_log.h"

namespace halyard {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFirstSave = "# Boiler\n\nServiced **March**.\n\n- vessel\n- radiators\n";
constexpr std::string_view kDuplicate = "Another one.";
constexpr std::string_view kUpdate = "# Boiler\n\nRebooked.\n";
constexpr std::string_view kUserEdit = "# Boiler\n\nI changed this myself.\n";
constexpr std::string_view kLegacy = "# Old\n\nFrom before.\n";
// The form in which sync() reports the note: the notes folder and the twin's name, even when the
// rich text is what changed.
constexpr std::string_view kTwinPath = "Bramble Notes/Boiler.md";

// A step that could not be carried out: the test stops there.
struct Threw {
  std::string description;
};

// Uses the overload that does not throw; a path that cannot be examined counts as missing.
bool fileExists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// Empty optional when the file cannot be read, which keeps that case apart from an empty file,
// read as "".
std::optional<std::string> readText(const fs::path& path) {
  auto read = common::read_whole_file(path);
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

// Text that could not be read contains nothing, so the check fails instead of crashing.
bool contains(const std::optional<std::string>& text, std::string_view part) {
  return text && text->find(part) != std::string::npos;
}

bool lists(const std::vector<std::string>& paths, std::string_view path) {
  return std::ranges::find(paths, path) != paths.end();
}

// Turns an error result into Threw, so the steps can be written one after another without testing
// each result.
template <class T>
T orThrow(AgentResult<T> result) {
  if (!result.ok()) throw Threw{result.error().description()};
  return std::move(result).value();
}

void orThrow(AgentResult<void> result) {
  if (!result.ok()) throw Threw{result.error().description()};
}

void writeOrThrow(const fs::path& path, std::string_view bytes) {
  if (auto written = common::write_file_atomic(path, bytes); !written) {
    throw Threw{written.error().text(path)};
  }
}

// Logs each result as it comes and counts the failures; a failed check does not stop the steps
// after it.
class Checks {
 public:
  void check(bool passed, std::string_view name) {
    if (!passed) ++failures;
    selftest_log::line("NOTETEST " + std::string(passed ? "pass" : "FAIL") + " " + std::string(name));
  }
  long failures = 0;
};

void notesSteps(const NotesSelfTest& test, const AgentFiles& files, const fs::path& root, Checks& checks) {
  orThrow(files.notesFolder(true));

  const AgentNote note = orThrow(files.save("Boiler", kFirstSave));
  checks.check(fileExists(note.rtf), "saved rich text");
  checks.check(fileExists(note.markdown), "saved twin");
  checks.check(AgentFiles::isHidden(note.markdown), "twin hidden");
  const auto rtf = readText(note.rtf);
  // RTF documents open with this group, so a twin written under the wrong extension would be
  // caught here.
  checks.check(rtf && rtf->starts_with("{\\rtf"), "rich text is rtf");
  checks.check(note.indexedPath().ends_with("Boiler.md"), "cites the twin");
  checks.check(note.rtf.filename() == "Boiler.rtf", "shows the rich text");

  // A second save under the same title must be refused; one that goes through counts as
  // refused only when its write fails.
  bool refused = true;
  if (files.notesFolder(true).ok()) refused = !files.save("Boiler", kDuplicate).ok();
  checks.check(refused, "colliding title refused");

  // Citations name the twin, so looking up that name has to lead back to the rich text the user
  // opens.
  const auto byTwin = files.resolve("Boiler.md");
  checks.check(byTwin.ok() && byTwin.value().rtf.filename() == "Boiler.rtf", "resolves by twin name");

  // The later steps keep using the two paths held in `current`, also after the files behind them
  // have been edited or removed.
  const AgentNote current = orThrow(files.resolve("Boiler.rtf"));
  orThrow(AgentFiles::write(current, kUpdate));
  checks.check(contains(readText(current.markdown), "Rebooked"), "update rewrote the twin");
  // An empty list means that sync() found nothing to change: an update made through the store must
  // not look like a user's edit.
  checks.check(test.sync(files).empty(), "update left the pair in step");

  writeOrThrow(current.rtf, NoteFormat::rtfData(kUserEdit));
  std::error_code dated;
  // Dates the edit a minute ahead, so it is plainly newer than the twin written moments ago, even
  // where file times are coarse. This avoids having to sleep.
  fs::last_write_time(current.rtf, fs::file_time_type::clock::now() + std::chrono::seconds(60), dated);
  if (dated) throw Threw{dated.message()};
  checks.check(lists(test.sync(files), kTwinPath), "user edit reported");
  checks.check(contains(readText(current.markdown), "I changed this myself"), "twin caught up");
  // A second pass over unchanged files must report nothing, or the same edit would come back at
  // each sync.
  checks.check(test.sync(files).empty(), "edit settled");

  std::error_code removed;
  // Stands for a user deleting the note: the hidden twin left behind has to be removed too, and
  // its path reported.
  fs::remove(current.rtf, removed);
  if (removed) throw Threw{removed.message()};
  checks.check(lists(test.sync(files), kTwinPath), "orphan reported");
  checks.check(!fileExists(current.markdown), "orphan removed");

  // Again a Markdown file without rich text, like the orphan just removed, but the expected
  // outcome is the opposite: it is kept, hidden and given an .rtf.
  const fs::path legacy = root / std::string(AgentFiles::notesFolderName) / "Old.md";
  writeOrThrow(legacy, kLegacy);
  (void)test.sync(files);
  // replace_extension() changes the path it is called on, so it works on a copy; `legacy` is
  // needed unchanged below.
  checks.check(fileExists(fs::path(legacy).replace_extension("rtf")), "legacy note rendered");
  checks.check(AgentFiles::isHidden(legacy), "legacy twin hidden");
  checks.check(test.sync(files).empty(), "legacy settled");
}

}  // namespace

void NotesSelfTest::run() const {
  // The process id keeps two runs at the same time out of each other's folder.
  const fs::path root = temporaryFolder / ("bramble-notes-selftest-" + std::to_string(pid));
  Checks checks;
  // The shared temporary folder is writable by everyone: a root someone else made under this
  // name is never written into or removed.
  bool made = false;
  try {
    // mkdir() creates and claims the name in one step and fails if anything is already there.
    // fs::create_directory would accept an existing directory without an error. Mode 0700 keeps
    // other users out.
    if (::mkdir(root.c_str(), 0700) != 0) throw Threw{root.string() + ": " + std::strerror(errno)};
    made = true;
    notesSteps(*this, AgentFiles(std::optional<fs::path>(root)), root, checks);
  } catch (const Threw& threw) {
    // An aborted run counts as a failure, so "failures=0" is not logged for steps that never ran.
    ++checks.failures;
    selftest_log::error("NOTETEST threw: " + threw.description);
  }
  selftest_log::line("NOTETEST done failures=" + std::to_string(checks.failures));
  if (made) {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
}

void MemorySelfTest::run() const {
  const AgentFiles files(config, paths);
  // The file's state has to be taken before remember() changes it. Existence and text are kept
  // apart, because a file may exist and still be unreadable.
  const auto instructions = files.instructionsURL();
  const bool instructionsExisted = instructions && fileExists(*instructions);
  const std::optional<std::string> heldText = instructions ? readText(*instructions) : std::nullopt;

  // Declared outside the try block because the cleanup needs its paths. The catch returns, so the
  // note is set whenever the cleanup is reached.
  std::optional<AgentNote> note;
  try {
    orThrow(files.notesFolder(true));
    note = orThrow(files.save(kTitle, kNote));
    const bool both = fileExists(note->rtf) && fileExists(note->markdown);
    const bool twinHidden = AgentFiles::isHidden(note->markdown);
    orThrow(files.remember(kFact, clock.wallNow(), paths, helpers));
    const bool remembered = contains(files.readInstructions(), "Selftest fact");
    const auto globs = EngineTOML::stringArray(paths.engineConfig("quarry"), "source", "exclude_globs");
    // Compares the whole list: a missing glob or an additional one both make this false.
    const bool excluded = globs == std::vector<std::string>{std::string(AgentFiles::instructionsFileName)};
    selftest_log::line("MEMTEST note=" + note->indexedPath() + " exists=" + selftest_log::word(both) +
                       " twinHidden=" + selftest_log::word(twinHidden) + " remembered=" +
                       selftest_log::word(remembered) + " excluded=" + selftest_log::word(excluded));
  } catch (const Threw& threw) {
    selftest_log::error("MEMTEST failed: " + threw.description);
    return;
  }

  std::error_code ignored;
  fs::remove(note->rtf, ignored);
  fs::remove(note->markdown, ignored);
  if (!instructions) return;
  // Tests whether the text was read, not whether it has content: a file that was empty before is
  // written back empty.
  if (heldText) {
    (void)common::write_file_atomic(*instructions, *heldText);
  } else if (!instructionsExisted) {
    fs::remove(*instructions, ignored);
  }
  // A file that existed but could not be read is left as remember() changed it: never deleted.
}

}  // namespace halyard
