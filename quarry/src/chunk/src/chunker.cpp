#include "quarry/chunk/chunker.h"

#include <algorithm>

#include "quarry/core/sha256.h"
#include "quarry/core/text.h"

namespace quarry::chunk {
namespace {

constexpr uint32_t kMinTargetTokens = 50;

uint32_t effective_target(uint32_t target_tokens) { return std::max(target_tokens, kMinTargetTokens); }

uint64_t tokens(uint64_t chars) { return (chars + 3) / 4; }

// Cuts one trimmed paragraph longer than the limit into segments at word boundaries.
void cut_long_piece(std::string_view piece, std::optional<int64_t> page, size_t limit, std::vector<Segment>& out) {
  std::vector<size_t> offsets;  // byte offset of each character, plus the end
  std::vector<bool> space;
  offsets.reserve(piece.size() + 1);
  for (size_t pos = 0; pos < piece.size();) {
    offsets.push_back(pos);
    space.push_back(text::is_whitespace(text::decode_at(piece, pos)));
  }
  offsets.push_back(piece.size());
  const size_t total = space.size();

  size_t start = 0;  // character index where what is left begins
  while (total - start > limit) {
    size_t cut = start + limit;  // hard cut unless a word boundary is found
    for (size_t i = start + limit - 1; i > start; --i) {
      if (space[i]) {
        cut = i;
        break;
      }
    }
    out.push_back({page, text::trim(piece.substr(offsets[start], offsets[cut] - offsets[start]))});
    start = cut;
    while (start < total && space[start]) ++start;
  }
  if (start < total) out.push_back({page, piece.substr(offsets[start])});
}

// What of the ended chunk's buffer is carried into the next chunk.
std::string overlap_tail(const std::string& buffer, size_t buffer_chars, size_t overlap_chars) {
  if (overlap_chars == 0) return {};
  if (buffer_chars <= overlap_chars) return buffer;
  // Byte offset of character n - overlap.
  size_t skip = buffer_chars - overlap_chars;
  size_t pos = 0;
  for (size_t i = 0; i < skip; ++i) text::decode_at(buffer, pos);
  std::string_view window = std::string_view(buffer).substr(pos);
  for (size_t p = 0; p < window.size();) {
    if (text::is_whitespace(text::decode_at(window, p))) return std::string(text::trim_start(window.substr(p)));
  }
  return std::string(window);
}

}  // namespace

std::string content_hash(std::string_view text) { return sha256_hex(text); }

std::string_view after_overlap(std::string_view previous, std::string_view next, uint32_t overlap_tokens) {
  // A carried tail is a suffix of the previous chunk of at most the overlap, followed by the
  // paragraph break that packing puts before the next segment; segments hold no such break,
  // so the tail ends at one of them. The longest that fits wins.
  const size_t limit = static_cast<size_t>(overlap_tokens) * 4;
  size_t cut = std::string_view::npos;
  for (size_t at = next.find("\n\n"); at != std::string_view::npos; at = next.find("\n\n", at + 1)) {
    const std::string_view head = next.substr(0, at);
    if (text::char_count(head) > limit) break;
    if (!head.empty() && previous.ends_with(head)) cut = at;
  }
  return cut == std::string_view::npos ? next : next.substr(cut + 2);
}

std::vector<Segment> split_segments(std::string_view input, std::optional<int64_t> page, uint32_t target_tokens) {
  const size_t limit = size_t{effective_target(target_tokens)} * 4;
  std::vector<Segment> out;
  size_t from = 0;
  while (from <= input.size()) {
    size_t at = input.find("\n\n", from);
    std::string_view piece = input.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    piece = text::trim(piece);
    if (!piece.empty()) {
      if (text::char_count(piece) <= limit) out.push_back({page, piece});
      else cut_long_piece(piece, page, limit, out);
    }
    if (at == std::string_view::npos) break;
    from = at + 2;
  }
  return out;
}

std::vector<ChunkPiece> pack(const std::vector<Segment>& segments, uint32_t target_tokens, uint32_t overlap_tokens) {
  const uint64_t target = effective_target(target_tokens);
  const size_t overlap_chars = size_t{overlap_tokens} * 4;
  std::vector<ChunkPiece> out;
  std::string buffer;
  size_t buffer_chars = 0;
  std::optional<std::pair<int64_t, int64_t>> range;

  auto emit = [&] {
    std::string_view trimmed = text::trim(buffer);
    if (!trimmed.empty()) {
      ChunkPiece piece;
      piece.text = std::string(trimmed);
      piece.content_hash = content_hash(piece.text);
      piece.seq = static_cast<int64_t>(out.size());
      if (range) {
        piece.page_start = range->first;
        piece.page_end = range->second;
      }
      out.push_back(std::move(piece));
    }
    buffer.clear();
    buffer_chars = 0;
    range.reset();
  };

  for (const auto& segment : segments) {
    const size_t segment_chars = text::char_count(segment.text);
    if (!buffer.empty() && tokens(buffer_chars) + tokens(segment_chars) > target) {
      std::string tail = overlap_tail(buffer, buffer_chars, overlap_chars);
      auto ended_range = range;
      emit();
      buffer = std::move(tail);
      buffer_chars = text::char_count(buffer);
      // The next chunk starts on the page where this one ended, tail or not.
      if (ended_range) range = std::make_pair(ended_range->second, ended_range->second);
    }
    if (!buffer.empty()) {
      buffer += "\n\n";
      buffer_chars += 2;
    }
    buffer += segment.text;
    buffer_chars += segment_chars;
    if (segment.page) {
      int64_t p = *segment.page;
      range = range ? std::make_pair(std::min(range->first, p), std::max(range->second, p)) : std::make_pair(p, p);
    }
  }
  emit();
  return out;
}

std::vector<ChunkPiece> chunk_text(std::string_view text, uint32_t target_tokens, uint32_t overlap_tokens) {
  return pack(split_segments(text, std::nullopt, target_tokens), target_tokens, overlap_tokens);
}

std::vector<ChunkPiece> chunk_pages(const std::vector<std::string>& pages, uint32_t target_tokens,
                                    uint32_t overlap_tokens) {
  std::vector<Segment> segments;
  for (size_t i = 0; i < pages.size(); ++i) {
    auto page_segments = split_segments(pages[i], static_cast<int64_t>(i + 1), target_tokens);
    segments.insert(segments.end(), page_segments.begin(), page_segments.end());
  }
  return pack(segments, target_tokens, overlap_tokens);
}

}  // namespace quarry::chunk
