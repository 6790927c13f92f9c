/*
 * Checks the chunker through its public functions, from cutting paragraphs into segments, through
 * packing them with an overlap, to taking that overlap off again. Most tests use a target of 50
 * tokens, which is 200 characters, and build texts whose lengths fall just on or over a limit. The
 * expected sizes therefore depend on four characters to a token, rounded up, and change if that
 * estimate does.
 */
#include "quarry/chunk/chunker.h"

#include <gtest/gtest.h>

#include "quarry/core/text.h"

namespace quarry::chunk {
namespace {

// `chars` must be at least 1, because back() needs a non-empty string.
std::string word_text(size_t chars, char letter = 'a') {
  // Words of four letters separated by single spaces, exactly `chars` characters long.
  std::string out;
  while (out.size() < chars) out += (out.size() % 5 == 4) ? ' ' : letter;
  // For a multiple of five the last character would be a space, which the chunker trims, leaving
  // the text one short. Thus 120 characters end in a word of five letters.
  if (out.back() == ' ') out.back() = letter;
  return out;
}

// Joining the chunks of a text without their carried tails gives back its text once (up to
// whitespace, which chunking folds and cuts at).
TEST(ChunkerTest, OverlapComesOffWhenChunksAreJoined) {
  // Drops all whitespace, so that only lost, repeated or reordered words can make the two sides
  // differ.
  auto squeezed = [](std::string_view s) {
    std::string out;
    for (auto word : text::split_whitespace(s)) out += word;
    return out;
  };
  std::string text;
  // The longest of these paragraphs has 188 characters, under the limit of 200, so none is cut.
  // Their numbers make them distinct, so a lost or doubled one shows.
  for (int p = 0; p < 40; ++p) text += "paragraph " + std::to_string(p) + " " + word_text(37 + 23 * (p % 7)) + "\n\n";
  text += std::string(450, 'z');  // one wordless paragraph, cut hard
  // An overlap of 80 tokens is 320 characters, more than the target, so short chunks are carried
  // over whole; 5 and 20 carry only part of a longer chunk.
  for (uint32_t overlap : {0u, 5u, 20u, 80u}) {
    auto chunks = chunk_text(text, 50, overlap);
    ASSERT_GT(chunks.size(), 5u);
    std::string joined = chunks[0].text;
    for (size_t i = 1; i < chunks.size(); ++i)
      joined += "\n\n" + std::string(after_overlap(chunks[i - 1].text, chunks[i].text, overlap));
    EXPECT_EQ(squeezed(joined), squeezed(text)) << overlap;
  }
  // The limit is then 0 characters, so the search stops at the head "c", although the previous
  // chunk does end with it.
  EXPECT_EQ(after_overlap("a b\n\nc", "c\n\nd", 0), "c\n\nd");  // no overlap configured: nothing comes off
}

TEST(ChunkerTest, BlankInputGivesNoChunks) {
  EXPECT_TRUE(chunk_text("", 750, 80).empty());
  EXPECT_TRUE(chunk_text(" \n\n \t\n\n", 750, 80).empty());
  EXPECT_TRUE(chunk_pages({"", "  ", "\n\n"}, 750, 80).empty());
}

TEST(ChunkerTest, TargetHasAFloorOfFifty) {
  struct Case {
    uint32_t target;
    size_t limit;
  } cases[] = {{0, 200}, {10, 200}, {50, 200}, {51, 204}};
  // The limit is four times the larger of the target and 50, so 51 gives 204. A text of exactly
  // that length stays whole, and one more character, with no space to cut at, makes a second
  // segment.
  for (const auto& c : cases) {
    std::string exact(c.limit, 'x');
    EXPECT_EQ(split_segments(exact, std::nullopt, c.target).size(), 1u) << c.target;
    EXPECT_EQ(split_segments(exact + "x", std::nullopt, c.target).size(), 2u) << c.target;
  }
}

TEST(ChunkerTest, LongWordlessParagraphIsCutHard) {
  // With no space to cut at, 450 characters lose 200 twice and leave 50. Each piece keeps the page
  // number.
  auto segments = split_segments(std::string(450, 'z'), 3, 50);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].text.size(), 200u);
  EXPECT_EQ(segments[1].text.size(), 200u);
  EXPECT_EQ(segments[2].text.size(), 50u);
  for (const auto& s : segments) EXPECT_EQ(s.page, 3);
}

