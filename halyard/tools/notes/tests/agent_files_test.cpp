/*
 * Drives the note store against a temporary folder and checks the files it leaves behind. A note
 * is a visible .rtf in "Bramble Notes" with a markdown twin beside it, whose name goes into a
 * `.hidden` list and whose modification time is set equal to the rich text's. Tests set up their
 * state either through the store or by writing, deleting and re-dating files behind its back, then
 * look at disk contents, the hidden list and exact error messages. The pair of dates is what later
 * tells syncNotes which notes were edited.
 */
#include "halyard/tools/notes/agent_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "halyard/tools/notes/note_format.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;

class AgentFilesTest : public ::testing::Test {
 protected:
  testkit::TempDir root;
  // Must stay below root: members are initialised in order of declaration, and this one needs the
  // folder's path.
  AgentFiles files{root.path()};
  fs::path folder() const { return root.path() / "Bramble Notes"; }
  // A missing list and an empty one both read as "", so a test can ask that nothing is hidden
  // without caring whether the list file remains.
  std::string hiddenList() const {
    std::error_code ec;
    return fs::exists(folder() / ".hidden", ec) ? testkit::read_file(folder() / ".hidden") : "";
  }
  // Moves a file's modification time by `seconds` from now.
  static void touch(const fs::path& file, int seconds) {
    // utimensat takes the access time first and the modification time second, so the shifted time
    // is built in slot 1 and copied to slot 0. The ASSERT on its result leaves only this helper,
    // not the test that called it.
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[1]);
    times[1].tv_sec += seconds;
    times[0] = times[1];
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  // Success becomes "(ok)", so a call that should have failed shows up as a readable mismatch
  // instead of reading an error that is not there.
  std::string errorOf(const AgentResult<AgentNote>& r) { return r.ok() ? "(ok)" : r.error().message; }
};

TEST_F(AgentFilesTest, NamesAreSanitisedAndNormalised) {
  // Slashes, backslashes and colons turn into hyphens, leading dots and outer blanks go, and a
  // title with nothing left falls back to "Note".
  const struct {
    const char* title;
    const char* name;
  } names[] = {{"Groceries/Week 1: Monday", "Groceries-Week 1- Monday"},
               {"   ", "Note"},
               {"...", "Note"},
               {"..Plans", "Plans"},
               {"a\\b", "a-b"},
               {"  Trip  ", "Trip"}};
  for (const auto& c : names) EXPECT_EQ(AgentFiles::sanitizeNoteName(c.title), c.name) << c.title;
  // Names are cut at 60 characters: 70 go in, 60 come out.
  EXPECT_EQ(AgentFiles::sanitizeNoteName(std::string(70, 'x')), std::string(60, 'x'));

  // The lookup key drops the extension, lower-cases, and reads hyphens and underscores as spaces,
  // so these four spellings meet in one key.
  for (const char* loose : {"Shopping-List.rtf", "shopping list", "  SHOPPING_LIST.md", "Shopping List.RTF"}) {
    EXPECT_EQ(AgentFiles::normalizedTitle(loose), "shopping list") << loose;
  }
  EXPECT_EQ(AgentFiles::normalizedTitle(""), "note");
  EXPECT_EQ(AgentFiles::normalizedTitle("..."), "note");
  // Lower-casing reaches beyond ASCII: Ü becomes ü.
  EXPECT_EQ(AgentFiles::normalizedTitle("Café Ünïcode 2"), "café ünïcode 2");
}

TEST_F(AgentFilesTest, SaveWritesAHiddenTwinWithTheSameDate) {
  auto saved = files.save("Groceries/Week 1: Monday", "# Week\n\n- eggs");
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->rtf, folder() / "Groceries-Week 1- Monday.rtf");
  EXPECT_EQ(saved->indexedPath(), "Bramble Notes/Groceries-Week 1- Monday.md");
  // The twin keeps the markdown as given, plus the final line feed the text lacked.
  EXPECT_EQ(testkit::read_file(saved->markdown), "# Week\n\n- eggs\n");
  // The rich text holds the rendered words: the heading mark is gone and the list dash has become
  // a bullet and a tab.
  EXPECT_EQ(NoteFormat::plainText(testkit::read_file(saved->rtf)), "Week\n•\teggs\n");
  EXPECT_TRUE(AgentFiles::isHidden(saved->markdown));
  EXPECT_FALSE(AgentFiles::isHidden(saved->rtf));
  EXPECT_EQ(hiddenList(), "Groceries-Week 1- Monday.md\n");
  // With equal dates neither side counts as edited, which is why the sync on the next line has
  // nothing to report.
  EXPECT_EQ(AgentFiles::modificationDate(saved->rtf), AgentFiles::modificationDate(saved->markdown));
  EXPECT_TRUE(files.syncNotes().empty());
}

