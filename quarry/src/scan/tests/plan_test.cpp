/*
 * Checks scan::plan on values built in memory, without touching the disk. `file` makes the scanned
 * side, `state` the stored side, and `paths` reduces a result to its names so that order can be
 * compared. The cases cover ordering, repeated paths and held-back removals.
 */
#include <gtest/gtest.h>

#include "quarry/scan/scan.h"

namespace quarry {
namespace {

// The default size and time equal those of state(1, 1000, ...), so a file given by name alone
// counts as not modified against such a state.
ScannedFile file(std::string rel, uint64_t size = 1, int64_t mtime = 1000) {
  ScannedFile f;
  f.rel_path = std::move(rel);
  f.abs_path = "/root/" + f.rel_path;
  f.size = size;
  f.mtime_ms = mtime;
  return f;
}

FileState state(int64_t size, int64_t mtime, std::string status) {
  FileState s;
  s.size = size;
  s.mtime_ms = mtime;
  s.status = std::move(status);
  return s;
}

std::vector<std::string> paths(const std::vector<ScannedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.rel_path);
  return out;
}

TEST(PlanTest, NewAndChangedFirstNewestFirstThenRetries) {
  // "changed.md" is stored with time 999 but scanned with 1000; one millisecond is enough to index
  // it again.
  std::map<std::string, FileState> stored = {
      {"same.md", state(1, 1000, "indexed")}, {"changed.md", state(1, 999, "indexed")},
      {"failed.md", state(1, 1000, "error")}, {"waiting.mp3", state(1, 1000, "pending")},
      {"gone.md", state(1, 1000, "indexed")},
  };
  // The new and changed files have times 9000, 1000, 500 and 500, and the tie is settled by path.
  // The retries follow although their time of 1000 is later than 500.
  auto plan = scan::plan({file("b-new.md", 1, 500), file("changed.md"), file("failed.md"), file("same.md"),
                          file("a-new.md", 1, 500), file("waiting.mp3"), file("zz-newest.md", 1, 9000)},
                         stored);
  EXPECT_EQ(paths(plan.to_index), (std::vector<std::string>{"zz-newest.md", "changed.md", "a-new.md",
                                                            "b-new.md", "failed.md", "waiting.mp3"}));
  EXPECT_EQ(plan.unchanged, 1u);
  EXPECT_EQ(plan.to_remove, std::vector<std::string>{"gone.md"});
  EXPECT_TRUE(plan.held_back.empty());
}

TEST(PlanTest, DuplicateRelativePathsKeepTheFirst) {
  // The sizes differ only to show which of the two entries survived.
  auto a = file("Foo.pdf", 1);
  auto b = file("Foo.pdf", 2);
  auto plan = scan::plan({a, b}, {});
  ASSERT_EQ(plan.to_index.size(), 1u);
  EXPECT_EQ(plan.to_index[0].size, 1u);
}

TEST(PlanTest, MassRemovalHold) {
  struct Case {
    size_t stored;
    size_t seen;  // of the stored files, still present
    bool held;
  };
  // Ten of 19 is the smallest removal count that can be held while files are still seen; nine of
  // ten is far over half but below ten.
  const Case cases[] = {
      {1, 0, true},     // empty scan against a non-empty index
      {30, 18, false},  // 12 of 30
      {23, 11, true},   // 12 of 23
      {19, 9, true},    // 10 of 19
      {20, 10, false},  // 10 of 20
      {10, 1, false},   // 9 removals are never held while something is seen
  };
  for (const auto& c : cases) {
    std::map<std::string, FileState> stored;
    std::vector<ScannedFile> scanned;
    for (size_t i = 0; i < c.stored; ++i) {
      std::string rel = "f" + std::to_string(100 + i) + ".md";
      stored[rel] = state(1, 1000, "indexed");
      // The first `seen` files stay, so the removals are the last ones by name.
      if (i < c.seen) scanned.push_back(file(rel));
    }
    auto plan = scan::plan(scanned, stored);
    const size_t removals = c.stored - c.seen;
    EXPECT_EQ(plan.held_back.size(), c.held ? removals : 0) << c.stored << "/" << c.seen;
    EXPECT_EQ(plan.to_remove.size(), c.held ? 0 : removals) << c.stored << "/" << c.seen;
    EXPECT_TRUE(std::is_sorted(plan.held_back.begin(), plan.held_back.end()));
  }
}

}  // namespace
}  // namespace quarry
