// The command line as a user runs it, in a temporary home with the debug-hash embedder.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "command_outcome.h"
#include "testkit/documents.h"
#include "testkit/fake_openai.h"
#include "testkit/run_command.h"
#include "testkit/temp_dir.h"

namespace quarry::cli {
namespace {

namespace fs = std::filesystem;

// Gives each test its own home, so that runs share neither an index nor a configuration. Member
// order matters: home_ must be built before home_env_, whose initialiser reads its path.
class EndToEndTest : public ::testing::Test {
 protected:
  testkit::TempDir home_{"quarry-home"};
  testkit::TempDir outside_{"quarry-outside"};
  testkit::ScopedEnv home_env_{"HOME", home_.path().c_str()};
  // data_dir() below spells out ~/.local/share, so a value inherited from the developer's shell
  // must not send quarry elsewhere.
  testkit::ScopedEnv xdg_env_{"XDG_DATA_HOME", nullptr};
  testkit::ScopedEnv log_env_{"QUARRY_LOG", nullptr};
  // The language model that enrichment asks; it answers every document alike.
  testkit::FakeHttpServer model_;

  // The summary's word "holds" occurs in none of the documents written below, so a later search
  // for it can match only through text that came from enrichment.
  void SetUp() override {
    testkit::serve_chat_completions(model_, [](const std::string&) {
      return R"({"title":"A document","doc_type":"notes","summary":"What it holds.","facts":[],"tags":["home"]})";
    });
  }

  fs::path data_dir() const { return home_ / ".local/share/quarry"; }
  fs::path docs() const { return home_ / "Documents"; }

  Outcome quarry(std::initializer_list<std::string> words) { return run_quarry(words); }

  // The file takes the fake model's address from model_, so enrichment talks to this process. The
  // two globs and the 1 MB limit are what write_tree's excluded files run into.
  void write_config() {
    home_.write(".local/share/quarry/config.toml",
                "[source]\n"
                "exclude_globs = [\"Private/**\", \"*.draft.md\"]\n"
                "max_file_mb = 1\n"
                "[embeddings]\n"
                "provider = \"debug-hash\"\n"
                "[llm]\n"
                "base_url = \"" +
                    model_.base_url() + "/v1\"\n");
  }

