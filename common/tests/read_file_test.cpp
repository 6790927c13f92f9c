/*
 * Checks that reading a file gives its exact bytes or the system's error code, and that a TOML
 * error is laid out with the quoted line and a marker under the fault.
 */
#include "common/read_file.h"
#include "common/toml_error.h"

#include <gtest/gtest.h>

#include "testkit/result_checks.h"
#include "testkit/temp_dir.h"

namespace common {
namespace {

TEST(ReadFile, BytesOrTheSystemError) {
  testkit::TempDir dir;
  // The explicit length keeps the NUL and the b after it.
  auto file = dir.write("f.bin", std::string("a\0b", 3));
  EXPECT_EQ(read_whole_file(file).value(), std::string("a\0b", 3));
  ASSERT_ERROR_AND_MOVE(failure1, read_whole_file(dir / "missing"));
  EXPECT_EQ(failure1, std::errc::no_such_file_or_directory);
  ASSERT_ERROR_AND_MOVE(failure2, read_whole_file(dir.path()));
  EXPECT_EQ(failure2, std::errc::is_a_directory);
}

TEST(TomlError, QuotesTheLineAndMarksTheSpan) {
  // Column 14 is the opening quote of the value and the span is 4 characters, quotes included, so
  // four carets start there.
  EXPECT_EQ(format_toml_error("[global]\nssd_cap_gb = \"10\"\n", 2, 14, 4, "invalid type: string \"10\", expected f64"),
            "TOML parse error at line 2, column 14\n"
            "  |\n"
            "2 | ssd_cap_gb = \"10\"\n"
            "  |              ^^^^\n"
            "invalid type: string \"10\", expected f64");
}

}  // namespace
}  // namespace common