TEST_F(AgentFilesTest, SaveRefusesATakenNameAsRtfOrMarkdown) {
  ASSERT_TRUE(files.save("Plans", "a").ok());
  // A lone markdown file takes the name as well, even though no .rtf exists for it.
  root.write("Bramble Notes/Old.md", "legacy");
  for (const char* title : {"Plans", "Old"}) {
    // A new store object knows nothing of the earlier save, so the refusal has to come from what
    // is in the folder.
    auto again = AgentFiles(root.path()).save(title, "b");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, std::string("There is already a note called \"") + title +
                                         "\". To add to it, call revise_note with action=append. To replace what "
                                         "is in it, use action=update. Only use save_note for a note that does not "
                                         "exist yet.");
  }
  // A refused save changes nothing: the first text stays, and Old gets no rich text.
  EXPECT_EQ(testkit::read_file(folder() / "Plans.md"), "a\n");
  EXPECT_FALSE(fs::exists(folder() / "Old.rtf"));
}

TEST_F(AgentFilesTest, ResolvesLooseNamesAndExplainsMisses) {
  EXPECT_EQ(errorOf(files.resolve("x")),
            "There is no note called \"x\". There are no notes yet — use save_note to make one.");
  ASSERT_TRUE(files.save("Shopping List", "milk").ok());
  for (const char* loose : {"shopping list", "Shopping-List", "shopping_list.RTF"}) {
    auto found = files.resolve(loose);
    ASSERT_TRUE(found.ok()) << loose;
    EXPECT_EQ(found->fileName(), "Shopping List.rtf");
  }
  EXPECT_EQ(errorOf(files.resolve("Boiler")),
            "There is no note called \"Boiler\". The notes are: \"Shopping List\". Use one of those names exactly.");
  // Written straight to disk as a second file whose name also normalises to "shopping list".
  // Resolve must then report the clash instead of picking one of the two.
  root.write("Bramble Notes/shopping-list.rtf", NoteFormat::rtfData("other"));
  EXPECT_EQ(errorOf(files.resolve("SHOPPING list")),
            "More than one note is called \"SHOPPING list\" — ask which one is meant rather than guessing.");
  // Without a document root the answer is a config error, not a missing note.
  AgentFiles none(std::nullopt);
  EXPECT_EQ(errorOf(none.resolve("x")), "no document root configured");
  EXPECT_EQ(none.resolve("x").error().kind, AgentError::Kind::config);
}

TEST_F(AgentFilesTest, AVisibleMarkdownNoteIsAdoptedWhenResolved) {
  // No final line feed here, so the later check can tell that adoption leaves the user's markdown
  // byte for byte and does not tidy it as save does.
  root.write("Bramble Notes/Old.md", "# Old\nkept as it is");
  auto found = files.resolve("old");
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found->fileName(), "Old.rtf");
  EXPECT_EQ(testkit::read_file(folder() / "Old.md"), "# Old\nkept as it is");
  EXPECT_EQ(NoteFormat::plainText(testkit::read_file(folder() / "Old.rtf")), "Old\nkept as it is\n");
  EXPECT_EQ(hiddenList(), "Old.md\n");
  EXPECT_EQ(AgentFiles::modificationDate(found->rtf), AgentFiles::modificationDate(found->markdown));
}

