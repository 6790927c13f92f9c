/*
 * Runs scan_tree on real temporary folders and checks the paths, file details and log records that
 * result; only the rel_path test works on plain text. Each test builds its own tree. The first one
 * scans the same tree repeatedly with other extensions, so its later expectations also depend on
 * files written at its start.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/log.h"
#include "quarry/scan/scan.h"
#include "testkit/temp_dir.h"

namespace quarry {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> rel_paths(const std::vector<ScannedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.rel_path);
  return out;
}

TEST(ScanTreeTest, WalksTheTreeWithTheNameExtensionExclusionAndLinkRules) {
  testkit::TempDir dir;
  // Lies apart from the scanned root, so its file could turn up only if a link were followed.
  testkit::TempDir outside;
  const fs::path root = dir / "root";
  dir.write("root/notes.md", "n");
  dir.write("root/Tax/Scan.PDF", "%PDF");
  dir.write("root/Tax/2020/return.txt", "r");
  dir.write("root/.git/config.txt", "hidden folder");
  dir.write("root/sub/.DS_Store", "x");
  dir.write("root/sub/.hidden.md", "x");
  dir.write("root/Private/diary.md", "secret");
  dir.write("root/a.tmp.txt", "kept: the glob wants a .tmp ending");
  dir.write("root/x/y/b.tmp", "x");
  dir.write("root/README", "no extension");
  dir.write("root/photo.webp", "not a kind");
  dir.write("root/song.wav", "not configured");
  fs::create_symlink(outside.write("target.pdf", "%PDF"), root / "link.pdf");
  fs::create_directory_symlink(outside.path(), root / "linked-folder");

  Config config;
  config.source.exclude_globs = {"Private/**", "*.tmp"};
  config.source.include_extensions = {"pdf", "txt", "md", "tmp"};
  auto files = scan_tree(root, config);
  ASSERT_TRUE(files.ok()) << files.error().display();
  // Paths compare byte by byte, so the capital "T" sorts before "a", and "Tax/2020" before
  // "Tax/Scan.PDF".
  EXPECT_EQ(rel_paths(*files),
            (std::vector<std::string>{"Tax/2020/return.txt", "Tax/Scan.PDF", "a.tmp.txt", "notes.md"}));
  const auto& pdf = (*files)[1];
  EXPECT_EQ(pdf.kind, FileKind::Pdf);
  EXPECT_EQ(pdf.abs_path, root / "Tax" / "Scan.PDF");
  // The four bytes of "%PDF".
  EXPECT_EQ(pdf.size, 4u);
  EXPECT_GT(pdf.mtime_ms, 0);

  // A configured extension written with its dot never matches, and the scan says so once
  // (the "tmp" above was one too).
  common::LogCapture logs;
  config.source.include_extensions = {".pdf"};
  // The extension taken from a file name has no dot, so ".pdf" equals none. Two scans are run to
  // show that the second adds no warning. The record of warned extensions lasts as long as the
  // process, so the count of 1 requires that no earlier scan in it used ".pdf".
  EXPECT_TRUE(scan_tree(root, config)->empty());
  EXPECT_TRUE(scan_tree(root, config)->empty());
  EXPECT_EQ(logs.find("[source] include_extensions lists \".pdf\", a kind of file quarry cannot read; such files "
                      "are skipped")
                .size(),
            1u);

  // Audio that ffmpeg decodes is taken in when configured.
  dir.write("root/voice.ogg", "OggS");
  config.source.include_extensions = {"ogg", "wav"};
  auto media = scan_tree(root, config);
  // song.wav was there from the start and was left out only while "wav" was not configured.
  EXPECT_EQ(rel_paths(*media), (std::vector<std::string>{"song.wav", "voice.ogg"}));
  EXPECT_EQ(media->back().kind, FileKind::Audio);

  // A root that is a link to a folder is walked as that folder.
  fs::create_directory_symlink(root, dir / "root-link");
  config.source.include_extensions = {"md"};
  EXPECT_EQ(rel_paths(*scan_tree(dir / "root-link", config)), std::vector<std::string>{"notes.md"});
}

TEST(ScanTreeTest, SizeLimitIsInclusiveAndSparseFilesAreLocal) {
  testkit::TempDir dir;
  const fs::path root = dir / "r";
  // resize_file sets the size that stat reports without writing any data. This file is exactly at
  // the limit of 1 MB, and the next is one byte over.
  fs::resize_file(dir.write("r/exact.txt", ""), 1'048'576);  // sparse: no blocks allocated
  fs::resize_file(dir.write("r/over.txt", ""), 1'048'577);
  Config config;
  config.source.max_file_mb = 1;
  common::LogCapture logs;
  auto files = scan_tree(root, config);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(rel_paths(*files), std::vector<std::string>{"exact.txt"});
  EXPECT_FALSE((*files)[0].evicted);
  // The size is shown in whole megabytes, rounded down, so 1048577 bytes read as 1 MB.
  EXPECT_TRUE(logs.contains(common::LogLevel::Info, "scan: skipping over.txt (1 MB > max_file_mb)"));
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn,
                            "scan: 1 file(s) larger than [source] max_file_mb = 1 are not indexed (over.txt); raise "
                            "max_file_mb in config.toml to index them"));

  // Zero turns the limit off, so over.txt is listed as well.
  config.source.max_file_mb = 0;
  EXPECT_EQ(scan_tree(root, config)->size(), 2u);
  // UINT64_MAX megabytes do not fit in 64 bits as a byte count, so max_file_bytes returns 0.
  config.source.max_file_mb = UINT64_MAX;  // overflowing limit: none
  EXPECT_EQ(scan_tree(root, config)->size(), 2u);
}

TEST(ScanTreeTest, RootAndGlobFailuresFailTheScan) {
  testkit::TempDir dir;
  Config config;
  auto missing = scan_tree(dir / "nope", config);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "source root " + (dir / "nope").string() + " does not exist or is not a directory");
  // The path exists but is a regular file, which is_directory rejects just like a missing one.
  auto file_root = scan_tree(dir.write("file.txt", "x"), config);
  EXPECT_FALSE(file_root.ok());
  // The root is valid this time, so the failure can come only from the glob.
  config.source.exclude_globs = {"[oops"};
  auto bad = scan_tree(dir.path(), config);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid exclude glob \"[oops\"");
}

TEST(ScanTreeTest, RelPathStripsTheRoot) {
  EXPECT_EQ(scan::rel_path("/r/docs", "/r/docs/a/b.md"), "a/b.md");
  EXPECT_EQ(scan::rel_path("/r/docs/", "/r/docs/a.md"), "a.md");
  // Shares the text "/r/docs" but is a sibling folder, so the path comes back whole.
  EXPECT_EQ(scan::rel_path("/r/docs", "/r/docsx/a.md"), "/r/docsx/a.md");
  EXPECT_EQ(scan::rel_path("/r", "/r/a\\b.md"), "a/b.md");
}

// Every kind of sound and video the extractor reads is found on the default settings.
TEST(ScanTreeTest, DefaultExtensionsTakeEveryMediaKindTheExtractorReads) {
  testkit::TempDir dir;
  const std::vector<std::string> media = {"a.mp3", "a.m4a", "a.wav", "a.ogg",  "a.oga", "a.opus",
                                          "a.flac", "a.mp4", "a.mov", "a.webm", "a.mkv"};
  for (const auto& name : media) {
    dir.write("root/" + name, "x");
    // Drops the leading "a." and leaves the bare extension, as file_kind_from_extension is given
    // it during a scan.
    const auto kind = file_kind_from_extension(name.substr(2));
    ASSERT_TRUE(kind && needs_transcriber(*kind)) << name;
  }
  // A default Config is the point here: an extension absent from its include_extensions would be
  // missing from the result.
  auto files = scan_tree(dir / "root", Config{});
  ASSERT_TRUE(files.ok()) << files.error().display();
  auto found = rel_paths(*files);
  // Both lists are sorted, so the order in which `media` is written does not matter.
  std::sort(found.begin(), found.end());
  auto expected = media;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace quarry
