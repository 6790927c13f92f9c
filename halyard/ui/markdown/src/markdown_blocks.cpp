/*
 * Builds blocks by feeding lines one at a time to a small state machine. The builder holds an open
 * paragraph, an open list or an open code fence, at most one at a time, and a line either extends
 * what is open or closes it and starts something else. Closing is what appends a block, so finish
 * must be called after the last line to release what is still open.
 */
#include "halyard/ui/markdown/markdown_blocks.h"

#include <QStringList>

#include <algorithm>
#include <optional>

namespace halyard::markdown {
namespace {

bool isLineEnd(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

// Each line-end character ends a line on its own: CR LF gives an empty line between them.
std::vector<QStringView> splitLines(const QString& text) {
  std::vector<QStringView> lines;
  const QStringView all(text);
  qsizetype start = 0;
  for (qsizetype i = 0; i < all.size(); ++i) {
    if (!isLineEnd(all[i])) continue;
    lines.push_back(all.mid(start, i - start));
    start = i + 1;
  }
  // The rest after the last line end is a line too, even when empty, so the result has at least
  // one element.
  lines.push_back(all.mid(start));
  return lines;
}

// Only spaces and tabs count; any other space character stops the count.
int depthOf(QStringView line) {
  int indent = 0;
  while (indent < line.size() && (line[indent] == u' ' || line[indent] == u'\t')) ++indent;
  // A tab counts the same as one space. Three spaces give 3 / 2 = 1, and ten give 5, capped to 3.
  return std::min(indent / 2, 3);
}

bool isBulletItem(QStringView trimmed) {
  // The line is already trimmed, so a lone "-" has lost its trailing space and becomes paragraph
  // text.
  if (trimmed.size() < 2 || trimmed[1] != u' ') return false;
  return trimmed[0] == u'-' || trimmed[0] == u'*' || trimmed[0] == u'+';
}

// Up to two numeric characters (possibly none) before the first "." or ")", then a space.
std::optional<qsizetype> numberedDelimiter(QStringView trimmed) {
  qsizetype delimiter = -1;
  for (qsizetype i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] == u'.' || trimmed[i] == u')') {
      delimiter = i;
      break;
    }
  }
  // The delimiter's index equals the number of characters before it: "10. x" gives 2 and is an
  // item, "100. x" gives 3 and is not.
  if (delimiter < 0 || delimiter > 2) return std::nullopt;
  for (qsizetype i = 0; i < delimiter; ++i) {
    if (!trimmed[i].isNumber()) return std::nullopt;
  }
  if (delimiter + 1 >= trimmed.size() || trimmed[delimiter + 1] != u' ') return std::nullopt;
  return delimiter;
}

class BlockBuilder {
 public:
  void line(QStringView raw) {
    const QStringView trimmed = raw.trimmed();
    // Tested before the code state so that the same check opens and closes a fence. The rest of
    // the line, such as a language name, is dropped.
    if (trimmed.startsWith(u"```")) return fence();
    if (inCode_) {
      // Stores the untrimmed line, because indentation and blank lines matter in code.
      codeLines_.append(raw.toString());
      return;
    }
    if (trimmed.isEmpty()) {
      closeParagraph();
      closeList();
      return;
    }
    if (trimmed[0] == u'#') {
      qsizetype level = 0;
      while (level < trimmed.size() && trimmed[level] == u'#') ++level;
      const QStringView heading = trimmed.mid(level).trimmed();
      // A line of nothing but "#" is no heading and falls through to become paragraph text.
      if (!heading.isEmpty()) {
        closeParagraph();
        closeList();
        blocks_.push_back(Block::heading(heading.toString(), static_cast<int>(level)));
        return;
      }
    }
    // Measured on the raw line, as trimming has removed the indentation.
    const int depth = depthOf(raw);
    if (isBulletItem(trimmed)) {
      // An item ends the paragraph but leaves the list open, so bullets and numbers that follow
      // one another share a block.
      closeParagraph();
      items_.push_back({QStringLiteral("\u2022"), trimmed.mid(1).trimmed().toString(), depth});
      return;
    }
    if (auto delimiter = numberedDelimiter(trimmed)) {
      closeParagraph();
      items_.push_back({trimmed.left(*delimiter).toString() + u'.', trimmed.mid(*delimiter + 1).trimmed().toString(),
                        depth});
      return;
    }
    closeList();
    paragraph_.append(trimmed.toString());
  }

  std::vector<Block> finish() {
    // A fence still open at the end shows the lines received so far. If it has none, no block is
    // made, whereas a closed empty fence gives an empty code block.
    if (!codeLines_.isEmpty()) blocks_.push_back(Block::code(codeLines_.join(u'\n')));
    closeParagraph();
    closeList();
    return std::move(blocks_);
  }

 private:
  void fence() {
    if (inCode_) {
      blocks_.push_back(Block::code(codeLines_.join(u'\n')));
      codeLines_.clear();
      inCode_ = false;
      return;
    }
    closeParagraph();
    closeList();
    inCode_ = true;
  }

  void closeParagraph() {
    if (paragraph_.isEmpty()) return;
    blocks_.push_back(Block::paragraph(paragraph_.join(u' ')));
    paragraph_.clear();
  }

  void closeList() {
    if (items_.empty()) return;
    blocks_.push_back(Block::list(std::move(items_)));
    // A moved-from vector has an unspecified state, so it is cleared before new items go in.
    items_.clear();
  }

  std::vector<Block> blocks_;
  QStringList paragraph_;
  std::vector<Item> items_;
  QStringList codeLines_;
  bool inCode_ = false;
};

}  // namespace

std::vector<Block> parse(const QString& text) {
  if (text.isEmpty()) return {};
  BlockBuilder builder;
  for (QStringView line : splitLines(text)) builder.line(line);
  return builder.finish();
}

}  // namespace halyard::markdown