TEST_F(AgentFilesTest, TheLegacyFolderMovesIntoPlace) {
  root.write("Homestead Notes/Boiler.md", "service in May");
  // This first call already moves the old folder, yet it returns no names: Boiler has only
  // markdown so far. After resolve has adopted it, the last check finds its name.
  ASSERT_EQ(files.noteNames(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(folder() / "Boiler.md"));
  EXPECT_FALSE(fs::exists(root.path() / "Homestead Notes"));
  EXPECT_TRUE(files.resolve("boiler").ok());
  EXPECT_EQ(files.noteNames(), std::vector<std::string>{"Boiler"});
}

TEST_F(AgentFilesTest, AppendUpdateAndDelete) {
  ASSERT_TRUE(files.save("Groceries", "Groceries").ok());
  auto appended = files.append("groceries", "  milk \n");
  ASSERT_TRUE(appended.ok());
  // The added text is trimmed, then set off by two line feeds after the twin's own: "Groceries\n"
  // + "\n\n" + "milk\n".
  EXPECT_EQ(testkit::read_file(appended->markdown), "Groceries\n\n\nmilk\n");
  // Text that is blank after trimming is refused, and the message gives the file name found, not
  // the spelling asked for.
  EXPECT_EQ(errorOf(files.append("Groceries", " \n\t")), "there is nothing to add to Groceries.rtf");

  // A twin that already ends in an empty line gets no further line feed of its own.
  ASSERT_TRUE(files.update("Groceries", "list\n\n").ok());
  ASSERT_TRUE(files.append("Groceries", "eggs").ok());
  // Again three line feeds separate old from new, as in the first append, although this text was
  // handed over with two at its end.
  EXPECT_EQ(testkit::read_file(folder() / "Groceries.md"), "list\n\n\neggs\n");

  // Without its twin, a note keeps the rich text's words.
  fs::remove(folder() / "Groceries.md");
  ASSERT_TRUE(files.append("Groceries", "bread").ok());
  // The base is now the rich text's plain words, "list\neggs\n", so the empty lines the markdown
  // had between them are lost before bread is added.
  EXPECT_EQ(testkit::read_file(folder() / "Groceries.md"), "list\neggs\n\n\nbread\n");

  auto removed = files.remove("GROCERIES");
  ASSERT_TRUE(removed.ok());
  // The result still carries the paths of the deleted pair, which lets the caller say what was
  // removed.
  EXPECT_FALSE(fs::exists(removed->rtf));
  EXPECT_FALSE(fs::exists(removed->markdown));
  EXPECT_EQ(hiddenList(), "");
}

TEST_F(AgentFilesTest, SyncFollowsTheUsersEdits) {
  ASSERT_TRUE(files.save("Edited", "# Draft").ok());
  ASSERT_TRUE(files.save("Unchanged", "same").ok());
  ASSERT_TRUE(files.save("Gone", "bye").ok());
  root.write("Bramble Notes/Edited.rtf", "{\\rtf1 Final words\\par}");
  // The shift puts the edit clearly past the one-second margin within which a newer rich text is
  // ignored.
  touch(folder() / "Edited.rtf", 5);
  fs::remove(folder() / "Gone.rtf");
  // Like Gone, this is markdown without rich text, but it was never listed as hidden. Gone's twin
  // is deleted, while this file is kept and given an .rtf.
  root.write("Bramble Notes/Fresh.md", "dropped in by hand");
  fs::copy_file(folder() / "Unchanged.rtf", folder() / "Copied.rtf");

  auto changed = files.syncNotes();
  // Sorted first, so the test does not depend on the order in which the sync visits files.
  std::sort(changed.begin(), changed.end());
  // The report names twins whose markdown was written or deleted. Fresh is absent because its text
  // stayed the same, although it gained an .rtf.
  EXPECT_EQ(changed, (std::vector<std::string>{"Bramble Notes/Copied.md", "Bramble Notes/Edited.md",
                                               "Bramble Notes/Gone.md"}));
  EXPECT_EQ(testkit::read_file(folder() / "Edited.md"), "Final words\n");
  // The dates are made equal again after the rewrite, so the same edit is not picked up twice.
  EXPECT_EQ(AgentFiles::modificationDate(folder() / "Edited.md"), AgentFiles::modificationDate(folder() / "Edited.rtf"));
  EXPECT_EQ(testkit::read_file(folder() / "Copied.md"), "same\n");
  EXPECT_FALSE(fs::exists(folder() / "Gone.md"));
  EXPECT_TRUE(fs::exists(folder() / "Fresh.rtf"));
  EXPECT_EQ(testkit::read_file(folder() / "Fresh.md"), "dropped in by hand");
  for (const char* twin : {"Edited.md", "Unchanged.md", "Copied.md", "Fresh.md"}) {
    EXPECT_TRUE(AgentFiles::isHidden(folder() / twin)) << twin;
  }
  EXPECT_FALSE(AgentFiles::isHidden(folder() / "Gone.md"));

  // A rich text newer by one second or less is left alone.
  touch(folder() / "Unchanged.rtf", 0);
  touch(folder() / "Unchanged.md", 0);
  EXPECT_TRUE(files.syncNotes().empty());
}

TEST_F(AgentFilesTest, VisibleNoteMapsOnlyCitedTwinsInTheNotesFolder) {
  ASSERT_TRUE(files.save("Boiler", "x").ok());
  // Sits outside the notes folder so that the "../secret.md" case has a real .rtf to hit if the
  // path were followed.
  root.write("secret.rtf", "{\\rtf1 x}");
  EXPECT_EQ(files.visibleNote("Bramble Notes/Boiler.md"), folder() / "Boiler.rtf");
  // In turn: folder name in the wrong case, wrong extension, no such note, and a path that climbs
  // out of the folder.
  for (const char* path : {"bramble notes/Boiler.md", "Bramble Notes/Boiler.txt", "Bramble Notes/Other.md",
                           "Bramble Notes/../secret.md"}) {
    EXPECT_FALSE(files.visibleNote(path)) << path;
  }
}

}  // namespace
}  // namespace halyard
