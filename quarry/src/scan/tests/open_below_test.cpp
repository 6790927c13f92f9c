// Opening a file below the source root: a path that climbs out of it (however it is spelled),
// a link anywhere on the way or something other than a regular file is refused, and a plain
// path opens the file it names.

#include "quarry/scan/open_below.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testkit/temp_dir.h"

namespace quarry {
namespace {

namespace fs = std::filesystem;

std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
  return out;
}

TEST(OpenBelow, OnlyAPlainPathToARegularFileBelowTheRootOpens) {
  // <tmp>/outside.txt and <tmp>/secret/ beside the root <tmp>/root, which holds sub/a.txt.
  testkit::TempDir tmp;
  tmp.write("outside.txt", "outside");
  tmp.write("secret/b.txt", "secret");
  const fs::path root = tmp / "root";
  tmp.write("root/sub/a.txt", "inside");
  fs::create_symlink(tmp / "outside.txt", root / "sub" / "link.txt");
  fs::create_directory_symlink(tmp / "secret", root / "linked");
  ASSERT_EQ(::mkfifo((root / "sub" / "pipe").c_str(), 0600), 0);
  auto root_fd = open_root(root);
  ASSERT_TRUE(root_fd.ok()) << root_fd.error().display();

  struct Case {
    std::string rel;
    std::string refusal;  // empty: opens; else the message's end
    bool missing = false;
  };
  const Case cases[] = {
      {"sub/a.txt", ""},
      {"sub/../../outside.txt", " is not a plain path below the source root"},
      {"../outside.txt", " is not a plain path below the source root"},
      {"sub/../a.txt", " is not a plain path below the source root"},
      {"./sub/a.txt", " is not a plain path below the source root"},
      {"sub//a.txt", " is not a plain path below the source root"},
      {"/sub/a.txt", " is not a plain path below the source root"},
      {"sub/", " is not a plain path below the source root"},
      {"", " is not a plain path below the source root"},
      {"sub/link.txt", " is or lies behind a symbolic link; links are never followed"},
      {"linked/b.txt", " is or lies behind a symbolic link; links are never followed"},
      {"sub/pipe", " is not a regular file"},
      {"sub", " is not a regular file"},
      {"gone/a.txt", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.rel + "\"");
    auto opened = open_below(root_fd->get(), c.rel);
    if (c.refusal.empty() && !c.missing) {
      ASSERT_TRUE(opened.ok()) << opened.error().error.display();
      EXPECT_EQ(read_all(opened->fd.get()), "inside");
      EXPECT_TRUE(S_ISREG(opened->st.st_mode));
      continue;
    }
    ASSERT_FALSE(opened.ok()) << "opened, reading \"" << read_all(opened->fd.get()) << "\"";
    EXPECT_EQ(opened.error().missing, c.missing) << opened.error().error.display();
    if (!c.missing) {
      EXPECT_EQ(opened.error().error.display(), c.rel + c.refusal);
    }
  }
}

}  // namespace
}  // namespace quarry
