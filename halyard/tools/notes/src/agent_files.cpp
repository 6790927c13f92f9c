/*
 * Keeps a note as a pair of files in one folder under the document root: the rich text the user
 * opens and a Markdown twin, marked hidden, whose path is the one reported for indexing. A name
 * from a caller goes through resolve, which compares normalized titles and hands append, update
 * and remove the pair to work on. The hidden mark and the copied modification date are state
 * shared on disk: by them syncNotes tells an edited note, a deleted note and a Markdown file of
 * the user's own apart. append builds on the twin, so edits made in the rich text count once
 * syncNotes has carried them over.
 */
#include "halyard/tools/notes/agent_files.h"

#include <unicode/uchar.h>

#include "common/atomic_file.h"
#include "common/read_file.h"
#include "common/unicode_case.h"
#include "common/utf8.h"
#include "file_marks.h"
#include "halyard/tools/notes/note_format.h"
#include "halyard/base/settings/app_files.h"
#include "halyard/base/text/graphemes.h"

namespace halyard {

namespace fs = std::filesystem;

namespace {

// The result keeps its dot, so "Plan.RTF" yields ".rtf" and callers compare with the dot included.
std::string lowerExtension(const fs::path& path) { return common::utf8_to_lower(path.extension().string()); }

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The suffix must be passed in lower case, since only the end of the text is lowered before the
// comparison.
bool endsWithCaseless(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return common::utf8_to_lower(text.substr(text.size() - suffix.size())) == suffix;
}

// The folder's direct entries, hidden ones included; none when it cannot be read.
std::vector<fs::path> entries(const fs::path& folder) {
  // Callers get a finished list, not a live iterator, so they can create and delete files in the
  // folder while they loop. The order is whatever the file system gives.
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) found.push_back(it->path());
  return found;
}

AgentError fileError(const common::AtomicWriteError& error, const fs::path& path) {
  return AgentError::service(error.text(path));
}

}  // namespace

AgentNote AgentNote::forRtf(fs::path rtf) {
  fs::path markdown = rtf;
  // Only the last extension is swapped, so "v1.2.rtf" pairs with "v1.2.md".
  markdown.replace_extension(".md");
  return {std::move(rtf), std::move(markdown)};
}

std::string AgentNote::name() const { return rtf.stem().string(); }
std::string AgentNote::fileName() const { return rtf.filename().string(); }
// Relative to the document root and naming the twin, not the rich text. visibleNote turns such a
// path back into the rich text file.
std::string AgentNote::indexedPath() const {
  return std::string(AgentFiles::notesFolderName) + "/" + markdown.filename().string();
}

std::optional<fs::path> AgentFiles::documentRoot(const AppConfig& config, const AppPaths& paths) {
  if (!config.documentRoot || config.documentRoot->empty()) return std::nullopt;
  return paths.expandTilde(*config.documentRoot);
}

// Without `create` the returned folder may not exist; listing it then simply gives no notes. With
// `create`, a folder that cannot be made is an error.
AgentResult<fs::path> AgentFiles::notesFolder(bool create) const {
  if (!root_) return common::fail(AgentError::config("no document root configured"));
  fs::path folder = *root_ / notesFolderName;
  fs::path legacy = *root_ / legacyNotesFolderName;
  std::error_code ec;
  // The old folder is taken over only while the new one is absent, so the two are never merged.
  // This can happen on a lookup too, not just on a save.
  if (!fs::exists(folder, ec) && fs::is_directory(legacy, ec)) fs::rename(legacy, folder, ec);
  if (create) {
    ec.clear();
    fs::create_directories(folder, ec);
    if (ec) return common::fail(AgentError::service("could not create " + folder.string() + ": " + ec.message()));
  }
  return folder;
}

// Makes a title usable as a single file name: "Q3/Q4: plan" becomes "Q3-Q4- plan". A title with
// nothing left becomes "Note", so the result is never empty.
std::string AgentFiles::sanitizeNoteName(std::string_view title) {
  std::string joined;
  for (char c : title) {
    joined += (c == '/' || c == ':' || c == '\\' || c == '\0') ? '-' : c;
  }
  // Leading dots go after the whitespace, so "  .plan" cannot produce a dot file and ".." cannot
  // survive as a name.
  std::string_view trimmed = common::trim_unicode_whitespace(joined);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  // The limit counts graphemes, not bytes, so an accented letter or an emoji is never cut in half.
  std::string name(graphemePrefix(trimmed, 60));
  return name.empty() ? "Note" : name;
}

