/*
 * Checks glob matching through a table of pattern, path and expected verdict, then checks that
 * malformed patterns fail to compile with an error that names them.
 */
#include "quarry/scan/excludes.h"

#include <gtest/gtest.h>

namespace quarry {
namespace {

TEST(ExcludesTest, GlobsMatchWholeRelativePaths) {
  struct Case {
    const char* glob;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"*.tmp", "a.tmp", true},
      {"*.tmp", "x/y/b.tmp", true},
      {"*.tmp", "a.tmp.md", false},
      {"Private/**", "Private/x/y.md", true},
      {"Private/**", "Private/x", true},
      {"Private/**", "private/x", false},
      {"Private/**", "Other/Private/x", false},
      {"**/secret.md", "a/b/secret.md", true},
      {"file?.txt", "file1.txt", true},
      {"file?.txt", "file12.txt", false},
      {"[ab]*.md", "b1.md", true},
      {"[!ab]*.md", "b1.md", false},
      {"[a-c]x", "cx", true},
      {"*.{jpg,png}", "p/q.png", true},
      {"*.{jpg,png}", "q.gif", false},
      {"Tax/{2019,20{20,21}}/*", "Tax/2021/r.pdf", true},
      {"\\*.md", "*.md", true},
      {"\\*.md", "a.md", false},
  };
  for (const auto& c : cases) {
    auto ex = Excludes::compile({c.glob});
    // Must be an ASSERT, since `ex` is dereferenced next.
    ASSERT_TRUE(ex.ok()) << c.glob;
    EXPECT_EQ(ex->matches(c.path), c.matches) << c.glob << " vs " << c.path;
  }
  EXPECT_FALSE(Excludes::compile({})->matches("anything"));
}

TEST(ExcludesTest, BadGlobsAreRefusedWithThePattern) {
  for (const char* glob : {"Private/[", "a{b", "a}b"}) {
    // The valid glob in front shows that the message names the offending pattern and not simply
    // the first.
    auto ex = Excludes::compile({"ok/**", glob});
    ASSERT_FALSE(ex.ok()) << glob;
    EXPECT_EQ(ex.error().message(), std::string("invalid exclude glob \"") + glob + "\"");
    EXPECT_EQ(ex.error().chain().size(), 3u);
  }
}

}  // namespace
}  // namespace quarry
