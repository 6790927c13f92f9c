/*
 * Checks how the home folder is chosen, how access to it is closed, and how the paths below it are
 * built. The resolution tests call resolve_home directly, which reads the environment and working
 * directory afresh each time; home keeps its first answer, so it is tested in a child process. The
 * fallback tests climb past the temporary folder up to the root, so they rely on no marker file
 * lying above it.
 */
#include "tessel/core/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/log.h"
#include "testkit/temp_dir.h"

namespace tessel::paths {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& file) { std::ofstream(file) << "x"; }

// A folder tree a/b/c under a temp dir with the working directory in c, HOME elsewhere.
struct Tree {
  // Members are initialised in the order declared, so root must come before a, and a before c.
  testkit::TempDir root{"tessel-paths"};
  fs::path a = root / "a";
  fs::path c = a / "b" / "c";
  Tree() { fs::create_directories(c); }
  void mark(const fs::path& folder) const { touch(folder / kCheckoutMarker); }
};

TEST(HomeResolution, AbsoluteTesselHomeIsUsedExactlyAndCreated) {
  Tree t;
  // The parent "srv" does not exist either, so this also shows that missing parents are created.
  fs::path target = t.root / "srv" / "state";
  testkit::ScopedEnv env("TESSEL_HOME", target.c_str());
  EXPECT_EQ(resolve_home(), target);
  EXPECT_TRUE(fs::is_directory(target));
}

// The home holds logs, metrics and cached prompts: its owner's alone, whatever the umask.
TEST(HomeAccess, TheHomeIsCreatedPrivateAndAnOpenOneIsClosed) {
  Tree t;
  // A common mask that would leave new folders at 0755; the private mode must therefore come from
  // restrict_access and not from the test's surroundings.
  const mode_t previous = ::umask(022);
  const fs::path fresh = t.root / "fresh" / "home";
  restrict_access(fresh);
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);

  const fs::path open = t.root / "open";
  fs::create_directories(open);
  // Set explicitly to 0755, so the starting mode does not depend on the mask.
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  restrict_access(open);
  EXPECT_EQ(fs::status(open).permissions() & fs::perms::all, fs::perms::owner_all);
  ::umask(previous);
}

TEST(HomeResolution, RelativeOrEmptyTesselHomeWarnsAndIsIgnored) {
  for (const char* value : {"state", ""}) {
    // Built anew on each pass, so the folder made for one value cannot affect the next. The scoped
    // objects below are declared later and so destroyed first, while the tree still exists.
    Tree t;
    testkit::ScopedCwd cwd(t.c);
    testkit::ScopedEnv env("TESSEL_HOME", value);
    testkit::ScopedEnv user("HOME", (t.root / "user").c_str());
    common::LogCapture capture;
    EXPECT_EQ(resolve_home(), t.root / "user" / ".tessel");
    auto warnings = capture.find("TESSEL_HOME must be absolute; ignoring");
    // Must stop the test on failure, as the lines below index the first element.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, common::LogLevel::Warn);
    EXPECT_EQ(*warnings[0].field("env"), "TESSEL_HOME");
    EXPECT_EQ(*warnings[0].field("path"), value);
    EXPECT_EQ(warnings[0].target, "tessel_core::paths");
    EXPECT_TRUE(capture.contains(common::LogLevel::Debug, "tessel home resolved"));
  }
}

TEST(HomeResolution, NearestCheckoutMarkerWins) {
  Tree t;
  testkit::ScopedCwd cwd(t.c);
  testkit::ScopedEnv env("TESSEL_HOME", nullptr);
  testkit::ScopedEnv user("HOME", (t.root / "user").c_str());
  // The first marker sits two levels above the working directory, which shows the climb; the
  // second, in the working directory itself, must then win over it.
  t.mark(t.a);
  EXPECT_EQ(resolve_home(), t.a / ".tessel");
  t.mark(t.c);
  EXPECT_EQ(resolve_home(), t.c / ".tessel");
}

