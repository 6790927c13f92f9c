/*
 * Checks which file kind an extension maps to, and how the extension is taken from a file name.
 */
#include "quarry/extract/file_kind.h"

#include <gtest/gtest.h>

namespace quarry {
namespace {

TEST(FileKindTest, ExtensionsMapAfterAsciiLowercasing) {
  struct Case {
    const char* ext;
    std::optional<FileKind> kind;
  };
  // An empty optional means the extension is not supported, as with tiff and jpe. The dot is not
  // part of an extension, so ".pdf" finds nothing.
  const Case cases[] = {
      {"", std::nullopt},       {"TXT", FileKind::Text},   {"Markdown", FileKind::Markdown},
      {"htm", FileKind::Html},  {"HEIC", FileKind::Image}, {"JPG", FileKind::Image},
      {"wav", FileKind::Audio}, {"mov", FileKind::Video},  {"tiff", std::nullopt},
      {"webm", FileKind::Video}, {"OGG", FileKind::Audio}, {"jpe", std::nullopt},
      {".pdf", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_kind_from_extension(c.ext), c.kind) << c.ext;
  EXPECT_EQ(file_kind_name(FileKind::Csv), "csv");
  // Only the part after the last dot counts.
  EXPECT_EQ(lowercase_extension("Scan.final.PDF"), "pdf");
  EXPECT_EQ(lowercase_extension("README"), "");
}

}  // namespace
}  // namespace quarry