  // Six files qualify: alpha.md, beta.txt, page.html, bad.txt, scan.pdf and song.mp3. The others
  // are each shut out by one rule, and most mention gardening, so that a search for that word
  // would expose a file that slipped through.
  void write_tree() {
    home_.write("Documents/notes/alpha.md", "# Alpha\n\nThe alpha project plan is about gardening.");
    home_.write("Documents/notes/deep/nested/beta.txt", "Beta notes on sailing and knots.");
    // The "<b" inside the script is no tag. Text extraction has to get past it, or the later
    // search for "Tail" finds nothing.
    home_.write("Documents/web/page.html",
                "<html><script>if (a<b) run();</script><p>Harbour timetable</p><p>Tail</p></html>");
    // A lone E9 byte is not valid UTF-8; the file must still be indexed, which the search for
    // "menu" shows.
    home_.write("Documents/bad.txt", "caf\xE9 menu with a broken byte");
    home_.write("Documents/.hidden/secret.md", "hidden gardening");
    home_.write("Documents/.dotfile.md", "hidden gardening");
    home_.write("Documents/Private/diary.md", "private gardening");
    home_.write("Documents/todo.draft.md", "draft gardening");
    home_.write("Documents/scan.pdf", "%PDF-1.4");
    home_.write("Documents/song.mp3", "ID3");
    // One byte over 1 MiB (1,048,576), the smallest size above the limit; resizing avoids writing
    // the content out.
    fs::resize_file(home_.write("Documents/big.txt", ""), 1'048'577);
    fs::create_symlink(outside_.write("outside.md", "outside gardening"), docs() / "outside.md");
    fs::create_directory_symlink(outside_.path(), docs() / "linked");
  }
};

// A name and a text holding terminal control sequences are printed as text: no escape byte
// reaches the terminal.
TEST_F(EndToEndTest, SearchPrintsControlSequencesAsText) {
  write_config();
  // The last literal is split because a hex escape takes in every hex digit after it: joined,
  // \x9B2 would be read as one value. C2 9B is the UTF-8 form of U+009B, a control character that
  // can start a terminal sequence without an escape byte.
  home_.write("Documents/\x1B]0;owned\x07.txt", "garden \x1B[2J plan \x1B]52;c;ZXZpbA==\x07 and \xC2\x9B" "2J");
  ASSERT_EQ(quarry({"scan", "--no-enrich"}).status, 0);
  auto search = quarry({"search", "--keyword", "garden"});
  ASSERT_EQ(search.status, 0) << search.err;
  // Raw bytes must be gone from the whole output, file name and snippet alike; the checks after
  // these show that they were spelled out and not just dropped.
  EXPECT_EQ(search.out.find('\x1B'), std::string::npos) << search.out;
  EXPECT_EQ(search.out.find('\x07'), std::string::npos) << search.out;
  EXPECT_EQ(search.out.find("\xC2\x9B"), std::string::npos) << search.out;
  EXPECT_NE(search.out.find("] \\x1B]0;owned\\x07.txt\n"), std::string::npos) << search.out;
  EXPECT_NE(search.out.find("» \\x1B[2J plan \\x1B]52;c;ZXZpbA==\\x07 and \\u{9B}2J\n"), std::string::npos)
      << search.out;
}

TEST_F(EndToEndTest, FreshMachineAnswersClearly) {
  auto search = quarry({"search", "hello"});
  EXPECT_EQ(search.status, 1);
  EXPECT_EQ(search.out, "");
  EXPECT_EQ(search.err, "error: no index yet — run `quarry scan` first\n");
  // A refused search must not leave an empty index behind, or the next one would no longer report
  // that a scan is needed.
  EXPECT_FALSE(fs::exists(data_dir() / "index.sqlite"));

  // The fixture makes a home without a Documents folder, so the default source root is missing.
  auto scan = quarry({"scan"});
  EXPECT_EQ(scan.status, 1);
  EXPECT_EQ(scan.err, "error: source root " + docs().string() + " does not exist or is not a directory\n");

  auto path = quarry({"config", "path"});
  EXPECT_EQ(path.status, 0);
  EXPECT_EQ(path.out, (data_dir() / "config.toml").string() + "\n");
  auto show = quarry({"config", "show"});
  EXPECT_EQ(show.status, 0);
  EXPECT_NE(show.out.find("[source]"), std::string::npos);

  EXPECT_EQ(quarry({"enrich"}).err, "error: no index yet — run `quarry scan` first\n");

  // A config file named explicitly has to exist, whereas the missing default one was accepted by
  // the commands above.
  auto missing_config = quarry({"--config", (home_ / "nope.toml").string(), "config", "show"});
  EXPECT_EQ(missing_config.status, 1);
  EXPECT_TRUE(missing_config.err.starts_with("error: ")) << missing_config.err;
}

TEST_F(EndToEndTest, ScanRescanChangeDeleteAndSearch) {
  write_config();
  write_tree();

  auto dry = quarry({"scan", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(dry.out.starts_with("would index 6 file(s), remove 0, leave 0 unchanged\n")) << dry.out;
  EXPECT_NE(dry.out.find("  + web/page.html [html]\n"), std::string::npos);
  EXPECT_NE(dry.out.find("  + scan.pdf [pdf]\n"), std::string::npos);
  // A dry run only reports, so it must not even create the database.
  EXPECT_FALSE(fs::exists(data_dir() / "index.sqlite"));

  auto first = quarry({"scan"});
  ASSERT_EQ(first.status, 0) << first.err;
  // Of the six candidates, the four text files are indexed and enriched, while scan.pdf and
  // song.mp3 hold no usable content and count as errors. Errors do not change the exit status.
  EXPECT_TRUE(first.out.starts_with(
      "enrichment: 4 enriched, 0 failed\n4 indexed, 0 pending, 0 evicted, 2 errors, 0 removed, 0 unchanged, "))
      << first.out;
  EXPECT_NE(first.out.find(" chunks embedded, 0 orphan embeddings pruned\n"), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("0 chunks embedded"), std::string::npos) << first.out;

  // Nothing changed: only the two files whose extractor is missing are tried again.
  auto second = quarry({"scan"});
  // The whole output is compared, which also proves that no enrichment line is printed when no
  // document needs it.
  EXPECT_EQ(second.out,
            "0 indexed, 0 pending, 0 evicted, 2 errors, 0 removed, 4 unchanged, 0 chunks embedded, 0 orphan "
            "embeddings pruned\n");

  auto hits = quarry({"search", "gardening"});
  ASSERT_EQ(hits.status, 0) << hits.err;
  EXPECT_NE(hits.out.find("] notes/alpha.md"), std::string::npos) << hits.out;
  for (const char* never : {"secret.md", "dotfile", "diary", "draft", "outside", "linked"})
    EXPECT_EQ(hits.out.find(never), std::string::npos) << never << "\n" << hits.out;
  EXPECT_NE(quarry({"search", "--keyword", "Tail"}).out.find("web/page.html"), std::string::npos);
  auto keyword = quarry({"search", "menu", "--keyword"});
  EXPECT_TRUE(keyword.out.starts_with("1 result(s)\n[chunk ")) << keyword.out;
  EXPECT_NE(keyword.out.find("] bad.txt (notes)\n  "), std::string::npos) << keyword.out;
  // The words spell out the full text of beta.txt, giving the semantic search as close a match as
  // it can get.
  auto semantic =
      quarry({"search", "Beta", "notes", "on", "sailing", "and", "knots.", "--semantic", "--limit", "1"});
  EXPECT_TRUE(semantic.out.starts_with("1 result(s)\n[chunk ")) << semantic.out;
  EXPECT_NE(semantic.out.find("notes/deep/nested/beta.txt (notes) score="), std::string::npos) << semantic.out;
  EXPECT_EQ(quarry({"search", "zebra"}).out, "no results\n");
  // Both alpha.md and beta.txt could match here, so a single result shows that a limit of 0 is
  // treated as 1.
  EXPECT_TRUE(quarry({"search", "gardening", "sailing", "--limit", "0"}).out.starts_with("1 result(s)\n"));

  home_.write("Documents/notes/alpha.md", "# Alpha\n\nThe alpha plan now covers orchards.");
  // Moving the time five seconds ahead ensures that the rewrite cannot share a modification time
  // with the first version on a coarse clock.
  fs::last_write_time(docs() / "notes/alpha.md", fs::file_time_type::clock::now() + std::chrono::seconds(5));
  fs::remove(docs() / "notes/deep/nested/beta.txt");
  auto third = quarry({"scan"});
  ASSERT_EQ(third.status, 0) << third.err;
  // The four indexed files split into alpha.md changed, beta.txt removed and two untouched; the
  // two errors are tried and counted again.
  EXPECT_TRUE(third.out.starts_with(
      "enrichment: 1 enriched, 0 failed\n1 indexed, 0 pending, 0 evicted, 2 errors, 1 removed, 2 unchanged, "))
      << third.out;
  // Beta's text and alpha's old text are gone, so some embeddings must have been pruned. The
  // leading space keeps a count such as 10 from matching.
  EXPECT_EQ(third.out.find(" 0 orphan embeddings pruned"), std::string::npos) << third.out;
  EXPECT_NE(quarry({"search", "orchards"}).out.find("notes/alpha.md"), std::string::npos);
  EXPECT_EQ(quarry({"search", "--keyword", "sailing"}).out, "no results\n");

  // Enrichment on its own: nothing is pending; forced, it takes the newest documents again.
  EXPECT_EQ(quarry({"enrich"}).out, "0 enriched, 0 failed, 0 summary chunk(s) embedded\n");
  // Three documents remain, so the limit of 2 does cut the list. The model repeats its earlier
  // answer, and the count of embedded summaries stays at 0.
  auto forced = quarry({"enrich", "--force", "--limit", "2"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out, "2 enriched, 0 failed, 0 summary chunk(s) embedded\n");
  EXPECT_NE(quarry({"search", "--keyword", "holds"}).out.find("notes/alpha.md (notes)"), std::string::npos);

  // A model that cannot enrich anything makes the command fail, not report success.
  model_.on("POST", "/v1/chat/completions", [&](const testkit::FakeHttpServer::Request&) {
    // The HTTP exchange succeeds but the content is not the JSON asked for, so the failure has to
    // be noticed when the answer is read.
    return testkit::FakeHttpServer::Reply{200, R"({"choices":[{"message":{"content":"no idea"}}]})"};
  });
  auto failing = quarry({"enrich", "--force", "--limit", "2"});
  EXPECT_EQ(failing.status, 1);
  EXPECT_EQ(failing.out, "0 enriched, 2 failed\n");
  EXPECT_NE(failing.err.find("no document could be enriched"), std::string::npos) << failing.err;
}

TEST_F(EndToEndTest, ScannedLettersAndPhotographedReceiptsAreFoundBySearch) {
  write_config();
  fs::create_directories(docs() / "letters");
  testkit::write_scanned_pdf(docs() / "letters/council.pdf", {"Notice from the parish council", "about the footbridge"});
  testkit::write_text_png(docs() / "receipt.png", "Receipt for a wheelbarrow");
  // This file begins like a PDF but has no body; it accounts for the one error expected below and
  // must not stop the other two.
  home_.write("Documents/broken.pdf", "%PDF-1.4 nothing more");

  auto scan = quarry({"scan"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  EXPECT_TRUE(scan.out.starts_with("enrichment: 2 enriched, 0 failed\n2 indexed, 0 pending, 0 evicted, 1 errors, "))
      << scan.out << scan.err;
  EXPECT_TRUE(fs::exists(data_dir() / "bin/ocr-helper"));
  // The model saw the first page of each as a picture, rendered by the helper.
  size_t pictures = 0;
  // Adds at most one per request, so the total is the number of requests carrying a picture,
  // however many pictures each holds.
  for (const auto& request : model_.requests())
    pictures += request.body.find("data:image/png;base64,iVBOR") != std::string::npos ? 1 : 0;
  EXPECT_EQ(pictures, 2u);

  // Neither "footbridge" nor "wheelbarrow" is in the model's fixed answer or in a file name, so a
  // hit must come from text read out of the document.
  auto letter = quarry({"search", "--keyword", "footbridge"});
  EXPECT_NE(letter.out.find("letters/council.pdf"), std::string::npos) << letter.out;
  auto receipt = quarry({"search", "--keyword", "wheelbarrow"});
  EXPECT_NE(receipt.out.find("receipt.png"), std::string::npos) << receipt.out;
}

TEST_F(EndToEndTest, MassRemovalIsHeldUntilForced) {
  write_config();
  home_.write("Documents/a.md", "a");
  home_.write("Documents/b.md", "b");
  // Skipping embeddings leaves keyword search usable but gives semantic search nothing to compare,
  // hence the separate error that follows.
  ASSERT_EQ(quarry({"scan", "--no-embed", "--no-enrich"}).status, 0);
  auto semantic = quarry({"search", "a", "--semantic"});
  EXPECT_EQ(semantic.status, 1);
  EXPECT_EQ(semantic.err, "error: no embeddings stored yet — run `quarry scan` without --no-embed\n");

  fs::remove(docs() / "a.md");
  fs::remove(docs() / "b.md");
  // The dry run reports no removals despite the flag, and it leaves the index alone: the real scan
  // after it still finds both files to refuse.
  EXPECT_EQ(quarry({"scan", "--dry-run", "--force-removals"}).out,
            "would index 0 file(s), remove 0, leave 0 unchanged\n");
  // Every indexed file has vanished at once, which looks more like an unmounted folder than a
  // clean-up, so the scan holds the removals back.
  auto held = quarry({"scan", "--no-embed"});
  EXPECT_TRUE(held.out.ends_with("; REFUSED 2 suspicious removal(s) — see log\n")) << held.out;
  // The log line points to doctor, which says what is held back and what to do.
  const std::string held_back = "2 file(s) the last scan no longer saw are held back from removal";
  auto doctor = quarry({"doctor"});
  EXPECT_NE(doctor.out.find("[warn] index: "), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find(held_back), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("run `quarry scan --force-removals`"), std::string::npos) << doctor.out;
  auto forced = quarry({"scan", "--no-embed", "--force-removals"});
  EXPECT_TRUE(forced.out.starts_with("0 indexed, 0 pending, 0 evicted, 0 errors, 2 removed, ")) << forced.out;
  // Once the removals are carried out, doctor must stop reporting them.
  EXPECT_EQ(quarry({"doctor"}).out.find(held_back), std::string::npos);
}

TEST_F(EndToEndTest, ConnectTokenOnlyPrintsTheSameTokenTwice) {
  auto first = quarry({"connect", "--token-only"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.out.size(), 65u);
  // Clients keep the token they were given, so a second run has to print the stored one; a fresh
  // token each time would lock them out.
  EXPECT_EQ(quarry({"connect", "--token-only"}).out, first.out);
}

#ifdef QUARRY_BINARY
// Goes through a shell and a separate process, so it also covers what main does with the status.
// XDG_DATA_HOME is set to empty, not unset, and quarry must treat both alike. The single quotes
// allow spaces in the home path.
Outcome run_binary(const std::string& home, const std::string& args) {
  const testkit::CommandRun run =
      testkit::run_command("HOME='" + home + "' XDG_DATA_HOME= " + QUARRY_BINARY + " " + args);
  return Outcome{run.status, run.out, run.err};
}

TEST_F(EndToEndTest, TheBuiltProgramEndsWithTheRightStatus) {
  EXPECT_EQ(run_binary(home_.path().string(), "--version").out, "quarry 0.1.3\n");
  auto bare = run_binary(home_.path().string(), "");
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.err.find("Usage: quarry"), std::string::npos);
  auto search = run_binary(home_.path().string(), "search x");
  EXPECT_EQ(search.status, 1);
  EXPECT_EQ(search.err, "error: no index yet — run `quarry scan` first\n");
  EXPECT_EQ(run_binary(home_.path().string(), "help scan").status, 0);
}

TEST_F(EndToEndTest, WatchFollowsAChangingFolder) {
  write_config();
  // The new table goes at the end because a TOML header closes the table before it; placed
  // earlier, it would take over the keys that follow.
  home_.write(".local/share/quarry/config.toml", testkit::read_file(data_dir() / "config.toml") +
                                                     "[watch]\ndebounce_ms = 100\n");
  home_.write("Documents/first.md", "the first note, about lanterns");
  const fs::path err = home_ / "watch.err";
  // With exec the shell is replaced by quarry, so the forked pid is the watcher itself and the
  // later SIGTERM reaches it. The info level is needed for the log lines checked at the end.
  const std::string command = "HOME='" + home_.path().string() + "' XDG_DATA_HOME= QUARRY_LOG=info exec " +
                              QUARRY_BINARY + " watch </dev/null >/dev/null 2>'" + err.string() + "'";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must never fall back into the test runner. If execl fails, _exit leaves without
  // running the parent's exit handlers or flushing its copied buffers.
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Polls up to 1000 times with 20 ms between tries, about 20 seconds plus the searches
  // themselves. A search that fails because no index exists yet prints no path and simply counts
  // as not found.
  auto finds = [&](const char* word, const char* path) {
    for (int i = 0; i < 1000; ++i) {
      if (quarry({"search", "--keyword", word}).out.find(path) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  EXPECT_TRUE(finds("lanterns", "first.md")) << testkit::read_file(err);
  // The folder "later" does not exist when the watcher starts, so this also checks that new
  // directories are followed.
  home_.write("Documents/later/second.md", "a later note, about kites");
  EXPECT_TRUE(finds("kites", "later/second.md")) << testkit::read_file(err);
  fs::remove(docs() / "first.md");
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    // Comparing the exact text matters: a failed search has no such output and so is not taken for
    // a removal.
    gone = quarry({"search", "--keyword", "lanterns"}).out == "no results\n";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  // Enrichment gives way to every change above, so on a busy machine its first batch may come
  // only once the folder has settled: wait for it before stopping the watcher.
  bool enriched = false;
  for (int i = 0; i < 1000 && !enriched; ++i) {
    enriched = testkit::read_file(err).find("enrichment: ") != std::string::npos;
    if (!enriched) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child, SIGTERM);
  // Waiting for the child to end means that the log is complete when it is read next, and leaves
  // no zombie behind.
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string log = testkit::read_file(err);
  EXPECT_NE(log.find("watching " + docs().string() + " (debounce 100ms)"), std::string::npos) << log;
  // One batch per settled folder: first.md alone, or first.md and second.md together when the
  // first batch gave way to second.md's arrival.
  EXPECT_TRUE(log.find("enrichment: 1 enriched, 0 failed") != std::string::npos ||
              log.find("enrichment: 2 enriched, 0 failed") != std::string::npos)
      << log;
}
#endif

}  // namespace
}  // namespace quarry::cli