TEST(HomeResolution, MarkerFolderDoesNotCountButALinkToAFileDoes) {
  Tree t;
  testkit::ScopedCwd cwd(t.c);
  testkit::ScopedEnv env("TESSEL_HOME", nullptr);
  testkit::ScopedEnv user("HOME", (t.root / "user").c_str());
  // With a folder as the only marker, the search passes it by and falls back to HOME.
  fs::create_directory(t.c / kCheckoutMarker);
  EXPECT_EQ(resolve_home(), t.root / "user" / ".tessel");
  fs::path real = t.root / "real-marker";
  touch(real);
  // The link sits one level up, so the climb has to go on past the marker folder in c before it
  // finds it.
  fs::create_symlink(real, t.a / "b" / kCheckoutMarker);
  EXPECT_EQ(resolve_home(), t.a / "b" / ".tessel");
}

TEST(HomeResolution, NoMarkerAndNoHomeGivesRelativeFolder) {
  Tree t;
  testkit::ScopedCwd cwd(t.c);
  testkit::ScopedEnv env("TESSEL_HOME", nullptr);
  testkit::ScopedEnv user("HOME", nullptr);
  // The returned path stays relative, so it means the folder in whatever directory is current;
  // here that is c, where the next line finds it.
  EXPECT_EQ(resolve_home(), fs::path(".tessel"));
  EXPECT_TRUE(fs::is_directory(t.c / ".tessel"));
}

TEST(KvCacheDir, NamespaceStaysOneFolderBelowTheCache) {
  struct Case {
    std::string ns;
    const char* folder;
  };
  // Two dots are rewritten only when they are the whole name, so "..hidden" stays as it is. The
  // name with a NUL byte gives its length, because the literal alone would end after "a".
  const Case cases[] = {
      {"alpha", "alpha"},           {"client a", "client a"}, {"org/model", "org%2Fmodel"},
      {"/etc", "%2Fetc"},           {"..", "%2E%2E"},         {".", "%2E"},
      {"", "%"},                    {"50%", "50%25"},         {std::string("a\0b", 3), "a%00b"},
      {"..hidden", "..hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(namespace_folder_name(c.ns), c.folder) << c.ns;
}

// The process-wide slot is checked in a child process so that it starts empty.
TEST(HomeSlot, ResolvedOnceAndLayoutCreatedOnUse) {
  testkit::TempDir dir("tessel-slot");  // made here: the child exits without unwinding
  // The block runs in the child, so its changes to the environment do not reach the other tests.
  // Moving TESSEL_HOME after the first call shows that the answer is kept. The checks are gathered
  // in one flag because the parent sees just the exit code: 0 when all hold, 1 otherwise.
  EXPECT_EXIT(
      {
        setenv("TESSEL_HOME", dir.path().c_str(), 1);
        const fs::path h = home();
        setenv("TESSEL_HOME", "/elsewhere", 1);
        bool ok = home() == dir.path() && logs_dir() == h / "logs";
        ok = ok && kv_cache_dir("alpha") == h / "cache" / "kv" / "alpha" && fs::is_directory(h / "cache" / "kv" / "alpha");
        ok = ok && kv_cache_dir("../../x") == h / "cache" / "kv" / "..%2F..%2Fx";
        ok = ok && metrics_db_path() == h / "metrics" / "runs.db" && fs::is_directory(h / "metrics") &&
             !fs::exists(h / "metrics" / "runs.db");
        ok = ok && ingest_buffer_dir() == h / "metrics" / "buffer" / "pending" && fs::is_directory(ingest_buffer_dir());
        ok = ok && profiles_path() == h / "profiles.toml" && projects_toml_path() == h / "projects.toml" &&
             !fs::exists(h / "profiles.toml");
        // A folder removed while the process runs is made again by the next call.
        fs::remove_all(h / "logs");
        ok = ok && fs::is_directory(logs_dir());
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessel::paths
