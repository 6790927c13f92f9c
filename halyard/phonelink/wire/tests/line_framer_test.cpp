/*
 * Feeds streams to the framer in chosen pieces and checks which lines each read completes and how
 * many bytes stay behind. The table covers short streams; the second test covers a line far longer
 * than one read.
 */
#include "halyard/phonelink/wire/line_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halyard::wire {
namespace {

using Lines = std::vector<std::string>;

// The views die at the next feed(), so lines are copied before they are kept or compared.
Lines copied(const std::vector<std::string_view>& views) { return Lines(views.begin(), views.end()); }

TEST(LineFramer, SplitsReadsIntoLines) {
  const struct {
    const char* name;
    std::vector<std::string> reads;
    std::vector<Lines> expected;  // per read
    size_t bufferedAfter;
  } cases[] = {
      {"two lines and a start over three reads",
       {"{\"a\":", "1}\n{\"b\":2}\n{\"c\"", ":3"},
       {{}, {"{\"a\":1}", "{\"b\":2}"}, {}, {}},
       6},
      {"the third line finishes", {"x\ny", "z\n"}, {{"x"}, {"yz"}}, 0},
      {"two line feeds give two empty lines", {"\n\n"}, {{"", ""}}, 0},
      {"a carriage return stays in the line", {"a\r\nb"}, {{"a\r"}}, 1},
      {"many lines in one read", {"1\n2\n3\n"}, {{"1", "2", "3"}}, 0},
      {"a line in one-byte reads", {"a", "b", "c", "\n"}, {{}, {}, {}, {"abc"}}, 0},
  };
  for (const auto& c : cases) {
    LineFramer framer;
    for (size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(copied(framer.feed(c.reads[i])), c.expected[i]) << c.name << " read " << i;
    EXPECT_EQ(framer.buffered(), c.bufferedAfter) << c.name;
  }
}

TEST(LineFramer, LongLineInPiecesArrivesWhole) {
  LineFramer framer;
  std::string line;
  for (int i = 0; i < 300000; ++i) line += static_cast<char>('a' + i % 26);
  Lines got;
  // 300000 bytes make five reads, the last one 37856 bytes long.
  for (size_t at = 0; at < line.size(); at += 65536) {
    auto lines = copied(framer.feed(std::string_view(line).substr(at, 65536)));
    got.insert(got.end(), lines.begin(), lines.end());
  }
  EXPECT_TRUE(got.empty());
  got = copied(framer.feed("\nnext"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], line);
  EXPECT_EQ(framer.buffered(), 4u);
  // By now the returned line fills most of the buffer, so this feed() erases it first; "next" must
  // survive that move.
  EXPECT_EQ(copied(framer.feed("\n")), Lines{"next"});
}

}  // namespace
}  // namespace halyard::wire
