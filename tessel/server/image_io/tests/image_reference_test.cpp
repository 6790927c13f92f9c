// Image references that need no network: how each is classified and what loading it gives,
// files (and what is refused in a file's place), home expansion and data URIs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tessel/server/image_io/image_io.h"
#include "testkit/temp_dir.h"

namespace tessel::server::image_io {
namespace {

namespace fs = std::filesystem;

std::string text_of(const ImageBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A reference, its kind, and what loading it gives: the bytes, or the failure.
struct Case {
  std::string reference;
  std::string kind;
  std::string bytes;
  std::string error;
};

void check(const Case& c) {
  SCOPED_TRACE(c.reference);
  EXPECT_EQ(detect_kind(c.reference), c.kind);
  const auto got = load_image(c.reference, 1);
  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(text_of(*got), c.bytes);
  } else {
    ASSERT_FALSE(got.ok()) << text_of(got.value());
    EXPECT_EQ(got.error(), c.error);
  }
}

class ImageReferences : public testing::Test {
 protected:
  testkit::TempDir dir{"image-refs"};
  // Bare names are looked up in the working directory.
  testkit::ScopedCwd cwd{dir.path()};
};

TEST_F(ImageReferences, ClassifiesAfterTrimmingAndLoadsEachKind) {
  dir.write("pic.png", "picture bytes");
  dir.write("sub/inner.png", "inner bytes");
  fs::create_directory(dir / "QUJD");  // a folder is no file: the name reads as base64
  const std::string base = dir.path().string();
  const std::string missing = base + "/missing.png";
  const Case cases[] = {
      {"  " + base + "/pic.png \n", "file", "picture bytes", ""},
      {"./sub/inner.png", "file", "inner bytes", ""},
      {"pic.png", "file", "picture bytes", ""},
      {"\xE2\x80\x83pic.png\xC2\xA0", "file", "picture bytes", ""},  // Unicode white space trims too
      {"QUJD", "base64", "ABC", ""},
      {"  QUJD\n", "base64", "ABC", ""},
      {missing, "file", "", "cannot read image file " + missing + ": No such file or directory"},
      {"./nothing.png", "file", "", "cannot read image file ./nothing.png: No such file or directory"},
      {"HTTPS://example.com/a.png", "base64", "",
       "base64 decode: invalid base64 char ':' (not a data URI or readable path)"},
      {"Data:image/png;base64,QUJD", "base64", "",
       "base64 decode: invalid base64 char ':' (not a data URI or readable path)"},
      {"", "base64", "", "base64 decode: empty base64 payload (not a data URI or readable path)"},
      {" \t\n", "base64", "", "base64 decode: empty base64 payload (not a data URI or readable path)"},
      {".", "base64", "", "base64 decode: invalid base64 char '.' (not a data URI or readable path)"},
      {"~", "base64", "", "base64 decode: invalid base64 char '~' (not a data URI or readable path)"},
      {"https://", "url", "", ""},  // classified only; loading is a fetch (see the fetch tests)
  };
  for (const Case& c : cases) {
    if (c.kind == "url") {
      EXPECT_EQ(detect_kind(c.reference), "url");
      continue;
    }
    check(c);
  }
}

TEST_F(ImageReferences, DataUrisDecodeOnlyTheirBase64Form) {
  const Case cases[] = {
      {"data:image/png;base64,iVBORw0KGgo=", "data_uri", "\x89PNG\r\n\x1a\n", ""},
      {"data:;base64,QUJD", "data_uri", "ABC", ""},
      {" data:image/jpeg;base64,QU\nJD ", "data_uri", "ABC", ""},
      {"data:image/png;charset=x;base64;foo,QUJD", "data_uri", "ABC", ""},
      {"data:text/plain,hello", "data_uri", "", "only base64 data URIs are supported"},
      {"data:image/png;base64", "data_uri", "", "malformed data URI (no comma)"},
      {"data:image/png;base64,", "data_uri", "", "data URI base64 decode: empty base64 payload"},
      {"data:image/png;base64,QU*D", "data_uri", "", "data URI base64 decode: invalid base64 char '*'"},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(ImageReferences, HomeIsExpandedOnlyWhenSet) {
  dir.write("home/pics/cat.png", "cat bytes");
  {
    testkit::ScopedEnv home("HOME", (dir / "home").c_str());
    check({"~/pics/cat.png", "file", "cat bytes", ""});
    check({"~/pics/dog.png", "file", "",
           "cannot read image file " + (dir / "home" / "pics" / "dog.png").string() + ": No such file or directory"});
  }
  testkit::ScopedEnv no_home("HOME", nullptr);
  check({"~/pics/cat.png", "file", "", "cannot read image file ~/pics/cat.png: No such file or directory"});
}

// What sits in a file's place but never ends, or is no file, is refused at once.
TEST_F(ImageReferences, OnlyRegularFilesUpToTheCapAreRead) {
  const fs::path fifo = dir / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir / "folder.png";
  fs::create_directory(folder);
  const fs::path exact = dir / "exact.png", over = dir / "over.png";
  // Sparse files: the sizes cost no disk.
  ASSERT_EQ(::truncate(dir.write("exact.png", "").c_str(), static_cast<off_t>(kMaxImageBytes)), 0);
  ASSERT_EQ(::truncate(dir.write("over.png", "").c_str(), static_cast<off_t>(kMaxImageBytes + 1)), 0);

  const Case cases[] = {
      {fifo.string(), "file", "", "cannot read image file " + fifo.string() + ": not a regular file"},
      {"/dev/zero", "file", "", "cannot read image file /dev/zero: not a regular file"},
      {folder.string(), "file", "", "cannot read image file " + folder.string() + ": Is a directory"},
      {over.string(), "file", "", "cannot read image file " + over.string() + ": larger than 52428800 bytes"},
  };
  for (const Case& c : cases) check(c);
  // A bare name counts as a file only when it names a regular file.
  EXPECT_EQ(detect_kind("pipe.png"), "base64");
  EXPECT_EQ(detect_kind("folder.png"), "base64");
  EXPECT_EQ(detect_kind("exact.png"), "file");

  const auto read = load_image(exact.string(), 1);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->size(), kMaxImageBytes);
}

}  // namespace
}  // namespace tessel::server::image_io
