/*
 * Checks which paths resolve to a file that may be opened: relative ones are taken from the root,
 * symlinks and ".." are resolved, and the canonical path must name a regular file under the root.
 */
#include <gtest/gtest.h>

#include "halyard/tools/citations/openable.h"
#include "testkit/temp_dir.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;

TEST(OpenableTest, OnlyExistingRegularFilesInsideTheRoot) {
  testkit::TempDir base;
  const fs::path root = base.path() / "docs";
  base.write("docs/a.txt", "a");
  base.write("docs/sub/b.txt", "b");
  // Shares the prefix "docs" with the root, so comparing paths as plain strings would let it
  // through.
  base.write("docs-old/c.txt", "c");
  base.write("outside.txt", "o");
  fs::create_symlink(base.path() / "outside.txt", root / "out-link.txt");
  fs::create_symlink(root / "a.txt", root / "in-link.txt");
  // The temporary directory may itself lie behind a symlink, so the expected paths start from the
  // canonical root.
  const fs::path canonicalRoot = fs::canonical(root);

  struct Case {
    fs::path path;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases{
      {"a.txt", canonicalRoot / "a.txt"},
      {root / "sub/b.txt", canonicalRoot / "sub/b.txt"},
      {"sub/../a.txt", canonicalRoot / "a.txt"},
      {"in-link.txt", canonicalRoot / "a.txt"},
      {"../outside.txt", std::nullopt},
      {"../docs-old/c.txt", std::nullopt},
      {base.path() / "outside.txt", std::nullopt},
      {"out-link.txt", std::nullopt},
      {"sub", std::nullopt},
      {"missing.txt", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(openable(c.path, root), c.expected) << c.path;
  EXPECT_EQ(openable("a.txt", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace halyard
