/*
 * Tests the one-line header of a search hit in both directions. The first table parses
 * hand-written lines, including ones that are no header; the second formats a hit, compares the
 * line, and parses it back to the same path, type and pages. Paths may hold spaces, parentheses
 * and words that look like page marks, so the optional parts are recognised at the end of the
 * line.
 */
#include "common/search_hit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common {
namespace {

TEST(SearchHitHeader, HeadersAreReadFromTheirEnd) {
  struct Case {
    std::string line;
    // No path means that the line must not parse as a header at all.
    std::optional<std::string> path, type, pages;
  };
  // Parentheses count as a type when they close the line or stand just before the pages, so the
  // (2) in bill (2).pdf stays in the path. Empty parentheses give an empty type, which differs
  // from no type. p2x is not a page mark, and trailing spaces are dropped. The bracket must open
  // the line, be closed and be followed by a path.
  const std::vector<Case> cases{
      {"[chunk 4 | doc 2] Trips/rome.txt", "Trips/rome.txt", std::nullopt, std::nullopt},
      {"[chunk 4 | doc 2] Trips/rome.txt (letter)", "Trips/rome.txt", "letter", std::nullopt},
      {"[chunk 4 | doc 2] Scans/bill.pdf (invoice) p3-5", "Scans/bill.pdf", "invoice", "p3-5"},
      {"[chunk 4 | doc 2] Scans/bill.pdf p7", "Scans/bill.pdf", std::nullopt, "p7"},
      {"[chunk 4 | doc 2] Scans/bill (2).pdf", "Scans/bill (2).pdf", std::nullopt, std::nullopt},
      {"[chunk 4 | doc 2] Scans/bill (2).pdf (receipt) p1", "Scans/bill (2).pdf", "receipt", "p1"},
      {"[chunk 4 | doc 2] Old (copy)/plan.md ()", "Old (copy)/plan.md", "", std::nullopt},
      {"[chunk 4] pumpkins pasta.md  ", "pumpkins pasta.md", std::nullopt, std::nullopt},
      {"[chunk 4] report p2x.txt", "report p2x.txt", std::nullopt, std::nullopt},
      {"[chunk 4]", std::nullopt, std::nullopt, std::nullopt},
      {"[chunk 4]  ", std::nullopt, std::nullopt, std::nullopt},
      {"see [chunk 4] plan.md", std::nullopt, std::nullopt, std::nullopt},
      {"[chunk 4 plan.md", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto header = parse_search_hit_header(c.line);
    ASSERT_EQ(header.has_value(), c.path.has_value()) << c.line;
    if (!header) continue;
    EXPECT_EQ(header->path, *c.path) << c.line;
    EXPECT_EQ(header->type, c.type) << c.line;
    EXPECT_EQ(header->pages, c.pages) << c.line;
  }
}

// Whatever a hit holds, the header written for it reads back as the same path, type and pages.
TEST(SearchHitHeader, WrittenHeadersReadBackAsWritten) {
  struct Case {
    std::string path;
    std::optional<std::string> type;
    // Pages are written when both ends are set: 4 and 6 give p4-6, 4 and 4 give p4, and a first
    // page alone gives nothing.
    std::optional<int64_t> first, last;
    std::string line;
    std::optional<std::string> pages;
  };
  // In the last row the path itself ends in p2; just the final mark, p2-3, is taken off as pages.
  const std::vector<Case> cases{
      {"tax/return.pdf", "tax_return", 4, 6, "[chunk 7 | doc 3] tax/return.pdf (tax_return) p4-6", "p4-6"},
      {"tax/return.pdf", std::nullopt, 4, 4, "[chunk 7 | doc 3] tax/return.pdf p4", "p4"},
      {"Scans/bill (2).pdf", "receipt", std::nullopt, std::nullopt, "[chunk 7 | doc 3] Scans/bill (2).pdf (receipt)",
       std::nullopt},
      {"Old (copy)/plan.md", std::nullopt, 1, std::nullopt, "[chunk 7 | doc 3] Old (copy)/plan.md", std::nullopt},
      {"report p2", std::nullopt, 2, 3, "[chunk 7 | doc 3] report p2 p2-3", "p2-3"},
  };
  for (const Case& c : cases) {
    const std::string line = format_search_hit_header(7, 3, c.path, c.type, c.first, c.last);
    EXPECT_EQ(line, c.line);
    const auto header = parse_search_hit_header(line);
    ASSERT_TRUE(header.has_value()) << line;
    EXPECT_EQ(header->path, c.path) << line;
    EXPECT_EQ(header->type, c.type) << line;
    EXPECT_EQ(header->pages, c.pages) << line;
  }
}

}  // namespace
}  // namespace common