// Gives the key by which names are compared: words of letters, marks and digits in lower case,
// joined by single spaces. "Shopping_List.rtf" and "shopping list" both give "shopping list".
std::string AgentFiles::normalizedTitle(std::string_view name) {
  std::string_view text = common::trim_unicode_whitespace(name);
  if (endsWithCaseless(text, ".rtf")) text.remove_suffix(4);
  if (endsWithCaseless(text, ".md")) text.remove_suffix(3);
  // Sanitizing cuts the key at the same 60 graphemes as a saved file name, so the full text of a
  // long title still finds its note.
  std::string lower = common::utf8_to_lower(sanitizeNoteName(text));
  std::string out;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  size_t at = 0;
  while (at < lower.size()) {
    size_t start = at;
    // A byte that starts no valid sequence ends the word like punctuation. Stepping over it by
    // hand keeps the loop moving.
    if (common::utf8_sequence_length(lower, at) == 0) {
      ++at;
      flush();
      continue;
    }
    char32_t cp = common::utf8_next(lower, at);
    // Marks count as word characters, so a letter followed by a combining accent does not split
    // its word.
    if (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) {
      piece.append(lower, start, at - start);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// The Markdown name is checked as well, because saving writes both files and would replace a
// user's own "Plan.md".
bool AgentFiles::noteExists(std::string_view name, const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / (std::string(name) + ".rtf"), ec) || fs::exists(folder / (std::string(name) + ".md"), ec);
}

std::vector<AgentNote> AgentFiles::listNotes(const fs::path& folder) {
  std::vector<AgentNote> notes;
  for (const auto& entry : entries(folder)) {
    if (lowerExtension(entry) == ".rtf") notes.push_back(AgentNote::forRtf(entry));
  }
  return notes;
}

AgentResult<AgentNote> AgentFiles::save(std::string_view title, std::string_view content) const {
  fs::path folder = TRY(notesFolder(true));
  std::string name = sanitizeNoteName(title);
  if (noteExists(name, folder)) {
    return common::fail(AgentError::service(
        "There is already a note called " + inQuotes(name) +
        ". To add to it, call revise_note with action=append. To replace what is in it, use action=update. Only "
        "use save_note for a note that does not exist yet."));
  }
  // The extension is appended to the name, not swapped in, so a title such as "v1.2" keeps its
  // ".2".
  AgentNote note = AgentNote::forRtf(folder / (name + ".rtf"));
  TRY_VOID(write(note, content));
  return note;
}

// Replaces both files of the pair with the given text, which always ends in a newline afterwards.
AgentResult<void> AgentFiles::write(const AgentNote& note, std::string_view markdown) {
  std::string text(markdown);
  if (text.empty() || text.back() != '\n') text += '\n';
  std::string rtf = NoteFormat::rtfData(text);
  // The rich text goes first. If the twin then fails, an older twin is left behind, and syncNotes
  // rebuilds it once the dates differ by more than a second.
  if (auto written = common::write_file_atomic(note.rtf, rtf); !written) {
    return common::fail(fileError(written.error(), note.rtf));
  }
  if (auto written = common::write_file_atomic(note.markdown, text); !written) {
    return common::fail(fileError(written.error(), note.markdown));
  }
  file_marks::setHidden(note.markdown);
  // Must follow both writes: equal dates are how syncNotes knows that the rich text has not been
  // edited since.
  file_marks::copyModificationDate(note.rtf, note.markdown);
  return {};
}

// Finds the one note whose key equals that of the name. "Plan-A.rtf" and "Plan A.rtf" share the
// key "plan a", so asking for either is refused as ambiguous. When nothing matches, the error
// lists the existing names for the caller to choose from.
AgentResult<AgentNote> AgentFiles::resolve(std::string_view name) const {
  fs::path folder = TRY(notesFolder(false));
  std::string key = normalizedTitle(name);
  std::vector<AgentNote> matches;
  for (auto& note : listNotes(folder)) {
    if (normalizedTitle(note.name()) == key) matches.push_back(std::move(note));
  }
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) {
    return common::fail(AgentError::service("More than one note is called " + inQuotes(name) +
                                            " — ask which one is meant rather than guessing."));
  }
  // Reached only when no rich text has this key, so adopting a Markdown file cannot overwrite an
  // existing note of that name.
  if (auto legacy = matchLegacyNote(folder, key)) return *legacy;
  std::string message = "There is no note called " + inQuotes(name) + ". ";
  auto notes = listNotes(folder);
  if (notes.empty()) {
    message += "There are no notes yet — use save_note to make one.";
  } else {
    message += "The notes are: ";
    for (size_t i = 0; i < notes.size(); ++i) message += (i ? ", " : "") + inQuotes(notes[i].name());
    message += ". Use one of those names exactly.";
  }
  return common::fail(AgentError::service(message));
}

std::optional<AgentNote> AgentFiles::matchLegacyNote(const fs::path& folder, std::string_view key) const {
  std::vector<fs::path> candidates;
  for (const auto& entry : entries(folder)) {
    // A hidden Markdown file is a twin, not a note in its own right, and must not be adopted.
    if (lowerExtension(entry) != ".md" || file_marks::isHidden(entry)) continue;
    if (normalizedTitle(entry.stem().string()) == key) candidates.push_back(entry);
  }
  // Two candidates count as no match; neither is adopted on a guess.
  if (candidates.size() != 1) return std::nullopt;
  return adoptLegacyNote(candidates.front());
}

// Turns a lone Markdown file into a pair by writing the rich text beside it. The Markdown itself
// is not rewritten, and it is hidden only after the rich text exists, so a failure leaves the
// user's file as it was.
std::optional<AgentNote> AgentFiles::adoptLegacyNote(const fs::path& markdownFile) {
  fs::path rtf = markdownFile;
  rtf.replace_extension(".rtf");
  AgentNote note{rtf, markdownFile};
  auto text = common::read_whole_file(markdownFile);
  if (!text || !common::is_valid_utf8(*text)) return std::nullopt;
  if (!common::write_file_atomic(note.rtf, NoteFormat::rtfData(*text))) return std::nullopt;
  file_marks::setHidden(note.markdown);
  file_marks::copyModificationDate(note.rtf, note.markdown);
  return note;
}

AgentResult<AgentNote> AgentFiles::append(std::string_view name, std::string_view text) const {
  AgentNote note = TRY(resolve(name));
  std::string existing;
  if (auto twin = common::read_whole_file(note.markdown); twin && common::is_valid_utf8(*twin)) {
    existing = std::move(*twin);
  } else {
    // Without a readable twin the rich text is the note: its plain text is what is kept.
    auto rtf = common::read_whole_file(note.rtf);
    auto plain = rtf ? NoteFormat::plainText(*rtf) : std::nullopt;
    if (!plain) {
      return common::fail(AgentError::service("the note " + note.fileName() +
                                              " could not be read, so nothing was added to it"));
    }
    existing = std::move(*plain);
  }
  // Blank additions are refused before anything is written, so neither file nor its date changes.
  std::string_view addition = common::trim_unicode_whitespace(text);
  if (addition.empty()) return common::fail(AgentError::service("there is nothing to add to " + note.fileName()));
  std::string updated = existing;
  // Text that is not empty gets at least one blank line after it, so the addition starts a
  // paragraph of its own and does not run on from the last one.
  bool endsInTwo = updated.size() >= 2 && updated.compare(updated.size() - 2, 2, "\n\n") == 0;
  if (!updated.empty() && !endsInTwo) updated += '\n';
  updated += '\n';
  updated += addition;
  TRY_VOID(write(note, updated));
  return note;
}

AgentResult<AgentNote> AgentFiles::update(std::string_view name, std::string_view text) const {
  AgentNote note = TRY(resolve(name));
  TRY_VOID(write(note, text));
  return note;
}

AgentResult<AgentNote> AgentFiles::remove(std::string_view name) const {
  AgentNote note = TRY(resolve(name));
  std::error_code ec;
  // fs::remove returns false without an error when the file is already gone, hence the two
  // messages. The twin is touched only after the rich text has been deleted.
  if (!fs::remove(note.rtf, ec) || ec) {
    return common::fail(AgentError::service("could not delete " + note.rtf.string() + ": " +
                                            (ec ? ec.message() : std::string("it is gone already"))));
  }
  fs::remove(note.markdown, ec);
  // Left on the list, the name would mark a later Markdown file of the user's as a twin, and
  // syncNotes would delete it as an orphan.
  file_marks::forgetHidden(note.markdown);
  return note;
}

// Brings twins in line with what the user did to the files, and returns paths relative to the
// document root. Without a document root it does nothing.
std::vector<std::string> AgentFiles::syncNotes() const {
  std::vector<std::string> changed;
  auto folder = notesFolder(false);
  if (!folder) return changed;
  auto before = entries(*folder);
  for (const auto& note : listNotes(*folder)) {
    std::error_code ec;
    if (fs::exists(note.markdown, ec)) {
      auto rtfDate = file_marks::modificationDate(note.rtf);
      auto twinDate = file_marks::modificationDate(note.markdown);
      // A pair whose dates cannot be read is left alone.
      if (!rtfDate || !twinDate) continue;
      // The twin is rebuilt only when the rich text is more than a second newer. A missing twin
      // skips this test and is always built.
      if (*rtfDate - *twinDate <= std::chrono::seconds(1)) continue;
    }
    auto rtf = common::read_whole_file(note.rtf);
    auto plain = rtf ? NoteFormat::plainText(*rtf) : std::nullopt;
    // The twin now holds plain text, so Markdown markup it had before the edit is gone.
    if (plain && common::write_file_atomic(note.markdown, *plain)) {
      file_marks::setHidden(note.markdown);
      file_marks::copyModificationDate(note.rtf, note.markdown);
    }
    changed.push_back(note.indexedPath());
  }
  for (const auto& entry : before) {
    if (lowerExtension(entry) != ".md") continue;
    fs::path rtf = entry;
    rtf.replace_extension(".rtf");
    std::error_code ec;
    if (fs::exists(rtf, ec)) continue;
    // The mark decides what a Markdown file without rich text means. Hidden, it is the twin of a
    // note the user deleted, so it goes too. Visible, it is the user's own file and becomes a
    // note.
    if (file_marks::isHidden(entry)) {
      fs::remove(entry, ec);
      file_marks::forgetHidden(entry);
      changed.push_back(std::string(notesFolderName) + "/" + entry.filename().string());
    } else {
      adoptLegacyNote(entry);
    }
  }
  return changed;
}

std::vector<std::string> AgentFiles::noteNames() const {
  std::vector<std::string> names;
  auto folder = notesFolder(false);
  if (!folder) return names;
  for (const auto& note : listNotes(*folder)) names.push_back(note.name());
  return names;
}

// Maps an indexed twin path to the rich text the user can open, or to nothing when the path is not
// a note or the rich text is gone.
std::optional<fs::path> AgentFiles::visibleNote(std::string_view indexedPath) const {
  std::string prefix = std::string(notesFolderName) + "/";
  if (indexedPath.substr(0, prefix.size()) != prefix) return std::nullopt;
  // Only a file directly in the notes folder: a cited path never leads elsewhere on disk.
  std::string_view file = indexedPath.substr(prefix.size());
  if (file.empty() || file.find('/') != std::string_view::npos || file == "." || file == "..") return std::nullopt;
  fs::path cited(indexedPath);
  if (lowerExtension(cited) != ".md" || !root_) return std::nullopt;
  // The cited path already begins with the notes folder's name, so it is joined to the root and
  // not to the notes folder.
  fs::path candidate = *root_ / cited;
  candidate.replace_extension(".rtf");
  std::error_code ec;
  if (!fs::exists(candidate, ec)) return std::nullopt;
  return candidate;
}

bool AgentFiles::isHidden(const fs::path& file) { return file_marks::isHidden(file); }

std::optional<fs::file_time_type> AgentFiles::modificationDate(const fs::path& file) {
  return file_marks::modificationDate(file);
}

}  // namespace halyard
