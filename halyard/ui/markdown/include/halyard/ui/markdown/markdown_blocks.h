#pragma once
// The block structure of an answer. Every line is classified on its own, carrying only the open
// paragraph, the open list and whether a code fence is open: no look-ahead, no lazy
// continuation. Whatever is not a heading, a list item or a fence (quotes, tables, rules,
// indented code, HTML) is paragraph text, so a half-written answer never changes the blocks
// above its last line.

#include <QString>

#include <vector>

namespace halyard::markdown {

struct Item {
  QString marker;  // "•" for a bullet; the characters before the delimiter and "." when numbered
  QString text;    // inline Markdown
  int depth = 0;   // 0 to 3: two leading spaces or tabs per step

  bool operator==(const Item&) const = default;
};

struct Block {
  enum class Kind { paragraph, heading, bullet, code };

  Kind kind = Kind::paragraph;
  QString text;              // paragraph and heading: inline Markdown; code: verbatim lines
  int level = 0;             // heading: the number of "#", no upper bound
  std::vector<Item> items;   // bullet: bullet and numbered items of any depth, in order

  static Block paragraph(QString text) { return {Kind::paragraph, std::move(text), 0, {}}; }
  static Block heading(QString text, int level) { return {Kind::heading, std::move(text), level, {}}; }
  static Block list(std::vector<Item> items) { return {Kind::bullet, {}, 0, std::move(items)}; }
  static Block code(QString text) { return {Kind::code, std::move(text), 0, {}}; }

  bool operator==(const Block&) const = default;
};

// The blocks of `text` in source order; the empty text gives none. Never fails.
std::vector<Block> parse(const QString& text);

}  // namespace halyard::markdown