TEST(ChunkerTest, LongParagraphIsCutBeforeTheLastSpaceInTheWindow) {
  // 198 letters, a space, then 100 letters: the cut falls before the space at position 198.
  std::string text = std::string(198, 'a') + " " + std::string(100, 'b');
  auto segments = split_segments(text, std::nullopt, 50);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].text, std::string(198, 'a'));
  EXPECT_EQ(segments[1].text, std::string(100, 'b'));
  // Characters, not bytes: 200 two-byte letters fit one segment.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "é";
  EXPECT_EQ(split_segments(wide, std::nullopt, 50).size(), 1u);
}

TEST(ChunkerTest, CarriageReturnParagraphsAreOnePiece) {
  // "\r\n\r\n" holds no "\n\n", so this is one paragraph of 304 characters. Its last space within
  // the first 200 is at position 198, which gives segments of 198 and 105 characters.
  std::string text = word_text(150) + "\r\n\r\n" + word_text(150);
  auto segments = split_segments(text, std::nullopt, 50);
  ASSERT_EQ(segments.size(), 2u);  // cut by the 200-character limit alone
  EXPECT_LE(text::char_count(segments[0].text), 200u);
}

TEST(ChunkerTest, PackingJoinsWhileTheSumFitsTheTarget) {
  // 120 characters are 30 tokens, and 30 + 30 is over 50. Two texts of 100 make 25 + 25, which
  // just fits; the break between them is not counted, so that chunk has 202 characters.
  auto two_120 = chunk_text(word_text(120, 'a') + "\n\n" + word_text(120, 'b'), 50, 0);
  EXPECT_EQ(two_120.size(), 2u);
  auto two_100 = chunk_text(word_text(100, 'a') + "\n\n" + word_text(100, 'b'), 50, 0);
  ASSERT_EQ(two_100.size(), 1u);
  EXPECT_EQ(two_100[0].text, word_text(100, 'a') + "\n\n" + word_text(100, 'b'));
}

TEST(ChunkerTest, ShortChunkIsRepeatedWholeAsOverlap) {
  std::string first = word_text(120, 'a');
  // The first chunk is shorter than the 320 characters of overlap, so all of it is carried. The
  // target is not checked again after that, and the second chunk grows to 242 characters.
  auto chunks = chunk_text(first + "\n\n" + word_text(120, 'b'), 50, 80);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].text, first + "\n\n" + word_text(120, 'b'));
}

TEST(ChunkerTest, OverlapTailStartsAfterAWordBoundary) {
  // A 199-character chunk with overlap 10 tokens (40 characters).
  std::string first = word_text(199, 'a');
  std::string second = word_text(180, 'b');
  auto chunks = chunk_text(first + "\n\n" + second, 50, 10);
  ASSERT_EQ(chunks.size(), 2u);
  // These 40 characters begin with a space, at position 159 of the text, so the tail is the 39
  // characters after it.
  std::string last40 = first.substr(first.size() - 40);
  std::string expected_tail(text::trim_start(last40.substr(last40.find(' ') + 1)));
  EXPECT_EQ(chunks[1].text, expected_tail + "\n\n" + second);
  EXPECT_NE(chunks[1].text[0], ' ');
}

TEST(ChunkerTest, PagedChunksCarryPageRanges) {
  std::vector<std::string> pages = {word_text(190, 'a'), word_text(190, 'b') + "\n\n" + word_text(60, 'c'),
                                    word_text(60, 'd') + "\n\n" + word_text(190, 'e')};
  auto chunks = chunk_pages(pages, 50, 0);
  ASSERT_EQ(chunks.size(), 4u);
  // The second chunk holds only text of page 2 but starts at page 1, because a new chunk's range
  // begins on the page where the last one ended, even with no overlap. The third joins the two
  // 60-character paragraphs, 15 + 15 tokens, across pages 2 and 3.
  std::pair<int64_t, int64_t> expected[] = {{1, 1}, {1, 2}, {2, 3}, {3, 3}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(chunks[i].page_start, expected[i].first) << i;
    EXPECT_EQ(chunks[i].page_end, expected[i].second) << i;
  }
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].seq, static_cast<int64_t>(i));
    EXPECT_FALSE(chunks[i].is_summary);
    EXPECT_EQ(chunks[i].content_hash, content_hash(chunks[i].text));
  }
  for (const auto& c : chunk_text("one\n\ntwo", 750, 80)) {
    EXPECT_FALSE(c.page_start.has_value());
    EXPECT_FALSE(c.page_end.has_value());
  }
}

}  // namespace
}  // namespace quarry::chunk
