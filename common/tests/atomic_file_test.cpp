/*
 * Tests that a file is replaced as a whole or not at all. Successful writes are read back and
 * their mode checked; failing ones must name the step that failed and leave the folder as it was.
 * Counting the entries of the folder shows whether a temporary file stayed behind.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testkit/temp_dir.h"

namespace common {
namespace {

size_t entries(const std::filesystem::path& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(AtomicFile, ReplacesContentsAndLeavesNoTemporary) {
  testkit::TempDir dir;
  auto target = dir / "state.json";
  ASSERT_TRUE(write_file_atomic(target, "first").ok());
  ASSERT_TRUE(write_file_atomic(target, "second, longer").ok());
  EXPECT_EQ(testkit::read_file(target), "second, longer");
  // The target is the one entry left after two writes.
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, AppliesAnExactMode) {
  testkit::TempDir dir;
  auto target = dir / "secret";
  ASSERT_TRUE(write_file_atomic(target, "x", {.mode = 0600}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // st_mode also carries the file type, which the mask removes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, FailureKeepsTheOldFileAndCleansUp) {
  testkit::TempDir dir;
  auto missing_folder = dir / "nope" / "file";
  auto r = write_file_atomic(missing_folder, "x");
  ASSERT_FALSE(r.ok());
  // The parent folder does not exist, so the write fails before there is any file to rename.
  EXPECT_STREQ(r.error().step, "create");
  EXPECT_NE(r.error().text(missing_folder).find("No such file or directory"), std::string::npos);

  // A folder in the target's place cannot be replaced by a file.
  std::filesystem::create_directory(dir / "taken");
  auto blocked = write_file_atomic(dir / "taken", "x");
  ASSERT_FALSE(blocked.ok());
  EXPECT_STREQ(blocked.error().step, "rename");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken"));
  // Only the folder "taken" remains: the temporary of the blocked write is gone, and the earlier
  // failure did not create "nope".
  EXPECT_EQ(entries(dir.path()), 1u);
}

}  // namespace
}  // namespace common
