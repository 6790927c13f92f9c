#pragma once
// Splits a document's text into the chunks quarry stores, searches and embeds. Sizes are
// estimated tokens of four characters (Unicode scalar values) each. Pure: no I/O, no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::chunk {

// A paragraph or a piece of one; borrows the input text.
struct Segment {
  std::optional<int64_t> page;  // 1-based; absent for text without pages
  std::string_view text;        // trimmed, never empty
};

struct ChunkPiece {
  std::optional<int64_t> page_start;
  std::optional<int64_t> page_end;  // present exactly when page_start is
  std::string text;                 // trimmed, never empty
  std::string content_hash;         // SHA-256 of text, 64 lower-case hex digits
  int64_t seq = 0;                  // position in the returned list
  bool is_summary = false;          // summary chunks are made by enrichment, never here

  bool operator==(const ChunkPiece&) const = default;
};

// Chunks of a text without pages.
std::vector<ChunkPiece> chunk_text(std::string_view text, uint32_t target_tokens, uint32_t overlap_tokens);

// Chunks of a paged text; pages[i] is page i + 1. Chunks may span pages, segments never do.
std::vector<ChunkPiece> chunk_pages(const std::vector<std::string>& pages, uint32_t target_tokens,
                                    uint32_t overlap_tokens);

// Paragraph segments of a text, long paragraphs cut at word boundaries.
std::vector<Segment> split_segments(std::string_view text, std::optional<int64_t> page, uint32_t target_tokens);

// Packs segments into chunks of about the target size, carrying an overlap tail forward.
std::vector<ChunkPiece> pack(const std::vector<Segment>& segments, uint32_t target_tokens, uint32_t overlap_tokens);

// The text of `next` without the tail of `previous` that packing carried into it (the chunk
// before it in the same document, made with the same overlap setting); `next` whole when it
// carries none.
std::string_view after_overlap(std::string_view previous, std::string_view next, uint32_t overlap_tokens);

// SHA-256 of the text's UTF-8 bytes as 64 lower-case hexadecimal digits.
std::string content_hash(std::string_view text);

}  // namespace quarry::chunk
